// Axis-aligned bounding box of the feature positions, exact and in whole pixels.
#include <cstdint>

#include "float_narrowing.hpp"
#include "geometry_kernels.hpp"
#include "qmevo/synth_featureSet.h"
#include "qmevo_status.hpp"

namespace {

using qmevo::geometry::Extremes;
using qmevo::geometry::featureCount;
using qmevo::geometry::narrowToFloat;
using qmevo::geometry::positionExtremes;

// Difference of two 32-bit integers in 64 bits, saturated back to 32; an
// exact zero becomes 1.
int32_t extent(int32_t low, int32_t high) {
    const int64_t d = static_cast<int64_t>(high) - static_cast<int64_t>(low);
    if (d == 0) return 1;
    // From -2000000000 to 2000000000 the difference is 4000000000, which is cut to 2147483647.
    if (d > INT32_MAX) return INT32_MAX;
    if (d < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(d);
}

}  // namespace

extern "C" {

// Either output may be null. Those given are reset before the features are scanned, so when no
// feature takes part they stay null rectangles and the status is that of the last reset.
QMEVO_API int32_t qmevo_synth_featureSet_getImageBoundingBoxExact(const qmevo_synth_featureSet* set,
                                                                  int32_t weightedOnly, qstd_rect32* rect,
                                                                  qstd_rectD* rectExact) {
    int32_t status = 0;
    if (rect != nullptr) {
        QMEVO_FORWARD_IF_ERROR(status, qstd_rect32_initNull(rect));
    }
    if (rectExact != nullptr) {
        QMEVO_FORWARD_IF_ERROR(status, qstd_rectD_initNull(rectExact));
    }
    if (rect == nullptr && rectExact == nullptr) return 0;

    const Extremes e = positionExtremes(set->features, featureCount(set), weightedOnly != 0);
    if (!e.any) return status;

    if (rectExact != nullptr) {
        rectExact->x = e.minA;
        rectExact->y = e.minB;
        // No minimum applies here: a single feature gives width and height 0, where the
        // whole-pixel box gives 1.
        rectExact->width = e.maxA - e.minA;
        rectExact->height = e.maxB - e.minB;
    }
    if (rect != nullptr) {
        // Low ends round down and high ends round up, so x from 1.2 to 3.5 gives x 1, right 4 and
        // width 3. Narrowing comes first and can decide the pixel: 2.00000001 becomes 2.0f, whose
        // ceiling is 2, not 3.
        const int32_t x = qxf_iFFloor(narrowToFloat(e.minA));
        const int32_t y = qxf_iFFloor(narrowToFloat(e.minB));
        const int32_t right = qxf_iFCeil(narrowToFloat(e.maxA));
        const int32_t bottom = qxf_iFCeil(narrowToFloat(e.maxB));
        rect->x = x;
        rect->y = y;
        rect->width = extent(x, right);
        rect->height = extent(y, bottom);
    }
    return status;
}

// Passes 0 for weightedOnly, so features count whatever their weight.
QMEVO_API int32_t qmevo_synth_featureSet_getImageBoundingBox(const qmevo_synth_featureSet* set, qstd_rect32* rect) {
    return qmevo_synth_featureSet_getImageBoundingBoxExact(set, 0, rect, nullptr);
}

}  // extern "C"
