// The rules every reader applies, whatever the format: the records read,
// the columns, how a number is read and stored, which positions and chains
// are refused, how offending text is shown in a message, and the magic
// bytes that tell the formats apart, and the large-page hint their blocks
// share. Needs nothing but the C++ library (and POSIX for the hint).
#ifndef QMEVO_READER_RULES_HPP
#define QMEVO_READER_RULES_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qmevo/synth_featureSet.h"

namespace qmevo::readers {

// Where the records read are kept: a feature block and a chain block, each
// sized through size(). The plain one (the default) keeps them in the C
// allocator's memory; set_store.hpp's keeps them in a feature set of the
// library, so that readers write them straight into the blocks the queries
// run on and they are never copied.
class RecordStore {
public:
    enum class Block { Features, Chains };
    RecordStore() = default;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;
    virtual ~RecordStore() = default;
    // Sizes `block` to `count` records of `recordBytes`, keeping its first
    // `keep` records (keep <= count and <= its size): its address, null
    // for 0 records. Throws std::bad_alloc when that memory cannot be had,
    // the block then as it was.
    virtual void* size(Block block, size_t count, size_t recordBytes, size_t keep) = 0;
};

// The store of plain memory.
std::shared_ptr<RecordStore> plainStore();

// The records of one block, as a vector's subset: size() of them in a
// block of capacity() that the store gives. A reader that knows its count
// sizes the block once with extend(); push_back() grows it by doubling,
// through the store, for records made one by one. The store owns the
// memory, so the block never frees it.
template <typename Record, RecordStore::Block kBlock>
class RecordBlock {
public:
    explicit RecordBlock(RecordStore* store) : store_(store) {}
    RecordBlock(RecordBlock&& other) noexcept { *this = std::move(other); }
    RecordBlock& operator=(RecordBlock&& other) noexcept {
        store_ = other.store_;
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
        return *this;
    }
    RecordBlock(const RecordBlock&) = delete;
    RecordBlock& operator=(const RecordBlock&) = delete;
    RecordBlock& operator=(std::initializer_list<Record> records) {
        assign(records.begin(), records.end());
        return *this;
    }
    ~RecordBlock() = default;

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    Record* data() { return data_; }
    const Record* data() const { return data_; }
    Record* begin() { return data_; }
    Record* end() { return data_ + size_; }
    const Record* begin() const { return data_; }
    const Record* end() const { return data_ + size_; }
    Record& operator[](size_t i) { return data_[i]; }
    const Record& operator[](size_t i) const { return data_[i]; }
    Record& front() { return data_[0]; }
    Record& back() { return data_[size_ - 1]; }
    const Record& front() const { return data_[0]; }
    const Record& back() const { return data_[size_ - 1]; }

    // Room for `n` more records, their contents left to the caller: the
    // first of them. An empty block is sized to exactly `n`.
    Record* extend(size_t n) {
        if (n > capacity_ - size_) regrow(size_ == 0 ? n : std::max(size_ + n, 2 * capacity_));
        Record* first = data_ + size_;
        size_ += n;
        return first;
    }
    void push_back(const Record& r) {
        if (size_ == capacity_) regrow(std::max<size_t>(2 * capacity_, 16));
        data_[size_++] = r;
    }
    void reserve(size_t n) {
        if (n > capacity_) regrow(n);
    }
    // Records added are zero, as std::vector's.
    void resize(size_t n) {
        if (n > size_) {
            // extend() may move the block: the end is taken from what it gives.
            const size_t added = n - size_;
            Record* first = extend(added);
            std::fill(first, first + added, Record{});
        }
        size_ = n;
    }
    // Appends [first, last): records are appended, so `at` is end().
    template <typename It>
    void insert(const Record* at, It first, It last) {
        if (at != end()) throw std::logic_error("RecordBlock::insert: records are appended at the end");
        for (; first != last; ++first) push_back(*first);
    }
    template <typename It>
    void assign(It first, It last) {
        size_ = 0;
        for (; first != last; ++first) push_back(*first);
    }
    // A copy of the records, for a caller that keeps them apart from the input.
    operator std::vector<Record>() const { return std::vector<Record>(begin(), end()); }
    // Fewer records; the block keeps its size.
    void clear() { size_ = 0; }
    // The block sized to the records it holds.
    void fit() {
        if (capacity_ != size_) regrow(size_);
    }

private:
    void regrow(size_t capacity) {
        data_ = static_cast<Record*>(store_->size(kBlock, capacity, sizeof(Record), size_));
        capacity_ = capacity;
    }

    RecordStore* store_ = nullptr;
    Record* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

struct Input {
    // Records kept in plain memory.
    Input() : Input(plainStore()) {}
    explicit Input(std::shared_ptr<RecordStore> s) : store(std::move(s)) {}
    Input(Input&&) noexcept = default;
    Input& operator=(Input&&) noexcept = default;
    // A copy of the records, in plain memory.
    Input(const Input& other) : Input() {
        features.assign(other.features.begin(), other.features.end());
        chains.assign(other.chains.begin(), other.chains.end());
        weightsToZero = other.weightsToZero;
    }
    Input& operator=(const Input& other) {
        if (this != &other) *this = Input(other);
        return *this;
    }
    ~Input() = default;

    std::shared_ptr<RecordStore> store;
    RecordBlock<qmevo_synth_feature, RecordStore::Block::Features> features{store.get()};
    RecordBlock<qmevo_synth_chain, RecordStore::Block::Chains> chains{store.get()};
    // Positive weights that became 0 as 32-bit floats (below about 7e-46),
    // so that weighted queries leave their features out: counted for a
    // warning, as the set cannot tell them from weights written 0.
    int64_t weightsToZero = 0;
};

// Asks the system for large pages for a block about to be written whole,
// front to back: a page fault per 4 KiB of it is a good part of the time
// that takes. Only a hint, for blocks of 32 MiB or more; without it the
// block works the same.
void preferLargePages(void* block, size_t bytes);

// ---------------------------------------------------------------- magic

// The first bytes of a .npy file and of gzip data.
constexpr std::string_view kNpyMagic = "\x93NUMPY";
constexpr std::string_view kGzipMagic = "\x1f\x8b";
// What a gzip-compressed file's name adds to its format's suffix.
constexpr std::string_view kGzipSuffix = ".gz";

// ---------------------------------------------------------------- columns

// The feature record's columns, in record order.
enum class Column : uint8_t { X, Y, Angle, Weight, Magnitude, Flag };
constexpr size_t kNumColumns = 6;
constexpr std::array<std::string_view, kNumColumns> kColumnNames = {"x", "y", "angle", "weight", "magnitude", "flag"};

// A feature with every column at the value it takes when a file does not
// have that column: angle 0, weight 1, magnitude 1, flag 0, as the Python
// package's FeatureSet.from_arrays defaults them (x and y are required).
qmevo_synth_feature defaultFeature();

// Stores `v` in column `c` of `f`. Positions take any double (finiteness is
// the caller's check, as it may be allowed); angle, weight and magnitude take
// NaN, infinities and finite values within the 32-bit float range (rounded);
// the flag takes an integral value within 32 bits. Otherwise returns false
// and sets `why` to "expected ..., found <v>".
bool storeValue(Column c, double v, qmevo_synth_feature* f, std::string* why);

// ---------------------------------------------------------------- numbers

// Numbers written as text: decimal, optionally signed, or nan/inf, the
// whole field being the number. A number below the smallest double reads as
// 0 (with its sign), one beyond the largest is a fault. On a fault each sets
// `why` to "expected ..., found ..." or "... out of range ...".
bool parseDouble(std::string_view s, double* out, std::string* why);
// The same rounded to the nearest float (from the decimal, not through a
// double), refused when that is not finite: text that rounds beyond FLT_MAX.
bool parseFloat(std::string_view s, float* out, std::string* why);
// An integer within 32 bits; an integral decimal such as
// 1.000000000000000000e+00 too, as numpy.savetxt writes integers.
bool parseInt32(std::string_view s, int32_t* out, std::string* why);

// The least magnitude that rounds to a float infinity: FLT_MAX plus half an
// ulp (the midpoint, whose even neighbour is infinity).
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// v rounded to a float; false when it is finite and rounds beyond the float
// range. Inline: the CSV reader's fast path calls it for every value.
inline bool narrowToFloat(double v, float* out) {
    if (std::isfinite(v) && std::fabs(v) >= kFloatOverflow) return false;
    *out = static_cast<float>(v);
    return true;
}
// Whether `v`, a positive weight, became the float 0 when narrowed to
// `stored`. (A weight cannot become infinite: beyond the float range it is
// refused.)
inline bool narrowedToZero(double v, float stored) {
    return stored == 0.0f && v > 0.0;
}
// v as an int32; false unless it is integral and within 32 bits.
inline bool integralInt32(double v, int32_t* out) {
    if (!std::isfinite(v) || v != std::trunc(v) || v < -2147483648.0 || v > 2147483647.0) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// ---------------------------------------------------------------- records

// A position must be finite unless NaN and infinities are allowed.
inline bool positionAllowed(double v, bool allowNonfinite) {
    return allowNonfinite || std::isfinite(v);
}
// What a refused position's message ends with: how to accept it.
constexpr std::string_view kNonfiniteHint = " (--allow-nonfinite accepts it)";

// What is wrong with a chain over `numFeatures` features ("expected ...,
// found ..."), or nothing when it starts at 0 or later, has a length of 0 or
// more and ends within the features.
std::string chainFault(const qmevo_synth_chain& chain, int64_t numFeatures);

// The checks a reader that reads records as they come makes on each, for
// records that came whole: every position finite (unless allowed), every
// chain within the features. On a fault sets `error` to "source: feature i:
// ..." or "source: chain j: ...".
bool checkRecords(const Input& in, const std::string& source, bool allowNonfinite, std::string* error);

// ---------------------------------------------------------------- memory

// How much memory reading one input may take: the records read, counted
// once where they are decoded straight into their block (a .npy of
// features), twice where they are moved into it from the blocks they were
// read into (CSV, whose block is sized while those are still held), and a
// format's own buffers. 0: no limit. `option` names the setting in the
// message, as the caller calls it.
struct MemoryLimit {
    uint64_t bytes = 0;
    std::string option = "--max-memory";
    bool allows(uint64_t needed) const { return bytes == 0 || needed <= bytes; }
    // "source: <what> exceeds the memory limit of 1 GiB (--max-memory)".
    std::string message(const std::string& source, const std::string& what) const;
};

// The phrase every such message holds, and what tells a message of
// exhausted memory (the limit's, or the machine's) from other faults.
constexpr std::string_view kMemoryLimitPhrase = " exceeds the memory limit of ";
bool exceedsMemoryLimit(const std::string& error);
bool isOutOfMemory(const std::string& error);  // the machine's: "...: out of memory[ after N features]"

// A size as people write it: "1 GiB", "512 MiB", "3 KiB", "1000 bytes".
std::string memorySizeText(uint64_t bytes);
// "1G", "512M", "64K" (powers of 1024; a trailing "B" or "iB" allowed) or a
// plain number of bytes, at least 1.
bool parseMemorySize(std::string_view text, uint64_t* bytes);

// ---------------------------------------------------------------- messages

// At most `limit` characters of `text` in a form fit for a one-line message:
// quotes around it, non-printable bytes, quotes and backslashes as \xNN,
// "..." when cut.
std::string quoteForMessage(std::string_view text, size_t limit = 40);

// At most `limit` characters of `text` as they are, for text that holds
// quotes of its own (a .npy header): only bytes outside printable ASCII are
// escaped as \xNN, and "..." marks a cut after about `limit` characters
// written.
std::string showForMessage(std::string_view text, size_t limit = 200);

}  // namespace qmevo::readers

#endif
