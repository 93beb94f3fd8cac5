// The rules every reader applies, whatever the format: the records read,
// the columns, how a number is read and stored, which positions and chains
// are refused, how offending text is shown in a message, and the magic
// bytes that tell the formats apart. Needs nothing but the C++ library.
#ifndef QMEVO_READER_RULES_HPP
#define QMEVO_READER_RULES_HPP

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "qmevo/synth_featureSet.h"

namespace qmevo::readers {

struct Input {
    std::vector<qmevo_synth_feature> features;
    std::vector<qmevo_synth_chain> chains;
    // Positive weights that became 0 as 32-bit floats (below about 7e-46),
    // so that weighted queries leave their features out: counted for a
    // warning, as the set cannot tell them from weights written 0.
    int64_t weightsToZero = 0;
};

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

// How much memory reading one input may take: the records read, each
// counted twice (they are copied once, into the set the caller builds, or
// out of the blocks they are read into), and a format's own buffers. 0: no
// limit. `option` names the setting in the message, as the caller calls it.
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
