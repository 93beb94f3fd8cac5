// A folder's names as qmevo.batch lists them: collected one by one as
// readdir() gives them, then put in the order of their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qmevo::python {

class FolderNames {
public:
    // A name and where it is: what the sort moves.
    struct Entry {
        uint64_t key;    // the 8 bytes after the common prefix of all names, big-endian, 0 past the end
        uint64_t where;  // block << kBlockBits | offset of its length
    };

    // Throws std::bad_alloc.
    void add(std::string_view name);

    // The entry of the name added last (its key is not made yet).
    Entry last() const { return entries_.back()[(count_ - 1) % kEntriesPerBlock]; }
    size_t longest() const { return longest_; }
    std::string_view name(const Entry& entry) const;

    // Every name, in the order of their bytes. Leaves the names' bytes, not the
    // entries (the result holds them). Throws std::bad_alloc.
    std::vector<Entry> sorted();

private:
    static constexpr unsigned kBlockBits = 20;
    static constexpr size_t kBlockBytes = size_t{1} << kBlockBits;
    static constexpr size_t kEntriesPerBlock = size_t{1} << 16;

    // The bytes in blocks of 1 MiB that never move, each name after its
    // length (two bytes: getdents64 gives a record 16 bits of length), and
    // the entries in blocks of their own: nothing is copied as they grow, as
    // a vector that doubles would copy (and fault in) tens of megabytes for a
    // million names.
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = kBlockBytes;  // of the last block
    std::vector<std::unique_ptr<Entry[]>> entries_;
    size_t count_ = 0;
    size_t longest_ = 0;
};

}  // namespace qmevo::python
