// The input formats, one entry each: the table the reader chooses a format
// through, and the one place that lists them. The tool's help and messages,
// the Python package's suffixes and docs/formats.md take their lists from it
// (the tests hold the documentation to it), so a new format is a new entry
// here and a reader beside it.
#ifndef QMEVO_INPUT_FORMATS_HPP
#define QMEVO_INPUT_FORMATS_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reader_rules.hpp"

namespace qmevo::readers {

// One input being read in one format: its bytes fed in order, in pieces of
// any size cut anywhere, then finish(). Records are appended to the `Input`
// it was opened with, which a fault leaves as it was.
class FormatReader {
public:
    FormatReader() = default;
    FormatReader(const FormatReader&) = delete;
    FormatReader& operator=(const FormatReader&) = delete;
    virtual ~FormatReader() = default;

    // The input holds at most `bytes` (its size, when known). Call before
    // the first feed().
    virtual void expectAtMost(uint64_t bytes) = 0;
    // What reading may take (reader_rules.hpp). Call before the first feed().
    virtual void limitMemory(const MemoryLimit& limit) = 0;
    // Columns of names the format does not know are skipped rather than
    // refused (a CSV's `label`, `score`). Call before the first feed().
    virtual void ignoreUnknownColumns() {}
    // False, with `error` set, at a fault.
    virtual bool feed(std::string_view bytes, std::string* error) = 0;
    // Whether more bytes could only be refused: the reader knows where its
    // data ends and has been fed past it.
    virtual bool seenEnough() const { return false; }
    // Whether the reader parses only in finish(), once it holds every byte
    // (so reading is over before finish() starts).
    virtual bool parsesAtFinish() const { return false; }
    virtual bool finish(std::string* error) = 0;
};

// What a reader is opened for: features (with their chains, for a format
// whose files hold them), or a file of chains alone.
enum class Contents { Features, Chains };

// Where a format's chains come from.
enum class ChainsFrom {
    TheFile,     // the feature file holds them
    ChainsFile,  // a file of their own, in the same format (--chains FILE)
    None,        // it has none
};

struct InputFormat {
    std::string_view name;                   // in messages and help: "CSV", ".npy"
    std::vector<std::string_view> suffixes;  // its files' names end so (or so and then kGzipSuffix)
    std::string_view recognisedBy;           // how it is told apart, in words, for the documentation
    // How sure this format is that an input is its own, from its first
    // `bidBytes` bytes (fewer only when the input is shorter) and its name
    // (without kGzipSuffix when it is gzip-compressed): 0 not at all; the
    // highest bid wins, the earlier entry on a tie.
    size_t bidBytes;
    int (*bid)(std::string_view head, std::string_view name);
    ChainsFrom chains;
    std::string_view chainsFileHelp;  // with ChainsFile: what that file holds
    std::string_view help;            // what a file holds, one sentence
    // A reader of `source` in this format, appending to `out`. Opened for
    // Contents::Chains only when `chains` is ChainsFile.
    std::unique_ptr<FormatReader> (*open)(const std::string& source, Contents contents, bool allowNonfinite,
                                          Input* out);
};

// The formats, in the order the help and the documentation list them.
const std::vector<InputFormat>& inputFormats();

// The most first bytes any format's bid looks at.
size_t bidBytes();

// The format of an input whose first bytes are `head` (at least bidBytes()
// of them, unless the input is shorter) and whose name is `name` (without
// kGzipSuffix when it is gzip-compressed).
const InputFormat& chooseFormat(std::string_view head, std::string_view name);

// Every suffix a feature file's name may end in: each format's, in table
// order, then each of them followed by kGzipSuffix.
std::vector<std::string> inputSuffixes();

// The formats' names for a sentence ("CSV or .npy"); with `chainsFileOnly`,
// of those whose chains come in a file of their own.
std::string formatNames(bool chainsFileOnly = false);

// What a file given with --chains holds ("int32 (M, 3) .npy").
std::string chainsFileHelp();

// The message for --chains given with a feature file of `format`, whose
// chains do not come in a file of their own.
std::string chainsFileMisplaced(const std::string& source, const InputFormat& format);

}  // namespace qmevo::readers

#endif
