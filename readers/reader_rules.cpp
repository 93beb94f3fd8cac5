// The rules every reader shares, defined here once.
#include "reader_rules.hpp"

#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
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
            ++order;  // uncapped: a field of a million digits still has its order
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

// The whole field is the number, whatever its range: "1e-400junk" is not a
// number. A value below half the type's smallest subnormal reads as zero
// with its sign; one that rounds beyond the type's largest is refused.
template <typename Real>
bool parseReal(std::string_view s, Real* out, const char* outOfRange, std::string* why) {
    if (s.empty()) {
        *why = "expected a number, found nothing";
        return false;
    }
    const std::string_view digits = withoutPlus(s);
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, *out);
    if (ptr != end || ec == std::errc::invalid_argument) {
        *why = "expected a number, found " + quoteForMessage(s);
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        if (belowSmallest(digits)) {
            *out = digits[0] == '-' ? -Real(0) : Real(0);
            return true;
        }
        *why = std::string(outOfRange) + quoteForMessage(s);
        return false;
    }
    return ec == std::errc{};
}

}  // namespace

bool parseDouble(std::string_view s, double* out, std::string* why) {
    return parseReal(s, out, "number out of range: ", why);
}

bool parseFloat(std::string_view s, float* out, std::string* why) {
    // Rounded from the decimal to float directly: through a double it could
    // round twice (a decimal just above a float midpoint whose nearest double
    // is the midpoint itself would round to even, the wrong way). Beyond the
    // largest float is FLT_MAX + half an ulp and up.
    return parseReal(s, out, "number out of range for a 32-bit float: ", why);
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

std::string MemoryLimit::message(const std::string& source, const std::string& what) const {
    return source + ": " + what + std::string(kMemoryLimitPhrase) + memorySizeText(bytes) + " (" + option + ")";
}

bool exceedsMemoryLimit(const std::string& error) {
    // The phrase after the source's name, and the setting's name closing the message.
    const size_t at = error.rfind(kMemoryLimitPhrase);
    return at != std::string::npos && !error.empty() && error.back() == ')' &&
           error.find(" (", at + kMemoryLimitPhrase.size()) != std::string::npos;
}

bool isOutOfMemory(const std::string& error) {
    constexpr std::string_view kPhrase = ": out of memory";
    const size_t at = error.rfind(kPhrase);
    if (at == std::string::npos) return false;
    const std::string_view rest = std::string_view(error).substr(at + kPhrase.size());
    return rest.empty() ||
           (rest.rfind(" after ", 0) == 0 && rest.size() > 16 && rest.substr(rest.size() - 9) == " features");
}

std::string memorySizeText(uint64_t bytes) {
    constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t unit = 0;
    uint64_t v = bytes;
    while (v >= 1024 && v % 1024 == 0 && unit < 6) {
        v /= 1024;
        ++unit;
    }
    if (unit > 0 || bytes < 1024) return std::to_string(v) + " " + kUnits[unit];
    // Not a whole number of KiB (half the machine's memory, say): a tenth of the largest unit.
    double scaled = static_cast<double>(bytes);
    for (unit = 0; scaled >= 1024.0 && unit < 6; ++unit) scaled /= 1024.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", scaled, kUnits[unit]);
    return text;
}

bool parseMemorySize(std::string_view text, uint64_t* bytes) {
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc{} || ptr == text.data()) return false;
    std::string_view unit(ptr, static_cast<size_t>(end - ptr));
    if (unit.size() >= 2 && unit.substr(unit.size() - 2) == "iB") {
        unit.remove_suffix(2);
        if (unit.empty()) return false;  // "iB" alone
    } else if (!unit.empty() && unit.back() == 'B') {
        unit.remove_suffix(1);
    }
    int shift = 0;
    if (unit == "K" || unit == "k") {
        shift = 10;
    } else if (unit == "M") {
        shift = 20;
    } else if (unit == "G") {
        shift = 30;
    } else if (unit == "T") {
        shift = 40;
    } else if (!unit.empty()) {
        return false;
    }
    if (v == 0 || (shift > 0 && v > (UINT64_MAX >> shift))) return false;
    *bytes = v << shift;
    return true;
}

namespace {
// `\xHH`, as every message shows a byte it does not print.
void appendHexEscape(std::string* out, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    *out += "\\x";
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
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
            appendHexEscape(&out, c);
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
            appendHexEscape(&out, c);
        }
    }
    return out;
}

// ---------------------------------------------------------------- records

namespace {

// Both blocks from the C allocator, whose realloc keeps what they hold.
class PlainStore : public RecordStore {
public:
    PlainStore() = default;
    PlainStore(const PlainStore&) = delete;
    PlainStore& operator=(const PlainStore&) = delete;
    ~PlainStore() override {
        std::free(blocks_[0]);
        std::free(blocks_[1]);
    }
    void* size(Block block, size_t count, size_t recordBytes, size_t /*keep*/) override {
        void*& b = blocks_[block == Block::Features ? 0 : 1];
        if (count == 0) {
            std::free(b);
            b = nullptr;
            return nullptr;
        }
        if (count > std::numeric_limits<size_t>::max() / recordBytes) throw std::bad_alloc();
        void* grown = std::realloc(b, count * recordBytes);
        if (grown == nullptr) throw std::bad_alloc();
        b = grown;
        return b;
    }

private:
    void* blocks_[2] = {nullptr, nullptr};
};

}  // namespace

std::shared_ptr<RecordStore> plainStore() {
    return std::make_shared<PlainStore>();
}

void preferLargePages(void* block, size_t bytes) {
    constexpr uintptr_t kLarge = uintptr_t{2} << 20;
    if (bytes < 16 * kLarge) return;
    const auto begin = (reinterpret_cast<uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kLarge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace qmevo::readers
