#include "features_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmevo::tool {
namespace {

// Reads errno, so it must be called before another system call can overwrite it.
std::string why(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A name beside the target that no other writer picks: the process, a
// counter and the clock, tried again when taken.
std::string temporaryName(const std::string& target, unsigned attempt) {
    // Shared by all threads, hence atomic: two calls at the same clock reading still mix in
    // different counts.
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const unsigned long long mix = now * 0x9E3779B97F4A7C15ULL ^ (static_cast<unsigned long long>(getpid()) << 20) ^
                                   (counter.fetch_add(1) * 7919ULL) ^ attempt;
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = target + ".tmp.";
    unsigned long long v = mix;
    // Eight base-36 digits, lowest first. The name need not be unique, since open creates the file
    // with O_EXCL and tries again on a clash.
    for (int i = 0; i < 8; ++i, v /= 36) name += kDigits[v % 36];
    return name;
}

// The new files in progress, for the signal handler, which may touch nothing
// that is allocated, locked or half-made: names copied into a fixed table,
// each seen by the handler only once its slot says the file is ours.
enum SlotState : int { kFree, kClaimed, kLive };
struct PendingFile {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
constexpr int kPendingSlots = 8;
PendingFile gPending[kPendingSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// A signal that comes while a new file is being made cannot tell whether the
// name is ours yet: it is left for the maker to act on once it knows.
std::atomic<int> gCreating{0};
std::atomic<int> gSignal{0};

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: unlink, sigaction and raise only.
void removePendingAndDie(int signal) {
    for (PendingFile& f : gPending) {
        if (f.state.load() == kLive) (void)::unlink(f.path);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(signal, &fallback, nullptr);
    // Blocked while its handler runs, the signal ends the process as soon as
    // the handler returns; outside one, at once.
    (void)raise(signal);
}

void onCleanupSignal(int signal) {
    const int saved = errno;
    gSignal.store(signal);
    if (gCreating.load() == 0) removePendingAndDie(signal);
    errno = saved;
}

int claimSlot() {
    for (int i = 0; i < kPendingSlots; ++i) {
        int expected = kFree;
        if (gPending[i].state.compare_exchange_strong(expected, kClaimed)) return i;
    }
    return -1;
}

// Creates `name` as a new file, recorded in `slot` for the handler from the
// moment it exists.
int createRecorded(const std::string& name, int slot) {
    std::memcpy(gPending[slot].path, name.c_str(), name.size() + 1);
    gCreating.fetch_add(1);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    const int e = errno;
    if (fd >= 0) gPending[slot].state.store(kLive);
    gCreating.fetch_sub(1);
    if (const int signal = gSignal.load(); signal != 0) removePendingAndDie(signal);
    errno = e;
    return fd;
}

}  // namespace

void removeTemporaryFilesOnSignals() {
    struct sigaction action {};
    action.sa_handler = onCleanupSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (const int s : kCleanupSignals) {
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) (void)sigaction(s, &action, nullptr);
    }
}

// "-" stands for standard input. stat follows links, so a link and its target give the same id.
bool fileIdOf(const std::string& path, FileId* id) {
    struct stat st {};
    const int rc = path == "-" ? fstat(STDIN_FILENO, &st) : stat(path.c_str(), &st);
    if (rc != 0) return false;
    id->device = st.st_dev;
    id->inode = st.st_ino;
    return true;
}

// Gives one of two forms: an existing file's own id with an empty name, or, for a file yet to be
// created, its folder's id and the name within it. Two paths to the same missing file thus compare
// equal.
bool outputTargetOf(const std::string& path, OutputTarget* target) {
    std::string at = path;
    // A dangling link is written through to where it points; follow as the
    // kernel does, up to its own limit of links.
    for (int hops = 0; hops < 40; ++hops) {
        if (fileIdOf(at, &target->id)) {
            target->name.clear();
            return true;
        }
        char link[4096];
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        // readlink fails on whatever is not a link, a missing name included, so the walk ends at
        // the name that would be created.
        if (n < 0) break;
        const std::string to(link, static_cast<size_t>(n));
        const size_t slash = at.rfind('/');
        // A relative link counts from the folder that holds it: a/b pointing to c becomes a/c. An
        // absolute one replaces the whole path.
        at = to.front() == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
    }
    const size_t slash = at.rfind('/');
    // The cases: "x" lies in ".", "/x" in "/", and "a/x" in "a".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : at.substr(0, slash));
    target->name = slash == std::string::npos ? at : at.substr(slash + 1);
    // A path ending in a slash leaves no name and is refused.
    return !target->name.empty() && fileIdOf(folder, &target->id);
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() {
    if (fd_ >= 0 && !toStdout_) ::close(fd_);
    fd_ = -1;
    toStdout_ = false;
    if (!temporary_.empty()) {
        (void)::unlink(temporary_.c_str());
        temporary_.clear();
    }
    // Freed after the unlink: a signal in between unlinks a name that is gone.
    if (slot_ >= 0) {
        gPending[slot_].state.store(kFree);
        slot_ = -1;
    }
}

bool OutputFile::open(const std::string& path, std::string* error) {
    discard();
    if (path == "-") {
        // Written as it comes: a pipe has no half-written state to hide.
        requested_ = "standard output";
        fd_ = STDOUT_FILENO;
        toStdout_ = true;
        return true;
    }
    requested_ = path;
    target_ = path;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            *error = path + ": " + why("a symbolic link to nothing");
            return false;
        }
        target_ = resolved;
        std::free(resolved);
    }
    bool exists = false;
    if (stat(target_.c_str(), &st) == 0) {
        exists = true;
        if (S_ISDIR(st.st_mode)) {
            *error = path + ": is a directory, not a regular file; refusing to replace it";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = path + ": not a regular file; refusing to replace it";
            return false;
        }
        if (st.st_nlink > 1) {
            *error = path + ": has " + std::to_string(st.st_nlink) +
                     " hard links, which replacing it would break; refusing to write it (remove it first, or "
                     "choose another name)";
            return false;
        }
        // The permission test of `>`: may this user open it for writing?
        const int probe = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            *error = path + ": " + why("cannot write");
            return false;
        }
        ::close(probe);
    } else if (errno != ENOENT) {
        *error = path + ": " + why("cannot write");
        return false;
    }

    slot_ = claimSlot();
    if (slot_ < 0) {
        *error = path + ": too many outputs written at once";
        return false;
    }
    // Mode 0666 for a new file: the kernel takes the umask (and a default
    // ACL) off, as for `>`.
    for (unsigned attempt = 0; fd_ < 0; ++attempt) {
        temporary_ = temporaryName(target_, attempt);
        if (temporary_.size() >= PATH_MAX) {
            temporary_.clear();
            errno = ENAMETOOLONG;
            *error = path + ": " + why("cannot create a file in its folder");
            discard();
            return false;
        }
        fd_ = createRecorded(temporary_, slot_);
        if (fd_ < 0) {
            const int e = errno;
            temporary_.clear();
            if (e == EEXIST && attempt < 100) continue;
            errno = e;
            *error = path + ": " + why("cannot create a file in its folder");
            discard();
            return false;
        }
    }
    if (exists) {
        // Owner first: changing it may clear the set-id bits the mode restores.
        if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd_, st.st_uid, st.st_gid) != 0) {
            *error = path + ": belongs to user " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) +
                     ", which a replacement could not keep; refusing to replace it";
            discard();
            return false;
        }
        if (fchmod(fd_, st.st_mode & 07777) != 0) {
            *error = path + ": " + why("cannot keep its mode");
            discard();
            return false;
        }
    }
    return true;
}

bool OutputFile::write(std::string_view bytes, std::string* error) {
    size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, so the rest is offered again from done
        // onwards.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so one is supplied for the message.
            if (n == 0) errno = EIO;
            *error = requested_ + ": " + why("write error");
            discard();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::commit(std::string* error) {
    if (fd_ < 0) {
        *error = requested_ + ": nothing to put in place";
        return false;
    }
    if (toStdout_) {
        fd_ = -1;
        toStdout_ = false;
        return true;
    }
    // On disk before the name moves, so that a crash leaves the old file or
    // the whole new one.
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
        *error = requested_ + ": " + why("cannot write");
        discard();
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = requested_ + ": " + why("cannot put the file in place");
        discard();
        return false;
    }
    // Freed after the rename: a signal in between unlinks a name that is gone.
    temporary_.clear();
    gPending[slot_].state.store(kFree);
    slot_ = -1;
    return true;
}

bool writeOutput(const std::string& path, std::string_view text, std::string* error) {
    OutputFile out;
    // The first failure stops the chain, and the destructor then removes whatever was begun.
    return out.open(path, error) && out.write(text, error) && out.commit(error);
}

}  // namespace qmevo::tool
