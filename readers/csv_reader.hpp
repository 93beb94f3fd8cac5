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

    // The text holds at most `bytes` in all (its size, when known). A
    // feature line holds at least two bytes per column, so that bounds the
    // records: when room for that many, counted twice, is within the memory
    // limit, it is reserved in `out` and the records go straight there
    // without being moved again; otherwise they are kept in blocks, and
    // what reading takes grows with what was read. So a larger limit never
    // refuses what a smaller one reads. Call before the first feed().
    void expectAtMost(uint64_t bytes) { bytesBound_ = bytes; }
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
        if (direct_) {
            if (out_->features.size() == out_->features.capacity() && !withinLimit(out_->features.size(), 0)) {
                return false;
            }
            out_->features.push_back(f);
            return true;
        }
        if ((blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) && !newBlock()) return false;
        blocks_.back().push_back(f);
        ++count_;
        return true;
    }
    bool newBlock();
    bool withinLimit(size_t moreFeatures, size_t moreChains);
    bool withinLimitFor(uint64_t records) const;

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
    // The features read so far, in blocks that never move (a vector grown
    // record by record would copy them all over again as it doubles), and
    // moved into `out_` once, at the end, at their exact size.
    std::vector<std::vector<qmevo_synth_feature>> blocks_;
    size_t count_ = 0;
    uint64_t bytesBound_ = 0;
    bool direct_ = false;  // room for every record was reserved in `out_`
    MemoryLimit limit_;
    size_t featuresBefore_;
    size_t chainsBefore_;
};

}  // namespace qmevo::readers

#endif
