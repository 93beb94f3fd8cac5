// Reporting the results: a table for people, JSON for programs.
#ifndef QMEVO_FEATURES_REPORT_HPP
#define QMEVO_FEATURES_REPORT_HPP

#include <string>

#include "features_run.hpp"
#include "input_reader.hpp"

namespace qmevo::report {

// Exit codes, as the tool's --help and the README give them. Several inputs
// give the highest of their codes.
enum Exit : int {
    kSuccess = 0,
    kBadInput = 1,
    kBadUsage = 2,
    kQueryFailed = 3,
    kOutputFailed = 4,
    kOverMemoryLimit = 5,  // an input needs more memory than --max-memory allows
};

struct Report {
    std::string source;  // what was read: a file name, "bundled sample", ...
    const readers::Input* input;
    const RunOptions* options;
    const Results* results;
};

// The table, several lines ending in a newline.
std::string tableText(const Report& report);

// One JSON object on one line (a line of JSON Lines); `pretty` indents it
// over several lines instead, for people.
// Every finite double is written so that it reads back to the same bits;
// NaN and infinities are null. A result that does not exist ("none") is
// null, with its status named beside it.
std::string jsonText(const Report& report, bool pretty);

// A failure as a JSON object: {"source": ..., "error": ..., "exitCode": ...}.
std::string jsonError(const std::string& source, const std::string& message, int exitCode, bool pretty);

// When run() returned false: why the set could not be built, and the exit code for it.
std::string setupFailure(const std::string& source, const Results& results, int* exitCode);

// A file name as the table writes it, fit for a terminal: control
// characters and bytes that are not UTF-8 as \xHH, a backslash doubled.
std::string terminalName(const std::string& name);

// The exit code for a report: kQueryFailed when a query or the conversion failed.
int reportExitCode(const Results& results);

// One file, read and run as `qmevo-features --json FILE` does it (without
// pictures or exports): its JSON line, without the newline, and its exit code.
// Throws only std::bad_alloc.
int jsonLineOfFile(const std::string& path, const readers::InputOptions& input, const RunOptions& options,
                   std::string* line);

}  // namespace qmevo::report

#endif
