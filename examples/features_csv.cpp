// The CSV reader: one pass over the bytes, no copy of a line or a field, and
// numbers through std::from_chars.
#include "features_csv.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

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
    for (const char* p = text.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(textEnd - p)))) != nullptr; ++p) {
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
        if (const size_t cr = line.find('\r'); cr != std::string_view::npos) {
            *error = where(source, lineNo, cr + 1) +
                     "expected a line end of LF or CRLF, found a lone carriage return (CR-only line endings?)";
            return false;
        }
        size_t first = 0;
        while (first < line.size() && blank(line[first])) ++first;
        if (first == line.size() || line[first] == '#') continue;

        if (section == Section::Header) {
            if (line != kFeatureHeader) {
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
                *error = where(source, lineNo, fault.column) + fault.what;
                return false;
            }
            out->features.push_back(f);
        } else {
            qmevo_synth_chain c{};
            fault = Fault{};
            if (!parseChain(line, &c, &fault)) {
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
