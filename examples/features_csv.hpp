// Reading feature points and chains from CSV text.
#ifndef QMEVO_FEATURES_CSV_HPP
#define QMEVO_FEATURES_CSV_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qmevo/synth_featureSet.h"

namespace qmevo::tool {

struct Input {
    std::vector<qmevo_synth_feature> features;
    std::vector<qmevo_synth_chain> chains;
};

// Parses the text of a file named `source` (used in messages). The format:
// lines starting with '#' and blank lines are skipped; the first other line is
// the header "x,y,angle,weight,magnitude,flag"; then one feature per line. A
// line "start,length,closed" starts the optional chain section, one chain per
// line. On a fault returns false and sets `error` to "source:line:column: ...".
// `progress`, if set, is called with the fraction read so far.
bool parseFeaturesCsv(const std::string& text, const std::string& source, Input* out, std::string* error,
                      const std::function<void(double)>& progress = {});

}  // namespace qmevo::tool

#endif
