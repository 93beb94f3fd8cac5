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

// The side, in picture pixels, of the grid cells in which the density of the
// drawn points is counted.
inline constexpr double kDensityCell = 8.0;

// A chain's rectangle has its corners numbered only when its shorter side is
// at least this long in the picture, in pixels.
inline constexpr double kChainCornerNumbersMinSide = 100.0;

// Dots: their radius in picture pixels and their opacity.
struct PointStyle {
    double radius;
    double opacity;
};

// The dots for `drawn` points that fall in `occupiedCells` cells of the
// density grid: from 2.5 px at 0.9 for scattered points down to 0.6 px at
// 0.3 as they crowd.
PointStyle pointStyleFor(int64_t drawn, int64_t occupiedCells);

struct Picture {
    const qmevo_synth_featureSet* set;  // the features drawn
    const readers::Input* input;        // its chains
    bool weightedOnly;
    const report::Queries* all;
    const std::vector<report::Queries>* perChain;  // may be null
    const Background* background;                  // may be null; placed by kPixelCentreOffset
};

// SVG text in image coordinates with y down, scaled to fit. Points first,
// sized and faded by their density; chains over them as polylines; then the
// results, outlines only, so that a background photo keeps its colours. The
// whole set's rectangle has both axes (the first arrowed along its angle) and
// its corners numbered 1 to 4 in the library's order. Per chain, each chain
// and its rectangle share a colour of their own, thin, with corner numbers
// only from kChainCornerNumbersMinSide. Non-finite points are counted in the
// legend, not drawn.
std::string renderSvg(const Picture& picture);

}  // namespace qmevo::tool

#endif
