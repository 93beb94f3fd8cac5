// Where the tool's features come from: a CSV or .npy file, gzip-compressed
// or not, standard input, the bundled sample or a generated cloud.
#ifndef QMEVO_FEATURES_INPUT_HPP
#define QMEVO_FEATURES_INPUT_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "features_csv.hpp"
#include "features_npy.hpp"

namespace qmevo::readers {

// The bytes of a file, read whole ("-" is standard input, read from its
// current position). Read, not mapped: a file cut short while it is read is
// a message ("changed while it was read"), never a SIGBUS. Move-only; a
// moved-from FileBytes is empty.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() = default;

    // On failure sets `error` to "path: what went wrong".
    static bool open(const std::string& path, FileBytes* out, std::string* error);
    // The rest of an open file descriptor, from its current position; `name`
    // is for messages. The descriptor is left open.
    static bool fromFd(int fd, const std::string& name, FileBytes* out, std::string* error);
    std::string_view view() const { return buffer_; }

private:
    std::string buffer_;
};

struct InputOptions {
    bool allowNonfinite = false;
    std::string chainsPath;  // the chains of a .npy feature file
    bool progress = false;   // report reading progress on standard error
    // Called after each piece of a regular file with the fraction read so
    // far (1 at the end); may be empty.
    std::function<void(double)> onProgress;
};

// Reads `path` ("-" is standard input, from its current position) into
// `out`: CSV, or .npy by its magic bytes, either of them gzip-compressed (by
// the gzip magic bytes, through zlib, one member or several). CSV is read in
// pieces of at most 1 MiB as it arrives and stops at its first fault, so
// pipes, devices and endless input hold no more than the records and one
// piece. A regular file that changes size or time while it is read is a
// fault. On failure sets `error` to a one-line message naming the file:
// "file:line:column: ..." for CSV, "file: ..." otherwise.
bool readInput(const std::string& path, const InputOptions& options, Input* out, std::string* error);

// The same, from an open file descriptor's current position (left open);
// `source` names it in messages.
bool readInputFd(int fd, const std::string& source, const InputOptions& options, Input* out, std::string* error);

// The same, from bytes in memory (CSV, .npy, either gzip-compressed).
// `options.chainsPath`, when set, is still read from the file system.
bool readInputBytes(std::string_view bytes, const std::string& source, const InputOptions& options, Input* out,
                    std::string* error);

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

}  // namespace qmevo::readers

#endif
