// The CSV reader: one pass over the bytes, no copy of a line or a field, and
// numbers through std::from_chars.
#include "features_csv.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

namespace qmevo::tool {
namespace {

constexpr std::string_view kFeatureHeader = "x,y,angle,weight,magnitude,flag";
constexpr std::string_view kChainHeader = "start,length,closed";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool blank(char c) {
    return c == ' ' || c == '\t';
}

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

bool parseFloat(std::string_view s, float* out, std::string* why) {
    double v = 0.0;
    if (!parseDouble(s, &v, why)) return false;
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        *why = "number out of range for a 32-bit float: " + quoteForMessage(s);
        return false;
    }
    *out = static_cast<float>(v);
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

// The common line, parsed in place, fields found before any is read: the
// fields' values then do not wait on each other, where a parser that finds
// each field's end by reading it is one long chain of dependent loads. Only
// plain decimals such as "-1234.5678" (at most 7 digits before the point and
// 7 after, no blanks, no exponent) take this path; for them digits / 10^after
// is one correctly rounded division of two exact doubles (Clinger's fast
// path), the value from_chars gives. Anything else returns false, and the
// careful parsers above decide, with their messages.

// Eight bytes at p, the first in the lowest byte.
inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of every byte of x that is zero; exact, no carries between bytes.
inline uint64_t zeroBytes(uint64_t x) {
    return ~(((x & ~kHigh) + ~kHigh) | x) & kHigh;
}

inline uint64_t bytesEqual(uint64_t x, unsigned char c) {
    return zeroBytes(x ^ (kOnes * c));
}

// The high bit of every byte that is not an ASCII digit; exact.
inline uint64_t nonDigits(uint64_t x) {
    const uint64_t wrongHigh = ~zeroBytes((x & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) & kHigh;
    const uint64_t lowAbove9 = (((x & 0x0F0F0F0F0F0F0F0FULL) + 0x0606060606060606ULL) & 0x1010101010101010ULL) << 3;
    return wrongHigh | lowAbove9;
}

// High bits of the first n (0 to 8) bytes.
inline uint64_t firstBytes(int n) {
    if (n <= 0) return 0;
    return n >= 8 ? kHigh : kHigh & ((uint64_t{1} << (8 * n)) - 1);
}

// The value of the first `count` (1 to 8) digit bytes.
inline uint64_t digitsValue(uint64_t bytes, int count) {
    uint64_t v = (bytes - 0x3030303030303030ULL) << (8 * (8 - count));  // leading zeros below
    v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// [p, e) as a plain decimal. At least 16 bytes must be readable from p.
inline bool fastDecimal(const char* p, const char* e, double* out) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    static constexpr uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    const auto n = static_cast<int>(e - p);
    if (n < 1 || n > 15) return false;
    const uint64_t lo = load8(p);
    const uint64_t hi = load8(p + 8);
    const uint64_t dotLo = bytesEqual(lo, '.') & firstBytes(n);
    const uint64_t dotHi = bytesEqual(hi, '.') & firstBytes(n - 8);
    const int dot = dotLo != 0 ? __builtin_ctzll(dotLo) / 8 : dotHi != 0 ? 8 + __builtin_ctzll(dotHi) / 8 : n;
    const uint64_t dotBitLo = dot < 8 ? uint64_t{0x80} << (8 * dot) : 0;
    const uint64_t dotBitHi = dot >= 8 && dot < n ? uint64_t{0x80} << (8 * (dot - 8)) : 0;
    // Every byte but the point a digit.
    if (((nonDigits(lo) & firstBytes(n)) & ~dotBitLo) != 0) return false;
    if (((nonDigits(hi) & firstBytes(n - 8)) & ~dotBitHi) != 0) return false;
    const int after = dot < n ? n - dot - 1 : 0;
    if (dot > 7 || after > 7 || dot + after == 0) return false;
    uint64_t digits = dot > 0 ? digitsValue(lo, dot) : 0;
    if (after > 0) digits = digits * kTens[after] + digitsValue(load8(p + dot + 1), after);
    const double v = static_cast<double>(digits) / kPowers[after];
    *out = negative ? -v : v;
    return true;
}

// The commas of [b, e), at most `max` of them; at least 8 bytes must be
// readable past e.
inline int findCommas(const char* b, const char* e, const char** commas, int max) {
    int found = 0;
    for (const char* p = b; p < e; p += 8) {
        uint64_t m = bytesEqual(load8(p), ',') & firstBytes(static_cast<int>(std::min<ptrdiff_t>(e - p, 8)));
        while (m != 0) {
            if (found == max) return max + 1;
            commas[found++] = p + __builtin_ctzll(m) / 8;
            m &= m - 1;
        }
    }
    return found;
}

bool wholeInt(const char* b, const char* e, int32_t* out) {
    const auto [ptr, ec] = std::from_chars(b, e, *out);
    return ec == std::errc{} && ptr == e && ptr != b;
}

bool narrow(double v, float* out) {
    if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return false;
    *out = static_cast<float>(v);
    return true;
}

// `line` ends at least 24 bytes before the end of the text.
bool parseFeatureFast(std::string_view line, const CsvOptions& options, qmevo_synth_feature* f) {
    const char* b = line.data();
    const char* e = b + line.size();
    const char* c[6];
    if (findCommas(b, e, c, 5) != 5) return false;
    double angle = 0.0;
    double weight = 0.0;
    double magnitude = 0.0;
    if (!fastDecimal(b, c[0], &f->x) || !fastDecimal(c[0] + 1, c[1], &f->y) || !fastDecimal(c[1] + 1, c[2], &angle) ||
        !fastDecimal(c[2] + 1, c[3], &weight) || !fastDecimal(c[3] + 1, c[4], &magnitude) ||
        !wholeInt(c[4] + 1, e, &f->flag)) {
        return false;
    }
    (void)options;  // a plain decimal is finite
    return narrow(angle, &f->angle) && narrow(weight, &f->weight) && narrow(magnitude, &f->magnitude);
}

bool parseChainFast(std::string_view line, qmevo_synth_chain* chain) {
    const char* b = line.data();
    const char* e = b + line.size();
    const char* c[3];
    return findCommas(b, e, c, 2) == 2 && wholeInt(b, c[0], &chain->start) &&
           wholeInt(c[0] + 1, c[1], &chain->length) && wholeInt(c[1] + 1, e, &chain->closed);
}

std::string where(const std::string& source, size_t line, size_t column) {
    return source + ':' + std::to_string(line) + ':' + std::to_string(column) + ": ";
}

}  // namespace

std::string quoteForMessage(std::string_view text, size_t limit) {
    std::string out = "'";
    size_t shown = 0;
    for (const char ch : text) {
        if (shown == limit) {
            out += "...";
            break;
        }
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
    // One record per line at most: reserving for the lines avoids the copies
    // and the spare capacity of a growing vector.
    size_t lines = 1;
    const char* const textEnd = text.data() + text.size();
    for (const char* p = text.data(); p != textEnd; ++p) {  // an empty view may have a null data()
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(textEnd - p)));
        if (p == nullptr) break;
        ++lines;
    }
    out->features.reserve(lines);

    enum class Section { Header, Features, Chains } section = Section::Header;
    std::vector<size_t> chainLines;  // where each chain was read, for the checks at the end
    size_t lineNo = 0;
    size_t pos = 0;
    size_t nextReport = 0;
    Fault fault;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineNo;
        if (options.progress && pos >= nextReport) {
            options.progress(static_cast<double>(pos) / static_cast<double>(text.size()));
            nextReport = pos + text.size() / 100;
        }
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
            if (!(pos <= text.size() && text.size() - pos >= 24 && parseFeatureFast(line, options, &f)) &&
                !parseFeature(line, options, &f, &fault)) {
                if (loneCarriageReturn()) return false;
                *error = where(source, lineNo, fault.column) + fault.what;
                return false;
            }
            out->features.push_back(f);
        } else {
            qmevo_synth_chain c{};
            fault = Fault{};
            if (!(pos <= text.size() && text.size() - pos >= 24 && parseChainFast(line, &c)) &&
                !parseChain(line, &c, &fault)) {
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
        const qmevo_synth_chain& c = out->chains[j];
        std::string why;
        if (c.start < 0) {
            why = "expected a chain start of 0 or more, found " + std::to_string(c.start);
        } else if (c.length < 0) {
            why = "expected a chain length of 0 or more, found " + std::to_string(c.length);
        } else if (static_cast<int64_t>(c.start) + c.length > numFeatures) {
            why = "expected a chain within the " + std::to_string(numFeatures) + " features, found start " +
                  std::to_string(c.start) + " + length " + std::to_string(c.length);
        }
        if (!why.empty()) {
            *error = where(source, chainLines[j], 1) + why;
            return false;
        }
    }
    if (options.progress) options.progress(1.0);
    return true;
}

}  // namespace qmevo::tool
