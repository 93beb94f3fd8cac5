// Reporting the results: a table for people, JSON for programs.
#ifndef QMEVO_FEATURES_REPORT_HPP
#define QMEVO_FEATURES_REPORT_HPP

#include <string>

#include "features_run.hpp"

namespace qmevo::tool {

struct Report {
    std::string source;  // what was read: a file name, "bundled sample", ...
    const Input* input;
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

}  // namespace qmevo::tool

#endif
