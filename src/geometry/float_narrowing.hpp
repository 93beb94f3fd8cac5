// Narrowing the bounding box's ends to 32-bit floats before they are rounded
// to whole pixels.
#ifndef QMEVO_GEOMETRY_FLOAT_NARROWING_HPP
#define QMEVO_GEOMETRY_FLOAT_NARROWING_HPP

#include <cfloat>
#include <cmath>

namespace qmevo::geometry {

// Round-to-nearest narrowing. A plain cast of a double beyond the float range
// is undefined in C++, so the overflow is spelled out as IEEE rounding gives
// it: below the halfway point between FLT_MAX and 2^128 a value rounds to
// FLT_MAX, from that point on to infinity.
inline float narrowToFloat(double v) {
    constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    if (std::isnan(v)) return NAN;
    if (v > static_cast<double>(FLT_MAX)) return v < kOverflow ? FLT_MAX : INFINITY;
    if (v < -static_cast<double>(FLT_MAX)) return v > -kOverflow ? -FLT_MAX : -INFINITY;
    return static_cast<float>(v);
}

}  // namespace qmevo::geometry

#endif
