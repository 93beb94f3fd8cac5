// Axis-aligned bounding box of the feature positions, exact and in whole pixels.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "geometry_selection.hpp"
#include "qmevo/synth_featureSet.h"

namespace {

using qmevo::geometry::featureCount;
using qmevo::geometry::takesPart;

struct Extremes {
    double minX, minY, maxX, maxY;
};

// Returns false when no feature takes part.
bool findExtremes(const qmevo_synth_featureSet* set, bool weightedOnly, Extremes* out) {
    const int32_t n = featureCount(set);
    const qmevo_synth_feature* f = set->features;
    int32_t i = 0;
    while (i < n && !takesPart(f[i], weightedOnly)) ++i;
    if (i == n) return false;
    Extremes e{f[i].x, f[i].y, f[i].x, f[i].y};
    for (++i; i < n; ++i) {
        if (!takesPart(f[i], weightedOnly)) continue;
        const double x = f[i].x;
        const double y = f[i].y;
        if (x < e.minX) e.minX = x;
        if (x > e.maxX) e.maxX = x;
        if (y < e.minY) e.minY = y;
        if (y > e.maxY) e.maxY = y;
    }
    *out = e;
    return true;
}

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
        status = qstd_rect32_initNull(rect);
        if (status < 0) return status;
    }
    if (rectExact != nullptr) {
        status = qstd_rectD_initNull(rectExact);
        if (status < 0) return status;
    }
    if (rect == nullptr && rectExact == nullptr) return 0;

    Extremes e{};
    if (!findExtremes(set, weightedOnly != 0, &e)) return status;

    if (rectExact != nullptr) {
        rectExact->x = e.minX;
        rectExact->y = e.minY;
        rectExact->width = e.maxX - e.minX;
        rectExact->height = e.maxY - e.minY;
    }
    if (rect != nullptr) {
        const int32_t x = qxf_iFFloor(narrow(e.minX));
        const int32_t y = qxf_iFFloor(narrow(e.minY));
        const int32_t right = qxf_iFCeil(narrow(e.maxX));
        const int32_t bottom = qxf_iFCeil(narrow(e.maxY));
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
