// The rules every reader shares, defined here once.
#include "reader_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qmevo::readers {
namespace {

std::string_view withoutPlus(std::string_view s) {
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    return s;
}

// Whether a decimal that from_chars found out of range lies below the
// smallest double rather than beyond the largest: the power of ten of its
// first non-zero digit, plus its exponent, is negative.
bool belowSmallest(std::string_view s) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    int64_t order = 0;
    bool seen = false;  // a non-zero digit
    bool fraction = false;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            fraction = true;
        } else if (!seen && s[i] == '0') {
            if (fraction) --order;
        } else if (!seen) {
            seen = true;
            order += fraction ? -1 : 0;
        } else if (!fraction) {
            if (order < 100000) ++order;
        }
    }
    int64_t exponent = 0;
    if (i + 1 < s.size()) {
        size_t j = i + 1;
        const bool negative = s[j] == '-';
        if (s[j] == '-' || s[j] == '+') ++j;
        for (; j < s.size(); ++j) {
            if (exponent < 100000000) exponent = exponent * 10 + (s[j] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return order + exponent < 0;
}

// The shortest text that reads back as v.
std::string shortNumber(double v) {
    if (std::isnan(v)) return "nan";
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return ec == std::errc{} ? std::string(text, end) : std::string("?");
}

}  // namespace

bool parseDouble(std::string_view s, double* out, std::string* why) {
    if (s.empty()) {
        *why = "expected a number, found nothing";
        return false;
    }
    const std::string_view digits = withoutPlus(s);
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, *out);
    // The whole field is the number, whatever its range: "1e-400junk" is
    // not a number.
    if (ptr != end || ec == std::errc::invalid_argument) {
        *why = "expected a number, found " + quoteForMessage(s);
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        // Below half the smallest subnormal: the nearest double is zero.
        if (belowSmallest(digits)) {
            *out = digits[0] == '-' ? -0.0 : 0.0;
            return true;
        }
        *why = "number out of range: " + quoteForMessage(s);
        return false;
    }
    return ec == std::errc{};
}

bool parseFloat(std::string_view s, float* out, std::string* why) {
    double v = 0.0;
    if (!parseDouble(s, &v, why)) return false;
    if (!narrowToFloat(v, out)) {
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
    const std::string_view digits = withoutPlus(s);
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, *out);
    if (ptr == end && ec == std::errc{}) return true;
    if (ptr == end && ec == std::errc::result_out_of_range) {
        *why = "integer out of range for 32 bits: " + quoteForMessage(s);
        return false;
    }
    // An integral decimal, as numpy.savetxt writes integers by default.
    double v = 0.0;
    std::string ignored;
    if (parseDouble(s, &v, &ignored) && std::isfinite(v) && v == std::trunc(v)) {
        if (integralInt32(v, out)) return true;
        *why = "integer out of range for 32 bits: " + quoteForMessage(s);
        return false;
    }
    *why = "expected an integer, found " + quoteForMessage(s);
    return false;
}

qmevo_synth_feature defaultFeature() {
    return qmevo_synth_feature{0.0, 0.0, 0.0f, 1.0f, 1.0f, 0};
}

bool storeValue(Column c, double v, qmevo_synth_feature* f, std::string* why) {
    switch (c) {
        case Column::X:
            f->x = v;
            return true;
        case Column::Y:
            f->y = v;
            return true;
        case Column::Flag:
            if (integralInt32(v, &f->flag)) return true;
            *why = "expected an integer within 32 bits, found " + shortNumber(v);
            return false;
        default:
            break;
    }
    float* target = c == Column::Angle ? &f->angle : c == Column::Weight ? &f->weight : &f->magnitude;
    if (narrowToFloat(v, target)) return true;
    *why = "expected a number within the 32-bit float range, found " + shortNumber(v);
    return false;
}

std::string chainFault(const qmevo_synth_chain& c, int64_t numFeatures) {
    if (c.start < 0) return "expected a chain start of 0 or more, found " + std::to_string(c.start);
    if (c.length < 0) return "expected a chain length of 0 or more, found " + std::to_string(c.length);
    if (static_cast<int64_t>(c.start) + c.length > numFeatures) {
        return "expected a chain within the " + std::to_string(numFeatures) + " features, found start " +
               std::to_string(c.start) + " + length " + std::to_string(c.length);
    }
    return {};
}

bool checkRecords(const Input& in, const std::string& source, bool allowNonfinite, std::string* error) {
    for (size_t i = 0; !allowNonfinite && i < in.features.size(); ++i) {
        if (!positionAllowed(in.features[i].x, false) || !positionAllowed(in.features[i].y, false)) {
            *error = source + ": feature " + std::to_string(i) + ": expected a finite position" +
                     std::string(kNonfiniteHint);
            return false;
        }
    }
    const auto n = static_cast<int64_t>(in.features.size());
    for (size_t j = 0; j < in.chains.size(); ++j) {
        if (const std::string why = chainFault(in.chains[j], n); !why.empty()) {
            *error = source + ": chain " + std::to_string(j) + ": " + why;
            return false;
        }
    }
    return true;
}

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

std::string showForMessage(std::string_view text, size_t limit) {
    std::string out;
    for (const char ch : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace qmevo::readers
