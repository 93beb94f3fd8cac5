// Where the tool's features come from: a CSV or .npy file, standard input,
// the bundled sample or a generated cloud.
#ifndef QMEVO_FEATURES_INPUT_HPP
#define QMEVO_FEATURES_INPUT_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include "features_csv.hpp"

namespace qmevo::tool {

// The bytes of a file, mapped where it is a regular file and read otherwise
// ("-" is standard input). Move-only.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    // On failure sets `error` to "path: what went wrong".
    static bool open(const std::string& path, FileBytes* out, std::string* error);
    std::string_view view() const { return {data_, size_}; }

private:
    void release();
    const char* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    std::string buffer_;  // what was read, when not mapped
};

struct InputOptions {
    bool allowNonfinite = false;
    std::string chainsPath;  // the chains of a .npy feature file
    bool progress = false;   // report reading progress on standard error
};

// Reads `path` (CSV, or .npy by its magic bytes) into `out`. `source` names
// it in messages. On failure sets `error` to a one-line message.
bool readInput(const std::string& path, const InputOptions& options, Input* out, std::string* error);

// Parses .npy bytes holding features: a structured array with the feature
// record's layout (fields x, y, angle, weight, magnitude, flag as
// <f8 <f8 <f4 <f4 <f4 <i4), or a C-order float64 array of shape (N, 2) or
// (N, 6) in the record's column order. Refuses big-endian, Fortran-order,
// object and truncated arrays.
bool parseFeaturesNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error);

// Parses .npy bytes holding chains: int32 of shape (M, 3) (start, length,
// closed), or a structured array with those three <i4 fields.
bool parseChainsNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error);

// A reproducible cloud of `n` features (a thin line at 35 degrees, with zero,
// negative and NaN weights) and one chain per 100 features. Fails with
// "out of memory" when the machine cannot hold it.
bool makeSynthetic(long long n, Input* out, std::string* error);

// Doubles in [0, 1) from a fixed seed (xorshift64), so that a synthetic input
// is the same on every run and every machine.
class UnitRandom {
public:
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace qmevo::tool

#endif
