// The results that must be the same bits on every processor and build: the
// boxes, the principal rectangle and the featurelets of a fixed collection of
// clouds under fixed transforms, as lines "case field value". Written to
// tests/reference/reference_results.txt by make_reference_results and
// compared with it by test_reference_results on every target.
#ifndef QMEVO_REFERENCE_CASES_HPP
#define QMEVO_REFERENCE_CASES_HPP

#include <string>
#include <vector>

namespace qmevo::reference {

struct Result {
    std::string caseName;  // cloud, selection or transform: "synthetic1679/general"
    std::string field;     // "rect.center.x", "featurelets[0,512).angle"
    std::string value;     // the bits in hex: 16 digits for a double, 8 for an int32
    std::string note;      // the value in decimal, for the reader of a diff; not compared
};

// Every result, in a fixed order. `dataDir` holds the tool's bundled sample
// (tool/data), read through the CSV reader.
std::vector<Result> computeResults(const std::string& dataDir);

// The lines of the file: a header, then "case field value  # note".
std::string formatResults(const std::vector<Result>& results);

// The results a file holds; false with `error` set on a malformed line.
bool parseResults(const std::string& text, std::vector<Result>* out, std::string* error);

}  // namespace qmevo::reference

#endif
