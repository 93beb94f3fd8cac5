// Reading an input of any format of input_formats.hpp, gzip-compressed or
// not: a file, standard input, an open file descriptor or bytes in memory.
#ifndef QMEVO_INPUT_READER_HPP
#define QMEVO_INPUT_READER_HPP

#include <functional>
#include <string>
#include <string_view>

#include "input_formats.hpp"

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
    bool ignoreUnknownColumns = false;  // skip a CSV's columns of unknown names (--ignore-columns)
    std::string chainsPath;             // the chains file of a format whose chains come in one (--chains)
    bool progress = false;              // report reading progress on standard error
    // Called after each piece of a regular file with the fraction read so
    // far (1 at the end); may be empty.
    std::function<void(double)> onProgress;
    // How much memory reading one input may take (see MemoryLimit), 0 for
    // defaultMemoryLimit(); an input that needs more is refused with a
    // message naming `memoryOption`, as the caller's users set it.
    uint64_t maxMemory = 0;
    std::string memoryOption = "--max-memory";
    // How the caller's users accept NaN and infinite positions, for the
    // messages that refuse one.
    std::string nonfiniteOption = "--allow-nonfinite";
};

// Half the memory the process may have: of the machine's physical memory,
// or of the address space where a limit on it is set (ulimit -v), whichever
// is less. Leaves room for what the caller does with the records, and keeps
// a hostile input (a gzip bomb) from taking the machine.
uint64_t defaultMemoryLimit();

// Reads `path` ("-" is standard input, from its current position) into
// `out`, in the format of input_formats.hpp that bids highest for its first
// bytes and its name, gzip-compressed or not (by the gzip magic bytes,
// through zlib, one member or several). The input is read in pieces of at
// most 1 MiB as it arrives; a format that reads records as they come (CSV)
// stops at its first fault, so pipes, devices and endless input hold no more
// than the records and one piece. A regular file that changes size or time
// while it is read is a fault. On failure sets `error` to a one-line message
// naming the file: "file:line:column: ..." for CSV, "file: ..." otherwise.
bool readInput(const std::string& path, const InputOptions& options, Input* out, std::string* error);

// The same, from an open file descriptor's current position (left open);
// `source` names it in messages.
bool readInputFd(int fd, const std::string& source, const InputOptions& options, Input* out, std::string* error);

// The same, from bytes in memory.
// `options.chainsPath`, when set, is still read from the file system.
bool readInputBytes(std::string_view bytes, const std::string& source, const InputOptions& options, Input* out,
                    std::string* error);

}  // namespace qmevo::readers

#endif
