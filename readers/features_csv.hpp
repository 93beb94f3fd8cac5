// Reading feature points and chains from CSV text.
#ifndef QMEVO_FEATURES_CSV_HPP
#define QMEVO_FEATURES_CSV_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qmevo/synth_featureSet.h"

namespace qmevo::tool {

struct Input {
    std::vector<qmevo_synth_feature> features;
    std::vector<qmevo_synth_chain> chains;
};

struct CsvOptions {
    bool allowNonfinite = false;  // accept NaN and infinite positions
    // Called now and then with the fraction read so far; may be empty.
    std::function<void(double)> progress;
};

// Parses the text of a file named `source` (used in messages). The format:
// an optional UTF-8 byte order mark; lines starting with '#' and blank lines
// are skipped; the first other line is the header
// "x,y,angle,weight,magnitude,flag"; then one feature per line. A line
// "start,length,closed" starts the optional chain section, one chain per line.
// Lines end in LF or CRLF. Numbers are decimal, optionally signed, or nan/inf.
//
// Strict: a position that is NaN or infinite (unless allowed), a chain that
// starts below 0, has a negative length or runs past the last feature, and a
// carriage return that ends no line are faults. On a fault returns false and
// sets `error` to "source:line:column: what was expected, found what", with at
// most about 40 characters of the offending text, non-printable bytes escaped.
bool parseFeaturesCsv(std::string_view text, const std::string& source, Input* out, std::string* error,
                      const CsvOptions& options = {});

// What is wrong with a chain over `numFeatures` features ("expected ...,
// found ..."), or nothing when it starts at 0 or later, has a length of 0 or
// more and ends within the features.
std::string chainFault(const qmevo_synth_chain& chain, int64_t numFeatures);

// At most `limit` characters of `text` in a form fit for a one-line message:
// quotes around it, non-printable bytes as \xNN, "..." when cut.
std::string quoteForMessage(std::string_view text, size_t limit = 40);

}  // namespace qmevo::tool

#endif
