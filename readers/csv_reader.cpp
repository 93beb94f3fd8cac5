// The CSV reader: one pass over the bytes as they arrive, no copy of a line
// or a field (but the one line cut between two pieces), and numbers through
// std::from_chars.
#include "csv_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include <sys/mman.h>

namespace qmevo::readers {
namespace {

constexpr std::string_view kFeatureHeader = "x,y,angle,weight,magnitude,flag";
constexpr std::string_view kChainHeader = "start,length,closed";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

struct Fault {
    size_t column;  // 1-based, in bytes
    std::string what;
};

// How a file's fields are separated: a comma, a tab, or (' ') runs of
// blanks, as numpy.savetxt writes with its default delimiter. One per
// file, told from its header line.
char delimiterOf(std::string_view header) {
    if (header.find(',') != std::string_view::npos) return ',';
    if (header.find('\t') != std::string_view::npos) return '\t';
    return trimmed(header).find(' ') != std::string_view::npos ? ' ' : ',';
}

std::string_view delimiterName(char delimiter) {
    return delimiter == ',' ? "commas" : delimiter == '\t' ? "tabs" : "spaces";
}

// One line, consumed field by field.
class Fields {
public:
    Fields(std::string_view line, char delimiter) : line_(line), delimiter_(delimiter) {}

    // The next field's text, blanks around it removed; false after the last.
    bool next(std::string_view* field, size_t* column) {
        if (done_) return false;
        size_t begin = pos_;
        size_t end = 0;
        if (delimiter_ == ' ') {
            while (begin < line_.size() && blank(line_[begin])) ++begin;
            end = begin;
            while (end < line_.size() && !blank(line_[end])) ++end;
            size_t after = end;
            while (after < line_.size() && blank(line_[after])) ++after;
            done_ = after == line_.size();
            pos_ = after;
        } else {
            const size_t found = line_.find(delimiter_, pos_);
            end = found == std::string_view::npos ? line_.size() : found;
            done_ = found == std::string_view::npos;
            pos_ = end + 1;
            while (begin < end && blank(line_[begin])) ++begin;
            while (end > begin && blank(line_[end - 1])) --end;
        }
        *field = line_.substr(begin, end - begin);
        *column = begin + 1;
        ++count_;
        return true;
    }
    bool done() const { return done_; }
    size_t count() const { return count_; }
    size_t length() const { return line_.size(); }
    // The column where the field after the last one read begins.
    size_t restColumn() const { return pos_ + 1; }

private:
    std::string_view line_;
    char delimiter_;
    size_t pos_ = 0;
    size_t count_ = 0;
    bool done_ = false;
};

std::string columnsMessage(size_t expected, std::string_view header, size_t found) {
    return "expected " + std::to_string(expected) + " columns (" + std::string(header) + "), found " +
           std::to_string(found);
}

bool isName(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

enum class HeaderKind { Header, NotNames, Fault };

// A field read and ignored: pandas' index column, or an unknown column
// when those are ignored.
constexpr auto kSkip = static_cast<Column>(kNumColumns);

// A name as written, without the double quotes around it ("x", as
// csv.QUOTE_ALL and spreadsheets write headers).
std::string_view unquoted(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// The first name pandas' to_csv() writes for its index: nothing, or
// "Unnamed: 0" for a file read with its index and written again.
bool isIndexName(std::string_view s) {
    return s.empty() || s == "Unnamed: 0";
}

// A header line in `delimiter`'s fields: column names, each known and named
// once, x and y among them; a first column for pandas' index is skipped, as
// are unknown names when `ignoreUnknown`. NotNames when a field is no name
// at all (a data line, or garbage).
HeaderKind parseHeader(std::string_view text, char delimiter, bool ignoreUnknown, std::vector<Column>* columns,
                       Fault* fault) {
    columns->clear();
    Fields fields(text, delimiter);
    std::string_view s;
    size_t column = 0;
    bool index = false;
    while (fields.next(&s, &column)) {
        s = unquoted(s);
        if (fields.count() == 1 && !fields.done() && isIndexName(s)) {
            index = true;
            continue;
        }
        if (!isName(s)) return HeaderKind::NotNames;
    }
    Fields again(text, delimiter);
    bool seen[kNumColumns] = {};
    while (again.next(&s, &column)) {
        if (index && again.count() == 1) {
            columns->push_back(kSkip);
            continue;
        }
        s = unquoted(s);
        const auto* known = std::find(kColumnNames.begin(), kColumnNames.end(), s);
        if (known == kColumnNames.end()) {
            if (ignoreUnknown) {
                columns->push_back(kSkip);
                continue;
            }
            *fault = Fault{column, "expected a column name (x, y, angle, weight, magnitude, flag), found the column " +
                                       quoteForMessage(s) + " (--ignore-columns, ignore_unknown=True, skips it)"};
            return HeaderKind::Fault;
        }
        const auto k = static_cast<size_t>(known - kColumnNames.begin());
        if (seen[k]) {
            *fault = Fault{column, "expected each column once, found " + quoteForMessage(s) + " again"};
            return HeaderKind::Fault;
        }
        seen[k] = true;
        columns->push_back(static_cast<Column>(k));
    }
    if (!seen[0] || !seen[1]) {
        *fault = Fault{1, "expected the columns x and y in the header, found " + quoteForMessage(text)};
        return HeaderKind::Fault;
    }
    return HeaderKind::Header;
}

// A feature line of the given columns, parsed field by field; a fault says where.
bool parseFeature(std::string_view line, char delimiter, const std::vector<Column>& columns, std::string_view header,
                  bool allowNonfinite, qmevo_synth_feature* f, Fault* fault, int64_t* weightsToZero) {
    Fields fields(line, delimiter);
    std::string_view s;
    size_t column = 0;
    std::string why;
    for (const Column c : columns) {
        if (!fields.next(&s, &column)) break;
        bool ok = true;
        // An empty field is pandas' NaN: read so wherever NaN is allowed.
        if (s.empty() && c != Column::Flag && c != kSkip) {
            constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
            if ((c == Column::X || c == Column::Y) && !allowNonfinite) {
                *fault = Fault{column, std::string(kColumnNames[static_cast<size_t>(c)]) +
                                           ": expected a number, found nothing (an empty field, NaN as pandas "
                                           "writes it: --allow-nonfinite accepts it)"};
                return false;
            }
            std::string ignored;
            storeValue(c, kNan, f, &ignored);
            continue;
        }
        switch (c) {
            case Column::X:
            case Column::Y: {
                double* target = c == Column::X ? &f->x : &f->y;
                ok = parseDouble(s, target, &why);
                if (ok && !positionAllowed(*target, allowNonfinite)) {
                    why = "expected a finite position, found " + quoteForMessage(s) + std::string(kNonfiniteHint);
                    ok = false;
                }
                break;
            }
            case Column::Angle:
                ok = parseFloat(s, &f->angle, &why);
                break;
            case Column::Weight:
                ok = parseFloat(s, &f->weight, &why);
                if (ok && f->weight == 0.0f) {
                    double v = 0.0;
                    std::string ignored;
                    if (parseDouble(s, &v, &ignored) && narrowedToZero(v, f->weight)) ++*weightsToZero;
                }
                break;
            case Column::Magnitude:
                ok = parseFloat(s, &f->magnitude, &why);
                break;
            case Column::Flag:
                ok = parseInt32(s, &f->flag, &why);
                break;
            default:  // kSkip
                break;
        }
        if (!ok) {
            // Named, as the line alone does not say which column it is.
            *fault = Fault{column, std::string(kColumnNames[static_cast<size_t>(c)]) + ": " + why};
            return false;
        }
    }
    if (fields.count() == columns.size() && fields.done()) return true;
    // Too few or too many fields.
    size_t found = fields.count();
    const size_t at = fields.done() ? fields.length() + 1 : fields.restColumn();
    while (fields.next(&s, &column)) ++found;
    *fault = Fault{found < columns.size() ? fields.length() + 1 : at, columnsMessage(columns.size(), header, found)};
    return false;
}

bool parseChain(std::string_view line, char delimiter, qmevo_synth_chain* c, Fault* fault) {
    Fields fields(line, delimiter);
    std::string_view s;
    size_t column = 0;
    std::string why;
    int32_t* targets[] = {&c->start, &c->length, &c->closed};
    constexpr std::string_view kNames[] = {"start", "length", "closed"};
    for (size_t k = 0; k < 3; ++k) {
        if (!fields.next(&s, &column)) break;
        if (!parseInt32(s, targets[k], &why)) {
            *fault = Fault{column, std::string(kNames[k]) + ": " + why};
            return false;
        }
    }
    if (fields.count() == 3 && fields.done()) return true;
    size_t found = fields.count();
    const size_t at = fields.done() ? fields.length() + 1 : fields.restColumn();
    while (fields.next(&s, &column)) ++found;
    *fault = Fault{found < 3 ? fields.length() + 1 : at, columnsMessage(3, kChainHeader, found)};
    return false;
}

// The common line, parsed in place in one pass over its bytes: plain
// decimals such as "-1234.5678" (no blanks, no sign '+', no exponent, at most
// 15 digits) and plain integers. The digits, below 2^53, and 10^after are
// exact doubles, so digits / 10^after is one correctly rounded division
// (Clinger's fast path): the value from_chars gives. Anything else returns
// null, and the careful parsers above decide, with their messages.

inline bool isDigit(char c) {
    return static_cast<unsigned>(c - '0') < 10U;
}

// A plain decimal from p; returns where it stopped, or null.
inline const char* scanDecimal(const char* p, const char* e, double* out) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = p != e && *p == '-';
    if (negative) ++p;
    uint64_t digits = 0;
    const char* start = p;
    for (; p != e && isDigit(*p); ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
    auto count = static_cast<int>(p - start);
    int after = 0;
    if (p != e && *p == '.') {
        const char* fraction = ++p;
        for (; p != e && isDigit(*p); ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
        after = static_cast<int>(p - fraction);
        count += after;
    }
    if (count == 0 || count > 15) return nullptr;
    const double v = static_cast<double>(digits) / kPowers[after];
    *out = negative ? -v : v;
    return p;
}

// A plain integer of at most 9 digits from p; returns where it stopped, or null.
inline const char* scanInt(const char* p, const char* e, int32_t* out) {
    const bool negative = p != e && *p == '-';
    if (negative) ++p;
    int32_t v = 0;
    const char* start = p;
    for (; p != e && isDigit(*p) && p - start < 9; ++p) v = v * 10 + (*p - '0');
    if (p == start || (p != e && isDigit(*p))) return nullptr;
    *out = negative ? -v : v;
    return p;
}

// v, the double nearest a decimal, as the float nearest that decimal: that
// is v rounded to float unless v lies exactly halfway between two floats
// (where the decimal may lie on either side) or beyond the normal floats.
// False for those: the careful parser rounds the decimal itself.
inline bool fastFloat(double v, float* out) {
    const double magnitude = std::fabs(v);
    if (!(magnitude >= static_cast<double>(std::numeric_limits<float>::min()) &&
          magnitude <= static_cast<double>(std::numeric_limits<float>::max())) &&
        v != 0.0) {
        return false;
    }
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    if ((bits & ((uint64_t{1} << 29) - 1)) == uint64_t{1} << 28) return false;  // a float midpoint
    *out = static_cast<float>(v);
    return true;
}

// A feature line from `pos` up to and including its LF (or CRLF): the
// position after it, or 0 when the line is not of the common form. With
// kStandard the columns are the record's own six, in its order.
template <bool kStandard>
size_t parseFeatureLineAt(std::string_view text, size_t pos, const std::vector<Column>& columns, char delimiter,
                          qmevo_synth_feature* f) {
    const char* const begin = text.data();
    const char* const e = begin + text.size();
    const char* p = begin + pos;
    const size_t n = kStandard ? kNumColumns : columns.size();
    for (size_t i = 0; i < n; ++i) {
        const Column c = kStandard ? static_cast<Column>(i) : columns[i];
        if (!kStandard && c == kSkip) return 0;
        if (c == Column::Flag) {
            p = scanInt(p, e, &f->flag);
        } else {
            double v = 0.0;
            p = scanDecimal(p, e, &v);
            if (p == nullptr) return 0;
            switch (c) {
                case Column::X:
                    f->x = v;
                    break;
                case Column::Y:
                    f->y = v;
                    break;
                case Column::Angle:
                    if (!fastFloat(v, &f->angle)) return 0;
                    break;
                case Column::Weight:
                    if (!fastFloat(v, &f->weight)) return 0;
                    break;
                default:
                    if (!fastFloat(v, &f->magnitude)) return 0;
                    break;
            }
        }
        if (p == nullptr || p == e) return 0;
        if (i + 1 < n) {
            if (*p != delimiter) return 0;
            ++p;
        }
    }
    if (*p == '\r' && p + 1 != e) ++p;
    if (*p != '\n') return 0;
    return static_cast<size_t>(p + 1 - begin);
}

// The line "start,length,closed" in the file's delimiter.
bool isChainHeader(std::string_view text, char delimiter) {
    if (text == kChainHeader) return true;
    if (delimiter == ',') return false;
    Fields fields(text, delimiter);
    std::string_view s;
    size_t column = 0;
    for (const std::string_view name : {"start", "length", "closed"}) {
        if (!fields.next(&s, &column) || unquoted(s) != name) return false;
    }
    return fields.done();
}

// Where no header came: what the line holds, so that the message says
// what to change rather than only what was expected.
std::string noHeader(std::string_view text) {
    std::string what = "expected the header '" + std::string(kFeatureHeader) + "' (or some of its columns)";
    const char delimiter = delimiterOf(text);
    Fields fields(text, delimiter);
    std::string_view s;
    size_t column = 0;
    size_t numbers = 0;
    std::string ignored;
    double v = 0.0;
    while (fields.next(&s, &column)) {
        if (parseDouble(s, &v, &ignored)) ++numbers;
    }
    const std::string delimited = fields.count() > 1 ? " separated by " + std::string(delimiterName(delimiter)) : "";
    if (numbers == fields.count()) {
        what += " before the data, found a line of " + std::to_string(numbers) + " numbers" + delimited +
                " (numpy.savetxt writes one with header='x,y,...'; pandas with header=True)";
    } else {
        if (fields.count() == 1) return what + ", found " + quoteForMessage(text);
        what += ", found " + std::to_string(fields.count()) + " fields" + delimited;
    }
    return what + ": " + quoteForMessage(text);
}

std::string where(const std::string& source, size_t line, size_t column) {
    return source + ':' + std::to_string(line) + ':' + std::to_string(column) + ": ";
}

}  // namespace

// ---------------------------------------------------------------- the stream

CsvStream::CsvStream(std::string source, Input* out, const CsvOptions& options)
    : source_(std::move(source)),
      out_(out),
      allowNonfinite_(options.allowNonfinite),
      ignoreUnknown_(options.ignoreUnknown),
      limit_(options.memory),
      featuresBefore_(out->features.size()),
      chainsBefore_(out->chains.size()) {}

bool CsvStream::fail(size_t lineNo, size_t column, const std::string& what) {
    // `out` as it was: no part of a refused input.
    out_->features.resize(featuresBefore_);
    out_->chains.resize(chainsBefore_);
    blocks_.clear();
    chains_.clear();
    count_ = 0;
    failed_ = true;
    error_ = where(source_, lineNo, column) + what;
    return false;
}

bool CsvStream::startFeatures(std::string_view header, size_t lineNo) {
    Fault fault;
    delimiter_ = delimiterOf(header);
    if (parseHeader(header, delimiter_, ignoreUnknown_, &columns_, &fault) != HeaderKind::Header) {
        return fail(lineNo, fault.column, fault.what);
    }
    standard_ = columns_.size() == kNumColumns;
    for (size_t i = 0; standard_ && i < kNumColumns; ++i) standard_ = columns_[i] == static_cast<Column>(i);
    headerText_.clear();
    for (const Column c : columns_) {
        if (!headerText_.empty()) headerText_ += ',';
        headerText_ += c == kSkip ? "-" : kColumnNames[static_cast<size_t>(c)];
    }
    section_ = Section::Features;
    return true;
}

// One line, without its LF.
bool CsvStream::line(std::string_view text) {
    const size_t lineNo = lineNo_;
    if (text.size() > kMaxLineBytes) {
        // Judged by its first kMaxLineBytes alone, wherever the pieces were
        // cut. Before the header, as a header (what it holds says more of a
        // file that is no CSV than its length); after it, said to be too
        // long, not judged by where the limit cut it (as like as not
        // mid-field). A carriage return in it says why it is long.
        const std::string_view start = text.substr(0, kMaxLineBytes);
        if (section_ == Section::Header && !line(start)) return false;
        const size_t cr = start.find('\r');
        if (cr != std::string_view::npos) {
            return fail(lineNo, cr + 1,
                        "expected a line end of LF or CRLF, found a lone carriage return (CR-only line endings?)");
        }
        return fail(lineNo, kMaxLineBytes + 1,
                    "expected a line of at most " + std::to_string(kMaxLineBytes) +
                        " bytes, found a longer one, starting " + quoteForMessage(start));
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // A carriage return inside a line: the file's lines end in CR alone.
    // Checked where it can hide (comments) or has made the line fail.
    auto loneCarriageReturn = [&] {
        const size_t cr = text.find('\r');
        if (cr == std::string_view::npos) return false;
        fail(lineNo, cr + 1, "expected a line end of LF or CRLF, found a lone carriage return (CR-only line endings?)");
        return true;
    };
    size_t first = 0;
    while (first < text.size() && blank(text[first])) ++first;
    if (first == text.size()) return true;
    if (text[first] == '#') {
        if (loneCarriageReturn()) return false;
        if (section_ == Section::Header) {
            lastComment_ = std::string(trimmed(text.substr(first + 1)));
            lastCommentLine_ = lineNo;
        }
        return true;
    }

    Fault fault;
    if (section_ == Section::Header) {
        std::vector<Column> columns;
        const HeaderKind kind = parseHeader(text, delimiterOf(text), ignoreUnknown_, &columns, &fault);
        if (kind == HeaderKind::Header) return startFeatures(text, lineNo);
        // numpy.savetxt's header: the last comment, when it names the columns.
        Fault ignored;
        if (!lastComment_.empty() && parseHeader(lastComment_, delimiterOf(lastComment_), ignoreUnknown_, &columns,
                                                 &ignored) == HeaderKind::Header) {
            if (!startFeatures(lastComment_, lastCommentLine_)) return false;
            // This line is the first feature: on to the section below.
        } else {
            if (loneCarriageReturn()) return false;
            if (kind == HeaderKind::Fault) return fail(lineNo, fault.column, fault.what);
            return fail(lineNo, 1, noHeader(text));
        }
    }
    if (section_ == Section::Features) {
        if (isChainHeader(text, delimiter_)) {
            section_ = Section::Chains;
            return true;
        }
        qmevo_synth_feature f = defaultFeature();
        if (!parseFeature(text, delimiter_, columns_, headerText_, allowNonfinite_, &f, &fault, &out_->weightsToZero)) {
            if (loneCarriageReturn()) return false;
            // A line in another delimiter than its header's: say which the header set.
            const char own = delimiterOf(text);
            if (own != delimiter_ && (own != ',' || text.find(',') != std::string_view::npos)) {
                fault.what += " (the header's fields are separated by " + std::string(delimiterName(delimiter_)) +
                              ", this line's by " + std::string(delimiterName(own)) + ")";
            }
            return fail(lineNo, fault.column, fault.what);
        }
        if (!add(f)) return false;
    } else {
        qmevo_synth_chain c{};
        if (!parseChain(text, delimiter_, &c, &fault)) {
            if (loneCarriageReturn()) return false;
            return fail(lineNo, fault.column, fault.what);
        }
        if (chains_.size() == chains_.capacity() && !withinLimit(0, chains_.size() + 1)) return false;
        chains_.push_back(c);
        chainLines_.push_back(lineNo);
    }
    if (out_->features.size() + count_ > static_cast<size_t>(INT32_MAX) ||
        out_->chains.size() + chains_.size() > static_cast<size_t>(INT32_MAX)) {
        return fail(lineNo, 1, "more records than a feature set can hold");
    }
    return true;
}

// Whole lines, each ending in LF but maybe the last.
bool CsvStream::lines(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        // The common feature line, read where it starts, without looking for
        // its end first.
        if (section_ == Section::Features && out_->features.size() + count_ < static_cast<size_t>(INT32_MAX)) {
            qmevo_synth_feature f = defaultFeature();
            const size_t end = standard_ ? parseFeatureLineAt<true>(text, pos, columns_, delimiter_, &f)
                                         : parseFeatureLineAt<false>(text, pos, columns_, delimiter_, &f);
            if (end != 0) {
                ++lineNo_;
                if (!add(f)) return false;
                pos = end;
                continue;
            }
        }
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view one = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNo_;
        if (!line(one)) return false;
    }
    return true;
}

bool CsvStream::newBlock() {
    // From a small first block for small files up to 2 MiB ones.
    constexpr size_t kFirst = 1024;
    constexpr size_t kLargest = size_t{1} << 16;
    const size_t room = std::min(kLargest, std::max(kFirst, count_));
    if (!withinLimit(room, 0)) return false;
    blocks_.emplace_back(room);
    return true;
}

CsvStream::Block::Block(size_t capacity) {
    const size_t bytes = capacity * sizeof(qmevo_synth_feature);
    // A block of whole large pages starts on one, so that it can be held in
    // large pages: a page fault per 2 MiB of records rather than per 4 KiB.
    // The smaller blocks of small files come from malloc: a mapping of their
    // own, unmapped a file later, would cost each file two system calls and,
    // in a process whose other threads read files too, a TLB shootdown on
    // every processor they run on.
    constexpr size_t kLarge = size_t{2} << 20;
    if (bytes % kLarge != 0) {
        data_ = static_cast<qmevo_synth_feature*>(std::malloc(bytes));
        if (data_ == nullptr) throw std::bad_alloc();
        capacity_ = capacity;
        return;
    }
    void* p = mmap(nullptr, bytes + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* at = static_cast<char*>(p);
    const size_t head = (kLarge - reinterpret_cast<uintptr_t>(at) % kLarge) % kLarge;
    if (head > 0) munmap(at, head);
    if (kLarge - head > 0) munmap(at + head + bytes, kLarge - head);
    at += head;
    (void)madvise(at, bytes, MADV_HUGEPAGE);
    data_ = reinterpret_cast<qmevo_synth_feature*>(at);
    capacity_ = capacity;
    mapped_ = true;
}

CsvStream::Block::Block(Block&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

CsvStream::Block::~Block() {
    if (data_ == nullptr) return;
    if (mapped_) {
        munmap(data_, capacity_ * sizeof(qmevo_synth_feature));
    } else {
        std::free(data_);
    }
}

// The pieces in flight, the gzip buffers, a line cut between pieces.
constexpr uint64_t kBuffers = uint64_t{8} << 20;

// Whether the records held, `moreFeatures` and `moreChains` more, stay within
// the limit: the features twice (the blocks, then `out`, whose block is
// sized while the blocks are still mapped), the chains three times (a
// vector grown by doubling, with where each was read).
bool CsvStream::withinLimit(size_t moreFeatures, size_t moreChains) {
    const uint64_t features =
        std::max<uint64_t>(out_->features.capacity(), out_->features.size() + count_) + moreFeatures;
    const uint64_t chains = std::max(chains_.capacity(), 2 * moreChains);
    const uint64_t needed = kBuffers + 2 * features * sizeof(qmevo_synth_feature) +
                            chains * (sizeof(qmevo_synth_chain) + sizeof(size_t)) * 3 / 2;
    if (limit_.allows(needed)) return true;
    const std::string what = "reading more than " + std::to_string(out_->features.size() - featuresBefore_ + count_) +
                             " features" + (moreChains > 0 ? " and " + std::to_string(moreChains - 1) + " chains" : "");
    const std::string at = source_ + ':' + std::to_string(lineNo_) + ":1";
    fail(lineNo_, 1, "");
    error_ = limit_.message(at, what);
    return false;
}

bool CsvStream::overlong() {
    ++lineNo_;
    return line(pending_);  // longer than the limit: refused by its start
}

bool CsvStream::feed(std::string_view bytes, std::string* error) {
    if (failed_) {
        *error = error_;
        return false;
    }
    try {
        if (!bomChecked_) {
            // The mark may come in pieces.
            if (pending_.size() + bytes.size() < kByteOrderMark.size()) {
                pending_.append(bytes);
                if (kByteOrderMark.substr(0, pending_.size()) == pending_) return true;
                bytes = {};
            } else if (!pending_.empty()) {
                const size_t more = kByteOrderMark.size() - pending_.size();
                pending_.append(bytes.substr(0, more));
                bytes.remove_prefix(more);
            } else if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
                bytes.remove_prefix(kByteOrderMark.size());
            }
            bomChecked_ = true;
            if (pending_ == kByteOrderMark) pending_.clear();
        }
        size_t pos = 0;
        if (!pending_.empty()) {
            const size_t nl = bytes.find('\n');
            const size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
            if (pending_.size() + take > kMaxLineBytes + 1) {
                pending_.append(bytes.substr(0, kMaxLineBytes + 1 - pending_.size()));
                if (!overlong()) *error = error_;
                return false;
            }
            pending_.append(bytes.substr(0, take));
            if (nl == std::string_view::npos) return true;
            const bool ok = lines(pending_);
            pending_.clear();
            if (!ok) {
                *error = error_;
                return false;
            }
            pos = take;
        }
        const size_t last = bytes.rfind('\n');
        size_t tail = pos;
        if (last != std::string_view::npos && last >= pos) {
            if (!lines(bytes.substr(pos, last + 1 - pos))) {
                *error = error_;
                return false;
            }
            tail = last + 1;
        }
        const std::string_view rest = bytes.substr(tail);
        if (rest.size() > kMaxLineBytes) {
            pending_.assign(rest.substr(0, kMaxLineBytes + 1));
            if (!overlong()) *error = error_;
            return false;
        }
        pending_.assign(rest);
        return true;
    } catch (const std::bad_alloc&) {
        const size_t read = out_->features.size() - featuresBefore_ + count_;
        fail(0, 0, "");
        error_ = source_ + ": out of memory after " + std::to_string(read) + " features";
        *error = error_;
        return false;
    }
}

bool CsvStream::finish(std::string* error) {
    if (failed_) {
        *error = error_;
        return false;
    }
    try {
        if (!pending_.empty()) {
            if (!bomChecked_ && kByteOrderMark.substr(0, pending_.size()) == pending_) pending_.clear();
            bomChecked_ = true;
            const std::string last = std::move(pending_);
            pending_.clear();
            if (!lines(last)) {
                *error = error_;
                return false;
            }
        }
        if (section_ == Section::Header) {
            // Only comments: numpy.savetxt's header over no rows is a file of no features.
            std::vector<Column> columns;
            Fault ignored;
            if (!lastComment_.empty() && parseHeader(lastComment_, delimiterOf(lastComment_), ignoreUnknown_, &columns,
                                                     &ignored) == HeaderKind::Header) {
                section_ = Section::Features;
            } else {
                fail(lineNo_ == 0 ? 1 : lineNo_, 1,
                     "empty input: expected the header '" + std::string(kFeatureHeader) + "'");
                *error = error_;
                return false;
            }
        }
        // Chains must lie within the features.
        const auto numFeatures = static_cast<int64_t>(out_->features.size() + count_);
        for (size_t j = 0; j < chains_.size(); ++j) {
            const std::string why = chainFault(chains_[j], numFeatures);
            if (!why.empty()) {
                fail(chainLines_[j], 1, why);
                *error = error_;
                return false;
            }
        }
        // Each block released as soon as it is in `out`'s.
        qmevo_synth_feature* to = out_->features.extend(count_);
        preferLargePages(to, count_ * sizeof(qmevo_synth_feature));
        for (size_t i = 0; i < blocks_.size(); ++i) {
            Block gone(std::move(blocks_[i]));
            if (gone.size() > 0) std::memcpy(to, gone.data(), gone.size() * sizeof(qmevo_synth_feature));
            to += gone.size();
        }
        blocks_.clear();
        count_ = 0;
        if (!chains_.empty()) {
            std::memcpy(out_->chains.extend(chains_.size()), chains_.data(),
                        chains_.size() * sizeof(qmevo_synth_chain));
        }
        std::vector<qmevo_synth_chain>().swap(chains_);
        failed_ = true;  // finished: nothing more to feed
        error_ = source_ + ": already finished";
        return true;
    } catch (const std::bad_alloc&) {
        fail(0, 0, "");
        error_ = source_ + ": out of memory";
        *error = error_;
        return false;
    }
}

bool parseFeaturesCsv(std::string_view text, const std::string& source, Input* out, std::string* error,
                      const CsvOptions& options) {
    CsvStream stream(source, out, options);
    stream.expectAtMost(text.size());
    if (!options.progress) return stream.feed(text, error) && stream.finish(error);
    // In pieces of about a hundredth, for the reports between them.
    const size_t piece = std::max<size_t>(text.size() / 100, size_t{1} << 16);
    for (size_t pos = 0; pos < text.size(); pos += piece) {
        options.progress(static_cast<double>(pos) / static_cast<double>(text.size()));
        if (!stream.feed(text.substr(pos, piece), error)) return false;
    }
    if (!stream.finish(error)) return false;
    options.progress(1.0);
    return true;
}

}  // namespace qmevo::readers
