// The CSV reader: one pass over the bytes, no copy of a line or a field, and
// numbers through std::from_chars.
#include "features_csv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace qmevo::tool {
namespace {

constexpr std::string_view kFeatureHeader = "x,y,angle,weight,magnitude,flag";
// Compared byte for byte with a whole line, so blanks in or around it, as in "start, length,
// closed", leave it an ordinary feature line, which then faults on its first field.
constexpr std::string_view kChainHeader = "start,length,closed";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// What a parser hands up when it refuses a line. It knows only the column; CsvStream::fail adds
// the source and the line number.
struct Fault {
    size_t column;  // 1-based, in bytes
    std::string what;
};

// One line, consumed field by field.
class Fields {
public:
    explicit Fields(std::string_view line) : line_(line) {}

    // The next field's text, blanks around it removed; false after the last.
    bool next(std::string_view* field, size_t* column) {
        // A comma always announces one more field, so "1, 2," gives "1" at column 1, "2" at column
        // 4 and then an empty field, and an empty line gives one empty field. `done_` has to stop
        // the calls after the last field, because `pos_` then lies one past the end of the line.
        if (done_) return false;
        size_t begin = pos_;
        const size_t comma = line_.find(',', pos_);
        size_t end = comma == std::string_view::npos ? line_.size() : comma;
        done_ = comma == std::string_view::npos;
        pos_ = end + 1;
        while (begin < end && blank(line_[begin])) ++begin;
        while (end > begin && blank(line_[end - 1])) --end;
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
    size_t pos_ = 0;
    size_t count_ = 0;
    bool done_ = false;
};

// from_chars with an optional leading '+'; the whole field must be the number.
template <typename T>
std::errc parseWhole(std::string_view s, T* out) {
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, *out);
    if (ec != std::errc{}) return ec;
    return ptr == end ? std::errc{} : std::errc::invalid_argument;
}

bool parseDouble(std::string_view s, double* out, std::string* why) {
    if (s.empty()) {
        *why = "expected a number, found nothing";
        return false;
    }
    const std::errc ec = parseWhole(s, out);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports underflow too; a value below the smallest double is 0.
        const size_t e = s.find_first_of("eE");
        if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') {
            *out = s[0] == '-' ? -0.0 : 0.0;
            return true;
        }
        *why = "number out of range: " + quoteForMessage(s);
        return false;
    }
    if (ec != std::errc{}) {
        *why = "expected a number, found " + quoteForMessage(s);
        return false;
    }
    return true;
}

// v as a float; false when it is finite and beyond the float range.
bool narrow(double v, float* out) {
    // The range is tested on the double, before the cast, because converting a finite double
    // beyond the float range is undefined behaviour. 1e39 is refused; NaN and infinities go
    // through and stay what they are.
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return false;
    *out = static_cast<float>(v);
    return true;
}

// Goes through a double and then rounds to float, the same two steps parseFeatureLineAt takes.
// Reading straight into a float here could round a value differently depending on which path read
// its line.
bool parseFloat(std::string_view s, float* out, std::string* why) {
    double v = 0.0;
    if (!parseDouble(s, &v, why)) return false;
    if (!narrow(v, out)) {
        *why = "number out of range for a 32-bit float: " + quoteForMessage(s);
        return false;
    }
    return true;
}

bool parseInt32(std::string_view s, int32_t* out, std::string* why) {
    if (s.empty()) {
        *why = "expected an integer, found nothing";
        return false;
    }
    const std::errc ec = parseWhole(s, out);
    if (ec == std::errc::result_out_of_range) {
        *why = "integer out of range for 32 bits: " + quoteForMessage(s);
        return false;
    }
    if (ec != std::errc{}) {
        *why = "expected an integer, found " + quoteForMessage(s);
        return false;
    }
    return true;
}

std::string columnsMessage(size_t expected, std::string_view header, size_t found) {
    return "expected " + std::to_string(expected) + " columns (" + std::string(header) + "), found " +
           std::to_string(found);
}

// Reads exactly `N` fields into the parsers given; a fault says where.
bool parseFeature(std::string_view line, const CsvOptions& options, qmevo_synth_feature* f, Fault* fault) {
    Fields fields(line);
    std::string_view s;
    size_t column = 0;
    std::string why;
    auto field = [&](auto parse, auto* target) {
        if (!fields.next(&s, &column)) return false;
        if (!parse(s, target, &why)) {
            *fault = Fault{column, why};
            return false;
        }
        return true;
    };
    auto position = [&](double* target) {
        if (!field(parseDouble, target)) return false;
        if (!options.allowNonfinite && !std::isfinite(*target)) {
            *fault = Fault{
                column, "expected a finite position, found " + quoteForMessage(s) + " (--allow-nonfinite accepts it)"};
            return false;
        }
        return true;
    };
    const bool ok = position(&f->x) && position(&f->y) && field(parseFloat, &f->angle) &&
                    field(parseFloat, &f->weight) && field(parseFloat, &f->magnitude) && field(parseInt32, &f->flag);
    if (ok && fields.done()) return true;
    if (!fault->what.empty()) return false;
    // Too few or too many fields.
    size_t found = fields.count();
    const size_t at = fields.done() ? fields.length() + 1 : fields.restColumn();
    while (fields.next(&s, &column)) ++found;
    *fault = Fault{found < 6 ? fields.length() + 1 : at, columnsMessage(6, kFeatureHeader, found)};
    return false;
}

// Checks only that the line holds three 32-bit integers. Whether start and length fit the features
// is left to chainFault, called from CsvStream::finish.
bool parseChain(std::string_view line, qmevo_synth_chain* c, Fault* fault) {
    Fields fields(line);
    std::string_view s;
    size_t column = 0;
    std::string why;
    int32_t* targets[] = {&c->start, &c->length, &c->closed};
    for (int32_t* target : targets) {
        if (!fields.next(&s, &column)) break;
        if (!parseInt32(s, target, &why)) {
            *fault = Fault{column, why};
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
    // A byte below '0' gives a negative difference that wraps to a huge unsigned value, so one
    // comparison covers both ends of the range.
    return static_cast<unsigned>(c - '0') < 10U;
}

// A plain decimal from p; returns where it stopped, or null.
inline const char* scanDecimal(const char* p, const char* e, double* out) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = p != e && *p == '-';
    if (negative) ++p;
    // May wrap on a long run of digits. That is defined for an unsigned type and does no harm,
    // because such a run is rejected by its count before the value is used.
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
    // Fifteen digits stay below 10^15 and so below 2^53, and they keep `after` within the table.
    // Leading zeros count too. A count of zero covers an empty field, a lone '-' and a lone '.'.
    if (count == 0 || count > 15) return nullptr;
    // For "-12.5" the digits are 125 and `after` is 1, so 125 / 10 gives 12.5, negated on the next
    // line. Negating the double rather than the integer lets "-0" keep its sign.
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
    // Nine digits reach 999999999 at most, which fits an int32_t with either sign. A tenth digit
    // makes the scan return null, and parseInt32 then decides whether the number fits.
    for (; p != e && isDigit(*p) && p - start < 9; ++p) v = v * 10 + (*p - '0');
    if (p == start || (p != e && isDigit(*p))) return nullptr;
    *out = negative ? -v : v;
    return p;
}

// A feature line from `pos` up to and including its LF (or CRLF): the
// position after it, or 0 when the line is not of the common form.
size_t parseFeatureLineAt(std::string_view text, size_t pos, qmevo_synth_feature* f) {
    const char* const begin = text.data();
    const char* const e = begin + text.size();
    const char* p = begin + pos;
    double v[5];
    for (double& value : v) {
        p = scanDecimal(p, e, &value);
        if (p == nullptr || p == e || *p != ',') return 0;
        ++p;
    }
    p = scanInt(p, e, &f->flag);
    if (p == nullptr || p == e) return 0;
    if (*p == '\r' && p + 1 != e) ++p;
    if (*p != '\n') return 0;
    f->x = v[0];
    f->y = v[1];
    if (!narrow(v[2], &f->angle) || !narrow(v[3], &f->weight) || !narrow(v[4], &f->magnitude)) return 0;
    return static_cast<size_t>(p + 1 - begin);
}

std::string where(const std::string& source, size_t line, size_t column) {
    return source + ':' + std::to_string(line) + ':' + std::to_string(column) + ": ";
}

}  // namespace

std::string chainFault(const qmevo_synth_chain& c, int64_t numFeatures) {
    if (c.start < 0) return "expected a chain start of 0 or more, found " + std::to_string(c.start);
    if (c.length < 0) return "expected a chain length of 0 or more, found " + std::to_string(c.length);
    // Added in 64 bits, because start and length may each be near 2147483647 and their 32-bit sum
    // would overflow. With 10 features, start 8 and length 2 pass, length 3 fails, and start 10
    // with length 0 passes as an empty chain at the end.
    if (static_cast<int64_t>(c.start) + c.length > numFeatures) {
        return "expected a chain within the " + std::to_string(numFeatures) + " features, found start " +
               std::to_string(c.start) + " + length " + std::to_string(c.length);
    }
    return {};
}

std::string quoteForMessage(std::string_view text, size_t limit) {
    std::string out = "'";
    size_t shown = 0;
    for (const char ch : text) {
        // Counts bytes of the input, not of the output, where one escaped byte takes four
        // characters. Tested before writing, so text of exactly `limit` bytes gets no dots.
        if (shown == limit) {
            out += "...";
            break;
        }
        // char may be signed; without the cast a byte such as 0xEF could be negative and index
        // kHex out of bounds.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
            out += ch;
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        ++shown;
    }
    return out + "'";
}

bool parseFeaturesCsv(std::string_view text, const std::string& source, Input* out, std::string* error,
                      const CsvOptions& options) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    // One record per line at most. The lines of the first 4 MiB, scaled to
    // the whole text with some room, give the capacity: no growth and copies
    // in the common case, and no counting pass over all of it.
    const size_t sampleSize = std::min<size_t>(text.size(), size_t{4} << 20);
    size_t sampleLines = 1;
    const char* const sampleEnd = text.data() + sampleSize;
    for (const char* p = text.data(); p != sampleEnd; ++p) {  // an empty view may have a null data()
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(sampleEnd - p)));
        if (p == nullptr) break;
        ++sampleLines;
    }
    const double scale = sampleSize == 0 ? 1.0 : static_cast<double>(text.size()) / static_cast<double>(sampleSize);
    out->features.reserve(static_cast<size_t>(static_cast<double>(sampleLines) * scale * 1.05) + 16);

    enum class Section { Header, Features, Chains } section = Section::Header;
    std::vector<size_t> chainLines;  // where each chain was read, for the checks at the end
    size_t lineNo = 0;
    size_t pos = 0;
    size_t nextReport = 0;
    Fault fault;
    const bool reporting = static_cast<bool>(options.progress);
    while (pos < text.size()) {
        if (reporting && pos >= nextReport) {
            options.progress(static_cast<double>(pos) / static_cast<double>(text.size()));
            nextReport = pos + text.size() / 100;
        }
        // The common feature line, read where it starts, without looking for
        // its end first.
        if (section == Section::Features) {
            qmevo_synth_feature f{};
            const size_t end = parseFeatureLineAt(text, pos, &f);
            if (end != 0 && out->features.size() < static_cast<size_t>(INT32_MAX)) {
                out->features.push_back(f);
                pos = end;
                ++lineNo;
                continue;
            }
        }
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A carriage return inside a line: the file's lines end in CR alone.
        // Checked where it can hide (comments) or has made the line fail.
        auto loneCarriageReturn = [&] {
            const size_t cr = line.find('\r');
            if (cr == std::string_view::npos) return false;
            *error = where(source, lineNo, cr + 1) +
                     "expected a line end of LF or CRLF, found a lone carriage return (CR-only line endings?)";
            return true;
        };
        size_t first = 0;
        while (first < line.size() && blank(line[first])) ++first;
        if (first == line.size()) continue;
        if (line[first] == '#') {
            if (loneCarriageReturn()) return false;
            continue;
        }

        if (section == Section::Header) {
            if (line != kFeatureHeader) {
                if (loneCarriageReturn()) return false;
                *error = where(source, lineNo, 1) + "expected the header '" + std::string(kFeatureHeader) +
                         "', found " + quoteForMessage(line);
                return false;
            }
            section = Section::Features;
            continue;
        }
        if (section == Section::Features) {
            if (line == kChainHeader) {
                section = Section::Chains;
                continue;
            }
            qmevo_synth_feature f{};
            fault = Fault{};
            if (!parseFeature(line, options, &f, &fault)) {
                if (loneCarriageReturn()) return false;
                *error = where(source, lineNo, fault.column) + fault.what;
                return false;
            }
            out->features.push_back(f);
        } else {
            qmevo_synth_chain c{};
            fault = Fault{};
            if (!parseChain(line, &c, &fault)) {
                if (loneCarriageReturn()) return false;
                *error = where(source, lineNo, fault.column) + fault.what;
                return false;
            }
            out->chains.push_back(c);
            chainLines.push_back(lineNo);
        }
        if (out->features.size() > static_cast<size_t>(INT32_MAX) ||
            out->chains.size() > static_cast<size_t>(INT32_MAX)) {
            *error = where(source, lineNo, 1) + "more records than a feature set can hold";
            return false;
        }
    }
    if (section == Section::Header) {
        *error = where(source, lineNo == 0 ? 1 : lineNo, 1) + "empty input: expected the header '" +
                 std::string(kFeatureHeader) + "'";
        return false;
    }
    // Chains must lie within the features.
    const int64_t numFeatures = static_cast<int64_t>(out->features.size());
    for (size_t j = 0; j < out->chains.size(); ++j) {
        const std::string why = chainFault(out->chains[j], numFeatures);
        if (!why.empty()) {
            *error = where(source, chainLines[j], 1) + why;
            return false;
        }
    }
    if (options.progress) options.progress(1.0);
    return true;
}

}  // namespace qmevo::tool
