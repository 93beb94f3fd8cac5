// Files the tool writes (pictures, featurelet exports), and the identity of
// files, so that an output never lands on one of the inputs.
#ifndef QMEVO_FEATURES_OUTPUT_HPP
#define QMEVO_FEATURES_OUTPUT_HPP

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qmevo::tool {

// A file as the kernel knows it: links to one file share it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

// The identity of what `path` names, through symbolic links; false when it
// does not exist (or cannot be looked at). "-" is standard input.
bool fileIdOf(const std::string& path, FileId* id);

// Where a write to `path` lands: the file it names, through symbolic links,
// or, when that file does not exist yet, the folder it would be made in and
// its name there. Two outputs with equal targets would write one file.
struct OutputTarget {
    FileId id;         // the file, or the folder it would be made in
    std::string name;  // empty when the file exists
    bool operator==(const OutputTarget& o) const { return id == o.id && name == o.name; }
};
bool outputTargetOf(const std::string& path, OutputTarget* target);

// A file written as the shell's `>` allows, but never seen half-written:
// the bytes go to a new file beside the target, which is renamed over it
// only once they are all on disk.
//
// - A target the user may not write (the test is opening it for writing)
//   is refused, as `>` refuses it.
// - An existing target keeps its mode and its owner and group; when the
//   owner cannot be kept (another user's file) it is refused, as replacing
//   it would hand the file to this user.
// - A new file gets 0666 less the umask, as `>` gives it.
// - A target with more than one hard link is refused: renaming over it
//   would break the links, and writing in place could leave it half-written.
// - A symbolic link is written through to its target; a target that is not
//   a regular file (a directory, a device, a FIFO) is refused.
// - "-" is standard output, written as the bytes come.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // removes the new file unless committed

    // On failure sets `error` to "path: why".
    bool open(const std::string& path, std::string* error);
    bool write(std::string_view bytes, std::string* error);
    // Puts the file in place; after a failure nothing has changed.
    bool commit(std::string* error);

private:
    void discard();
    std::string requested_;  // as given, for messages
    std::string target_;     // symbolic links resolved
    std::string temporary_;
    int fd_ = -1;
    int slot_ = -1;  // where the signal handler finds temporary_
    bool toStdout_ = false;
};

// From now on SIGINT, SIGTERM and SIGHUP remove the new files of the
// OutputFiles in progress before they end the process, which then ends by
// that signal (the shell sees 128 + N). A signal ignored when this is called
// (SIGHUP under nohup) stays ignored. For a program's main(): the handler is
// the process's, which a library must not take.
void removeTemporaryFilesOnSignals();

// The whole of `text` into `path` through an OutputFile.
bool writeOutput(const std::string& path, std::string_view text, std::string* error);

}  // namespace qmevo::tool

#endif
