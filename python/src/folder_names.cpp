#include "folder_names.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace qmevo::python {

void FolderNames::add(std::string_view name) {
    if (name.size() > UINT16_MAX) throw std::bad_alloc();  // no directory entry is this long
    const size_t need = 2 + name.size();
    if (used_ + need > kBlockBytes) {
        blocks_.emplace_back(new char[kBlockBytes]);
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    const auto length = static_cast<uint16_t>(name.size());
    std::memcpy(at, &length, sizeof length);
    std::memcpy(at + 2, name.data(), name.size());
    if (count_ % kEntriesPerBlock == 0) entries_.emplace_back(new Entry[kEntriesPerBlock]);
    entries_.back()[count_ % kEntriesPerBlock] = Entry{0, (blocks_.size() - 1) << kBlockBits | used_};
    used_ += need;
    ++count_;
    longest_ = std::max(longest_, name.size());
}

std::string_view FolderNames::name(const Entry& entry) const {
    const char* at = blocks_[entry.where >> kBlockBits].get() + (entry.where & (kBlockBytes - 1));
    uint16_t length = 0;
    std::memcpy(&length, at, sizeof length);
    return {at + 2, length};
}

std::vector<FolderNames::Entry> FolderNames::sorted() {
    std::vector<Entry> a;
    a.reserve(count_);
    for (size_t b = 0; b < entries_.size(); ++b) {
        const size_t n = std::min(kEntriesPerBlock, count_ - b * kEntriesPerBlock);
        a.insert(a.end(), entries_[b].get(), entries_[b].get() + n);
        entries_[b].reset();
    }
    entries_.clear();
    if (a.size() < 2) return a;

    // The names' common prefix decides no order: the keys are the 8 bytes
    // after it. Names such as frame_000001.csv then differ in their keys, and
    // most comparisons end there.
    const std::string_view first = name(a[0]);
    size_t common = first.size();
    for (const Entry& e : a) {
        const std::string_view s = name(e);
        size_t i = 0;
        const size_t m = std::min(common, s.size());
        while (i < m && s[i] == first[i]) ++i;
        common = i;
        if (common == 0) break;
    }
    for (Entry& e : a) {
        const std::string_view s = name(e).substr(common);
        uint64_t key = 0;
        // Past its end a name reads as 0 bytes, which no name holds: a name
        // that is a prefix of another sorts first.
        for (size_t i = 0; i < 8; ++i) key = key << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
        e.key = key;
    }

    // By the keys: a radix sort of 16-bit digits, lowest first, each stable;
    // a digit that every key shares is passed over. Some 40 ms for a million
    // names, half of a comparison sort's.
    constexpr size_t kDigits = 4, kBuckets = size_t{1} << 16;
    std::vector<size_t> counts(kDigits * kBuckets, 0);
    for (const Entry& e : a) {
        for (size_t d = 0; d < kDigits; ++d) ++counts[d * kBuckets + (e.key >> (16 * d) & (kBuckets - 1))];
    }
    std::vector<Entry> b;
    for (size_t d = 0; d < kDigits; ++d) {
        size_t* count = counts.data() + d * kBuckets;
        if (std::any_of(count, count + kBuckets, [&](size_t c) { return c == a.size(); })) continue;
        size_t at = 0;
        for (size_t k = 0; k < kBuckets; ++k) at += std::exchange(count[k], at);
        if (b.empty()) b.resize(a.size());
        for (const Entry& e : a) b[count[e.key >> (16 * d) & (kBuckets - 1)]++] = e;
        a.swap(b);
    }
    b = std::vector<Entry>();

    // Names whose keys agree, by their bytes after the keys.
    for (size_t i = 0; i < a.size();) {
        size_t j = i + 1;
        while (j < a.size() && a[j].key == a[i].key) ++j;
        if (j - i > 1) {
            std::sort(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(j),
                      [&](const Entry& x, const Entry& y) { return name(x) < name(y); });
        }
        i = j;
    }
    return a;
}

}  // namespace qmevo::python
