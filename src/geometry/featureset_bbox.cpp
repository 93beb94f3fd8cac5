// Axis-aligned bounding box of the feature positions, exact and in whole pixels.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "geometry_kernels.hpp"
#include "qmevo/synth_featureSet.h"
#include "qmevo_status.hpp"

namespace {

using qmevo::geometry::Extremes;
using qmevo::geometry::featureCount;
using qmevo::geometry::positionExtremes;

// Round-to-nearest narrowing. A plain cast of a double beyond the float range
// is undefined in C++, so the overflow to FLT_MAX or infinity is spelled out.
float narrow(double v) {
    constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    if (std::isnan(v)) return NAN;
    if (v > static_cast<double>(FLT_MAX)) return v < kOverflow ? FLT_MAX : INFINITY;
    if (v < -static_cast<double>(FLT_MAX)) return v > -kOverflow ? -FLT_MAX : -INFINITY;
    return static_cast<float>(v);
}

// Difference of two 32-bit integers in 64 bits, saturated back to 32; an
// exact zero becomes 1.
int32_t extent(int32_t low, int32_t high) {
    const int64_t d = static_cast<int64_t>(high) - static_cast<int64_t>(low);
    if (d == 0) return 1;
    if (d > INT32_MAX) return INT32_MAX;
    if (d < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(d);
}

}  // namespace

extern "C" {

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
        rectExact->width = e.maxA - e.minA;
        rectExact->height = e.maxB - e.minB;
    }
    if (rect != nullptr) {
        const int32_t x = qxf_iFFloor(narrow(e.minA));
        const int32_t y = qxf_iFFloor(narrow(e.minB));
        const int32_t right = qxf_iFCeil(narrow(e.maxA));
        const int32_t bottom = qxf_iFCeil(narrow(e.maxB));
        rect->x = x;
        rect->y = y;
        rect->width = extent(x, right);
        rect->height = extent(y, bottom);
    }
    return status;
}

QMEVO_API int32_t qmevo_synth_featureSet_getImageBoundingBox(const qmevo_synth_featureSet* set, qstd_rect32* rect) {
    return qmevo_synth_featureSet_getImageBoundingBoxExact(set, 0, rect, nullptr);
}

}  // extern "C"
