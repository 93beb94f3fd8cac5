// Reading feature points and chains from CSV text, by the rules of
// reader_rules.hpp.
#ifndef QMEVO_CSV_READER_HPP
#define QMEVO_CSV_READER_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reader_rules.hpp"

namespace qmevo::readers {

struct CsvOptions {
    bool allowNonfinite = false;  // accept NaN and infinite positions
    bool ignoreUnknown = false;   // skip columns of unknown names rather than refuse them
    // Called now and then with the fraction read so far; may be empty.
    // Only parseFeaturesCsv calls it (a stream's size is not known).
    std::function<void(double)> progress;
    // What the records read may take (reader_rules.hpp); a file that needs
    // more is refused where it passes the limit.
    MemoryLimit memory;
};

// ---------------------------------------------------------------- CSV

// The format: an optional UTF-8 byte order mark; lines starting with '#'
// and blank lines are skipped; the first other line is the header, naming
// the columns (x and y required, the others optional, any order, each at
// most once); then one feature per line. When the first other line is not a
// header, the last comment before it is taken for one if it names columns
// ("# x,y,angle,weight,magnitude,flag", as numpy.savetxt writes a header).
// A line "start,length,closed" starts the optional chain section, one chain
// per line. Lines end in LF or CRLF and are at most kMaxLineBytes long.
// Numbers are decimal, optionally signed, or nan/inf; an integer column also
// takes an integral decimal such as 1.000000000000000000e+00; a number below
// the smallest double reads as 0 (with its sign), one beyond the largest is
// a fault, and every field must be a number as a whole.
//
// Strict: a position that is NaN or infinite (unless allowed), a chain that
// starts below 0, has a negative length or runs past the last feature, and a
// carriage return that ends no line are faults. On a fault returns false and
// sets `error` to "source:line:column: what was expected, found what", with at
// most about 40 characters of the offending text, non-printable bytes escaped,
// and leaves `out` as it was. Records are appended to what `out` holds.
bool parseFeaturesCsv(std::string_view text, const std::string& source, Input* out, std::string* error,
                      const CsvOptions& options = {});

constexpr size_t kMaxLineBytes = size_t{1} << 20;

// The same reader over text that arrives in pieces of any size, cut
// anywhere: feed() them in order, then finish(). Storage grows with the
// records read, and the first fault stops it, so an endless or hostile
// stream is refused at its first bad line (or after kMaxLineBytes of a line
// that does not end). After a fault, feed() and finish() return false again
// with the same error, and `out` holds what it held before.
class CsvStream {
public:
    CsvStream(std::string source, Input* out, const CsvOptions& options = {});
    CsvStream(const CsvStream&) = delete;
    CsvStream& operator=(const CsvStream&) = delete;

    bool feed(std::string_view bytes, std::string* error);
    bool finish(std::string* error);

    // The records are kept in blocks of their own as they are read and moved
    // into `out`'s block, sized once to their count, at the end, each block
    // released as soon as it is moved: what reading takes grows with what
    // was read, never with the limit, so a larger limit never refuses what
    // a smaller one reads. So the size of the text, when known, changes
    // nothing.
    void expectAtMost(uint64_t /*bytes*/) {}
    void limitMemory(const MemoryLimit& limit) { limit_ = limit; }
    void ignoreUnknownColumns() { ignoreUnknown_ = true; }

private:
    enum class Section { Header, Features, Chains };
    bool lines(std::string_view text);
    bool line(std::string_view text);
    bool startFeatures(std::string_view header, size_t lineNo);
    bool fail(size_t lineNo, size_t column, const std::string& what);
    bool overlong();
    // False at the memory limit, with the fault set.
    bool add(const qmevo_synth_feature& f) {
        if ((blocks_.empty() || blocks_.back().full()) && !newBlock()) return false;
        blocks_.back().push(f);
        ++count_;
        return true;
    }
    bool newBlock();
    bool withinLimit(size_t moreFeatures, size_t moreChains);

    std::string source_;
    Input* out_;
    bool allowNonfinite_;
    bool ignoreUnknown_;
    char delimiter_ = ',';  // ',', '\t' or ' ' (runs of blanks), from the header
    Section section_ = Section::Header;
    bool bomChecked_ = false;
    bool failed_ = false;
    std::string error_;
    std::string pending_;  // the start of a line whose end has not come yet
    size_t lineNo_ = 0;
    // The columns, field by field, and whether they are the record's own order.
    std::vector<Column> columns_;
    bool standard_ = false;
    std::string headerText_;  // for "expected N columns (...)"
    std::string lastComment_;
    size_t lastCommentLine_ = 0;
    std::vector<size_t> chainLines_;  // where each chain was read, for the checks at the end
    // Records read so far, in blocks that never move (a vector grown
    // record by record would copy them all over again as it doubles), and
    // moved into `out_` once, at the end, at their exact count. Each is a
    // mapping of its own, so that releasing it returns its memory to the
    // system at once, whatever the allocator's thresholds: moved one by one
    // into `out_`'s block, whose pages are taken only as they are written,
    // the records are held about once, not twice.
    class Block {
    public:
        explicit Block(size_t capacity);
        Block(Block&& other) noexcept;
        Block& operator=(Block&&) = delete;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block();
        bool full() const { return size_ == capacity_; }
        void push(const qmevo_synth_feature& f) { data_[size_++] = f; }
        const qmevo_synth_feature* data() const { return data_; }
        size_t size() const { return size_; }

    private:
        qmevo_synth_feature* data_ = nullptr;
        size_t size_ = 0;
        size_t capacity_ = 0;
        bool mapped_ = false;  // of its own pages (munmap), or from malloc (free)
    };
    std::vector<Block> blocks_;
    std::vector<qmevo_synth_chain> chains_;  // moved into `out_` at the end too
    size_t count_ = 0;
    MemoryLimit limit_;
    size_t featuresBefore_;
    size_t chainsBefore_;
};

}  // namespace qmevo::readers

#endif
