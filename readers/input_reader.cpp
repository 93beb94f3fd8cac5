#include "input_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace qmevo::readers {
namespace {

constexpr size_t kPieceBytes = size_t{1} << 20;

// The buffer for reading an input of `size` bytes (0: not known): no larger
// than the input, with one byte more to show that it grew.
size_t pieceBytesFor(uint64_t size) {
    return size > 0 && size < kPieceBytes ? static_cast<size_t>(size) + 1 : kPieceBytes;
}

bool isGzip(std::string_view bytes) {
    return bytes.substr(0, kGzipMagic.size()) == kGzipMagic;
}

// ---------------------------------------------------------------- sources

// Bytes read in pieces.
class ByteSource {
public:
    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;
    virtual ~ByteSource() = default;
    // Up to `capacity` bytes into `buffer`: how many, 0 at the end, or -1
    // with `error` set.
    virtual ptrdiff_t read(char* buffer, size_t capacity, std::string* error) = 0;
    // Makes a read() blocked on another thread, and every one after it,
    // return -1 at once: the reader of a pipe whose writer keeps it open
    // must not wait for the writer once the input has been refused. Safe
    // to call from any thread while read() runs.
    virtual void interrupt() {}
};

// A file descriptor from its current position. For a regular file, the
// size and modification time it had when reading began must still hold
// when its end is reached, or it changed while it was read (a file cut short
// reads fewer bytes; mapped, it would have been a SIGBUS).
class FdSource : public ByteSource {
public:
    FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;
    ~FdSource() override {
        for (const int w : wake_) {
            if (w >= 0) ::close(w);
        }
    }

    bool start(std::string* error) {
        if (fstat(fd_, &start_) != 0) return fail(std::string("cannot read: ") + std::strerror(errno), error) == 0;
        if (S_ISDIR(start_.st_mode)) return fail("is a directory", error) == 0;
        // A read of a regular file returns; anything else (a pipe, a socket,
        // a terminal) may block for as long as its writer likes, so it is
        // waited for with poll() beside a pipe that interrupt() writes to.
        // Without that pipe (no descriptors left) reads block as before.
        if (!S_ISREG(start_.st_mode) && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        checked_ = S_ISREG(start_.st_mode) && start_.st_size > 0;  // /proc files say 0
        if (checked_) {
            const off_t at = lseek(fd_, 0, SEEK_CUR);
            expected_ = static_cast<uint64_t>(start_.st_size) - (at > 0 ? static_cast<uint64_t>(at) : 0);
        }
        return true;
    }

    void interrupt() override {
        interrupted_.store(true);
        if (wake_[1] >= 0) {
            const char byte = 0;
            (void)!::write(wake_[1], &byte, 1);  // one byte wakes poll(); a full pipe is awake already
        }
    }

    ptrdiff_t read(char* buffer, size_t capacity, std::string* error) override {
        while (true) {
            if (interrupted_.load()) return fail("reading was interrupted", error);
            if (wake_[0] >= 0) {
                pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                const int ready = ::poll(fds, 2, -1);
                if (ready < 0 && errno == EINTR) continue;
                if (ready > 0 && fds[1].revents != 0) continue;  // seen as interrupted above
                // Otherwise the descriptor is ready, or poll() cannot watch
                // it: read() tells which.
            }
            const ssize_t n = ::read(fd_, buffer, capacity);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(std::string("read error: ") + std::strerror(errno), error);
            const uint64_t total = consumed_.load(std::memory_order_relaxed) + static_cast<uint64_t>(n);
            consumed_.store(total, std::memory_order_relaxed);
            if (checked_ && (total > expected_ || (n == 0 && (total != expected_ || changedSinceStart())))) {
                return fail("changed while it was read (" + std::to_string(expected_) + " bytes expected, " +
                                std::to_string(total) + (n == 0 ? " found" : " or more found") + ")",
                            error);
            }
            return n;
        }
    }

    // How much of the file has been read, or -1 when its size is not known.
    double fraction() const {
        if (!checked_ || expected_ == 0) return -1.0;
        return static_cast<double>(consumed_.load(std::memory_order_relaxed)) / static_cast<double>(expected_);
    }
    uint64_t expected() const { return checked_ ? expected_ : 0; }

private:
    // -1, for read(), with `error` set.
    ptrdiff_t fail(const std::string& what, std::string* error) const {
        *error = name_ + ": " + what;
        return -1;
    }
    bool changedSinceStart() const {
        struct stat now {};
        if (fstat(fd_, &now) != 0) return true;
        return now.st_size != start_.st_size || now.st_mtim.tv_sec != start_.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != start_.st_mtim.tv_nsec;
    }

    int fd_;  // the caller's: it outlives every read, as the reading thread is joined first
    std::string name_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> interrupted_{false};
    struct stat start_ {};
    bool checked_ = false;
    uint64_t expected_ = 0;
    std::atomic<uint64_t> consumed_{0};  // read by the consumer for progress
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    ptrdiff_t read(char* buffer, size_t capacity, std::string* /*error*/) override {
        const size_t n = std::min(capacity, bytes_.size());
        if (n > 0) std::memcpy(buffer, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return static_cast<ptrdiff_t>(n);
    }

private:
    std::string_view bytes_;
};

// Some bytes already read, then the rest of `inner`.
class PeekedSource : public ByteSource {
public:
    explicit PeekedSource(ByteSource* inner) : inner_(inner) {}

    // Reads until at least `n` bytes are held or the input ends.
    bool peek(size_t n, std::string* error) {
        char block[4096];
        while (head_.size() < n) {
            const ptrdiff_t got = inner_->read(block, sizeof block, error);
            if (got < 0) return false;
            if (got == 0) break;
            head_.append(block, static_cast<size_t>(got));
        }
        return true;
    }
    std::string_view head() const { return head_; }

    ptrdiff_t read(char* buffer, size_t capacity, std::string* error) override {
        if (served_ < head_.size()) {
            const size_t n = std::min(capacity, head_.size() - served_);
            std::memcpy(buffer, head_.data() + served_, n);
            served_ += n;
            return static_cast<ptrdiff_t>(n);
        }
        return inner_->read(buffer, capacity, error);
    }
    void interrupt() override { inner_->interrupt(); }

private:
    ByteSource* inner_;
    std::string head_;
    size_t served_ = 0;
};

// gzip through zlib: one member or several one after the other, as gzip
// itself writes and reads them; anything else after them is a fault.
class GzipSource : public ByteSource {
public:
    GzipSource(ByteSource* inner, std::string name) : inner_(inner), name_(std::move(name)), in_(size_t{1} << 18) {}
    ~GzipSource() override {
        if (ready_) inflateEnd(&z_);
    }

    ptrdiff_t read(char* buffer, size_t capacity, std::string* error) override {
        if (!pending_.empty()) return fail(pending_, error);
        if (!ready_) {
            if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail("out of memory", error);
            ready_ = true;
        }
        z_.next_out = reinterpret_cast<Bytef*>(buffer);
        z_.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT32_MAX));
        const uInt room = z_.avail_out;
        while (z_.avail_out == room) {
            if (z_.avail_in == 0 && !innerEnded_) {
                const ptrdiff_t n = inner_->read(reinterpret_cast<char*>(in_.data()), in_.size(), error);
                if (n < 0) return -1;
                innerEnded_ = n == 0;
                z_.next_in = in_.data();
                z_.avail_in = static_cast<uInt>(n);
            }
            if (memberEnded_) {
                if (z_.avail_in == 0) {
                    if (innerEnded_) return 0;
                    continue;
                }
                if (z_.next_in[0] != static_cast<unsigned char>(kGzipMagic[0]))
                    return fail("expected the end of the gzip data, found more bytes", error);
                inflateReset(&z_);
                memberEnded_ = false;
            }
            if (z_.avail_in == 0 && innerEnded_) return fail("truncated gzip data", error);
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                memberEnded_ = true;
            } else if (rc == Z_MEM_ERROR) {
                return fail("out of memory", error);
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                pending_ = std::string("corrupt gzip data (") + (z_.msg != nullptr ? z_.msg : "zlib error") + ")";
                // What was inflated before the fault is the stream's, as it
                // would be had it come in a read of its own: its reader may
                // find a fault in it first, whatever the pieces.
                if (z_.avail_out != room) break;
                return fail(pending_, error);
            }
        }
        return static_cast<ptrdiff_t>(room - z_.avail_out);
    }
    void interrupt() override { inner_->interrupt(); }

private:
    ptrdiff_t fail(const std::string& what, std::string* error) const {
        *error = name_ + ": " + what;
        return -1;
    }

    ByteSource* inner_;
    std::string name_;
    std::vector<Bytef> in_;
    z_stream z_{};
    std::string pending_;  // a fault found after some bytes were inflated, for the next read
    bool ready_ = false;
    bool innerEnded_ = false;
    bool memberEnded_ = false;
};

// Pieces of a source, read ahead on a thread of their own when asked (so
// that inflating and parsing overlap) through a few buffers, or read in
// place. The thread touches only the source and the buffers.
class Pieces {
public:
    // `pieceBytes`: how large a piece may be. The buffers are left
    // uninitialised, since every piece is read before it is looked at: many
    // small files must not each pay for zeroing (and, where the allocator
    // maps large blocks afresh, faulting in) a megabyte.
    Pieces(ByteSource* source, bool ahead, size_t pieceBytes) : source_(source), slots_(ahead ? 4 : 1) {
        for (Slot& s : slots_) {
            s.bytes.reset(new char[pieceBytes]);
            s.capacity = pieceBytes;
        }
        if (!ahead) return;
        for (size_t i = 0; i < slots_.size(); ++i) free_.push_back(i);
        try {
            thread_ = std::thread([this] { produce(); });
        } catch (const std::system_error&) {
            // No thread to be had: read in place.
            free_.clear();
            slots_.resize(1);
        }
    }
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;
    // The thread is stopped and joined, so it never outlives the source and
    // the buffers: one waiting for a free buffer is woken, one blocked in a
    // read is interrupted (a fault is reported at once, whatever the writer
    // of a pipe does).
    ~Pieces() {
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            changed_.notify_all();
            if (!finished_.load()) source_->interrupt();
            thread_.join();
        }
    }

    // The next piece, empty at the end; false with `error` set on a fault.
    bool next(std::string_view* piece, std::string* error) {
        *piece = {};
        if (ended_) return true;
        if (!thread_.joinable()) {
            Slot& s = slots_[0];
            s.size = source_->read(s.bytes.get(), s.capacity, error);
            return take(s, piece, error);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (current_ != kNone) {
            free_.push_back(current_);
            current_ = kNone;
            changed_.notify_all();
        }
        changed_.wait(lock, [this] { return !full_.empty(); });
        current_ = full_.front();
        full_.pop_front();
        Slot& s = slots_[current_];
        lock.unlock();
        return take(s, piece, error);
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    struct Slot {
        std::unique_ptr<char[]> bytes;
        size_t capacity = 0;
        ptrdiff_t size = 0;
        std::string error;
    };

    bool take(Slot& s, std::string_view* piece, std::string* error) {
        if (s.size < 0) {
            ended_ = true;
            if (thread_.joinable()) *error = s.error;
            return false;
        }
        ended_ = s.size == 0;
        *piece = std::string_view(s.bytes.get(), static_cast<size_t>(s.size));
        return true;
    }

    void produce() {
        while (true) {
            size_t i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
                if (stop_) return;
                i = free_.front();
                free_.pop_front();
            }
            Slot& s = slots_[i];
            s.error.clear();
            try {
                s.size = source_->read(s.bytes.get(), s.capacity, &s.error);
            } catch (const std::bad_alloc&) {
                s.size = -1;
                s.error = "out of memory";
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                full_.push_back(i);
            }
            changed_.notify_all();
            if (s.size <= 0) {
                finished_.store(true);
                return;
            }
        }
    }

    ByteSource* source_;
    std::vector<Slot> slots_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<size_t> free_;
    std::deque<size_t> full_;
    size_t current_ = kNone;
    bool stop_ = false;
    bool ended_ = false;
    std::atomic<bool> finished_{false};  // the thread read the end or a fault: no read to interrupt
};

}  // namespace

// ---------------------------------------------------------------- file bytes

FileBytes::FileBytes(FileBytes&& other) noexcept : buffer_(std::move(other.buffer_)) {
    other.buffer_.clear();
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        other.buffer_.clear();
    }
    return *this;
}

bool FileBytes::fromFd(int fd, const std::string& name, FileBytes* out, std::string* error) {
    out->buffer_.clear();
    FdSource source(fd, name);
    if (!source.start(error)) return false;
    try {
        std::string buffer;
        const uint64_t expected = source.expected();
        if (expected > 0) buffer.reserve(static_cast<size_t>(expected));
        const size_t blockBytes = pieceBytesFor(expected);
        const std::unique_ptr<char[]> block(new char[blockBytes]);  // read before it is looked at
        while (true) {
            const ptrdiff_t n = source.read(block.get(), blockBytes, error);
            if (n < 0) return false;
            if (n == 0) break;
            buffer.append(block.get(), static_cast<size_t>(n));
        }
        out->buffer_ = std::move(buffer);
    } catch (const std::bad_alloc&) {
        *error = name + ": out of memory";
        return false;
    }
    return true;
}

bool FileBytes::open(const std::string& path, FileBytes* out, std::string* error) {
    out->buffer_.clear();
    if (path == "-") return fromFd(STDIN_FILENO, "standard input", out, error);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    const bool ok = fromFd(fd, path, out, error);
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------- inputs

namespace {

// One input, gzip or not, in the format it bids for: into `out` its
// features, or for Contents::Chains a file of chains. `file` (may be null)
// tells how far a file has been read.
bool readDecoded(ByteSource* raw, const FdSource* file, uint64_t size, const std::string& source,
                 const InputOptions& options, Contents contents, Input* out, const InputFormat** format,
                 std::string* error) {
    PeekedSource peeked(raw);
    if (!peeked.peek(kGzipMagic.size(), error)) return false;
    std::unique_ptr<GzipSource> gzip;
    ByteSource* decoded = &peeked;
    const bool compressed = isGzip(peeked.head());
    if (compressed) {
        gzip = std::make_unique<GzipSource>(&peeked, source);
        decoded = gzip.get();
    }
    // Inflated data has no known size.
    Pieces pieces(decoded, compressed, compressed ? kPieceBytes : pieceBytesFor(size));
    std::string start;
    std::string_view piece;
    const size_t bid = bidBytes();
    while (start.size() < bid) {
        if (!pieces.next(&piece, error)) return false;
        if (piece.empty()) break;
        start.append(piece);
    }
    const bool reporting = options.progress && file != nullptr && file->expected() > (uint64_t{32} << 20);
    int lastPercent = -1;
    auto report = [&](double fraction) {
        if (options.onProgress && file != nullptr && file->expected() > 0) options.onProgress(fraction);
        if (!reporting) return;
        const int percent = static_cast<int>(std::min(fraction, 1.0) * 100.0);
        if (percent == lastPercent) return;
        lastPercent = percent;
        std::fprintf(stderr, "\rreading %s: %3d%%", source.c_str(), percent);
        if (percent == 100) std::fputc('\n', stderr);
    };
    // How far the file has been read, short of the end until it is seen.
    auto fraction = [&] { return file == nullptr ? 0.0 : std::min(file->fraction(), 0.99); };
    // A compressed file's name tells what it holds without its gzip suffix.
    std::string_view name = source;
    if (compressed && name.size() >= kGzipSuffix.size() &&
        name.substr(name.size() - kGzipSuffix.size()) == kGzipSuffix) {
        name.remove_suffix(kGzipSuffix.size());
    }
    const InputFormat& chosen = chooseFormat(start, name);
    *format = &chosen;
    if (contents == Contents::Chains && chosen.chains != ChainsFrom::ChainsFile) {
        *error = source + ": expected a " + formatNames(true) + " file of chains";
        return false;
    }
    const std::unique_ptr<FormatReader> reader = chosen.open(source, contents, options.allowNonfinite, out);
    if (!compressed && size > 0) reader->expectAtMost(size);
    MemoryLimit limit;
    limit.bytes = options.maxMemory != 0 ? options.maxMemory : defaultMemoryLimit();
    limit.option = options.memoryOption;
    reader->limitMemory(limit);
    if (options.ignoreUnknownColumns) reader->ignoreUnknownColumns();
    if (!reader->feed(start, error)) return false;
    while (!reader->seenEnough()) {
        report(fraction());
        if (!pieces.next(&piece, error)) return false;
        if (piece.empty()) break;
        if (!reader->feed(piece, error)) return false;
    }
    // Done reading: a reader that parses at the end has all it will get.
    if (reader->parsesAtFinish()) report(1.0);
    if (!reader->finish(error)) return false;
    if (!reader->parsesAtFinish()) report(1.0);
    return true;
}

// `size`: how many bytes `raw` holds, or 0 when that is not known.
bool readFrom(ByteSource* raw, const FdSource* file, uint64_t size, const std::string& source,
              const InputOptions& options, Input* out, std::string* error) {
    try {
        const InputFormat* format = nullptr;
        if (!readDecoded(raw, file, size, source, options, Contents::Features, out, &format, error)) return false;
        if (!options.chainsPath.empty()) {
            if (format->chains != ChainsFrom::ChainsFile) {
                *error = chainsFileMisplaced(source, *format);
                return false;
            }
            const std::string& path = options.chainsPath;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                *error = path + ": cannot open: " + std::strerror(errno);
                return false;
            }
            FdSource chains(fd, path);
            const InputFormat* ignored = nullptr;
            const bool ok = chains.start(error) &&
                            readDecoded(&chains, nullptr, 0, path, options, Contents::Chains, out, &ignored, error);
            ::close(fd);
            if (!ok) return false;
        }
        // Whatever a format checked as it read, the records meet every reader's rules.
        return checkRecords(*out, source, options.allowNonfinite, error);
    } catch (const std::bad_alloc&) {
        *error = source + ": out of memory";
        return false;
    }
}

// The refusal of a position that is not finite names the option as the caller's users set it.
bool namingOptions(bool ok, const InputOptions& options, std::string* error) {
    static const std::string tool = "--allow-nonfinite accepts it";
    if (!ok && options.nonfiniteOption != "--allow-nonfinite") {
        if (const size_t at = error->rfind(tool); at != std::string::npos) {
            error->replace(at, tool.size(), options.nonfiniteOption + " accepts it");
        }
    }
    return ok;
}

}  // namespace

uint64_t defaultMemoryLimit() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    uint64_t most = pages > 0 && pageBytes > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes)
                                               : uint64_t{1} << 32;
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        most = std::min<uint64_t>(most, space.rlim_cur);
    }
    return std::max<uint64_t>(most / 2, uint64_t{64} << 20);
}

bool readInputFd(int fd, const std::string& source, const InputOptions& options, Input* out, std::string* error) {
    FdSource file(fd, source);
    if (!file.start(error)) return false;
    return namingOptions(readFrom(&file, &file, file.expected(), source, options, out, error), options, error);
}

bool readInput(const std::string& path, const InputOptions& options, Input* out, std::string* error) {
    if (path == "-") return readInputFd(STDIN_FILENO, "standard input", options, out, error);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    const bool ok = readInputFd(fd, path, options, out, error);
    ::close(fd);
    return ok;
}

bool readInputBytes(std::string_view bytes, const std::string& source, const InputOptions& options, Input* out,
                    std::string* error) {
    MemorySource memory(bytes);
    return namingOptions(readFrom(&memory, nullptr, bytes.size(), source, options, out, error), options, error);
}

}  // namespace qmevo::readers
