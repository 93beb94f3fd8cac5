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

// Above this many points (finite ones) the points, and the chains with
// them, are drawn as a density image embedded in the picture, one PNG,
// rather than as one element each, so that large pictures stay light; the
// features that fix the results are still drawn as marks over it.
inline constexpr int64_t kRasterAbovePoints = 20000;

// Per chain, the colours of at most this many chains are listed in the legend.
inline constexpr int kLegendChains = 24;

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
    bool angles = false;                           // each drawn feature's angle as a short tick
    int64_t rasterAbove = kRasterAbovePoints;      // points beyond which they are a density image
};

// The features that fix the sides of a result, by index into the set, -1
// where there is none: for the box the smallest and largest x and y; for the
// rectangle the smallest and largest projection on its first and second
// axes. Among equal values the first in array order, as the queries keep it.
struct Extremes {
    int64_t box[4] = {-1, -1, -1, -1};   // min x, max x, min y, max y
    int64_t rect[4] = {-1, -1, -1, -1};  // min p, max p, min q, max q
};
Extremes extremesOf(const qmevo_synth_featureSet& set, bool weightedOnly, const report::Queries& q);

// Decimals enough that coordinates resolve 1/16 of an image pixel when the
// picture draws `scale` picture pixels per image pixel.
int coordinateDecimals(double scale);

// SVG text in image coordinates with y down, scaled to fit. Points first,
// sized and faded by their density; chains over them as polylines; then the
// results, outlines only, so that a background photo keeps its colours. The
// whole set's rectangle has both axes (the first arrowed along its angle) and
// its corners numbered 1 to 4 in the library's order. Per chain, each chain
// and its rectangle share a colour of their own, thin, with corner numbers
// only from kChainCornerNumbersMinSide. Non-finite points are counted in the
// legend, not drawn. Above `rasterAbove` points they are a density image.
// The features that fix each side of the box and of the rectangle are marked
// over everything else, rings over a dark casing.
std::string renderSvg(const Picture& picture);

}  // namespace qmevo::tool

#endif
