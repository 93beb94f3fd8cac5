// A picture of the features and the query results.
#ifndef QMEVO_FEATURES_SVG_HPP
#define QMEVO_FEATURES_SVG_HPP

#include <string>
#include <vector>

#include "features_image.hpp"
#include "features_run.hpp"

namespace qmevo::tool {

// Points beyond this many are drawn as a deterministic subset, every k-th.
inline constexpr int64_t kMaxDrawnPoints = 200000;

struct Picture {
    const qmevo_synth_featureSet* set;  // the features drawn
    const Input* input;                 // its chains
    bool weightedOnly;
    const Queries* all;
    const std::vector<Queries>* perChain;  // may be null
    const Background* background;          // may be null; placed by kPixelCentreOffset
};

// SVG text in image coordinates with y down, scaled to fit. Chains are
// polylines; the first side of each principal rectangle carries an arrow
// along its angle, its corners are numbered 1 to 4 in the library's order.
// Non-finite points are counted in the legend, not drawn.
std::string renderSvg(const Picture& picture);

}  // namespace qmevo::tool

#endif
