// Rectangles, vectors, the affine rectangle, and saturating floor/ceiling.
#include <cmath>
#include <cstdint>

#include "qmevo_trig.hpp"
#include "qplatform_core.hpp"

namespace qplatform::core {

// Builds small geometry values in storage the caller owns and turns floats into 32-bit integers.
// The functions that return a status check their arguments first and write nothing when they
// refuse them. An affine rectangle is filled by qmath_shapeAffineRect_initCenter, and the getters
// and qmath_shapeAffineRect_getCorners then read it. The two rounding functions have no status to
// return, so saturate gives NaN and out-of-range input fixed results.
int32_t qstd_rect32_initNull(qstd_rect32* rect) {
    if (rect == nullptr) return qsys_errBadArgument;
    *rect = qstd_rect32{0, 0, 0, 0};
    return 0;
}

int32_t qstd_rectD_initNull(qstd_rectD* rect) {
    if (rect == nullptr) return qsys_errBadArgument;
    *rect = qstd_rectD{0.0, 0.0, 0.0, 0.0};
    return 0;
}

int32_t qmath_vect_initLengthAngle(qmath_vect* out, double length, const double* angle) {
    if (out == nullptr || angle == nullptr) return qsys_errBadArgument;
    double s;
    double c;
    // The angle is read before out is written, so it may point at a field of out. A negative
    // length turns the vector the opposite way.
    qmevo::trig::sincos(*angle, &s, &c);
    out->x = length * c;
    out->y = length * s;
    return 0;
}

int32_t qmath_vect_initMultiply(qmath_vect* out, const qmath_vect* vector, double factor) {
    if (out == nullptr || vector == nullptr) return qsys_errBadArgument;
    const qmath_vect v = *vector;
    out->x = v.x * factor;
    out->y = v.y * factor;
    return 0;
}

int32_t qmath_vect_initAdd(qmath_vect* out, const qmath_vect* first, const qmath_vect* second) {
    if (out == nullptr || first == nullptr || second == nullptr) return qsys_errBadArgument;
    // Both inputs are copied before the first write, so out may be either of them.
    const qmath_vect a = *first;
    const qmath_vect b = *second;
    out->x = a.x + b.x;
    out->y = a.y + b.y;
    return 0;
}

// A length of 0 is accepted and gives a degenerate rectangle. The centre and the two rotations are
// stored as given, without a check.
int32_t qmath_shapeAffineRect_initCenter(qmath_shapeAffineRect* rect, const qmath_shapeAffineRect_centerArgs* args) {
    if (rect == nullptr || args == nullptr) return qsys_errBadArgument;
    // A side that is negative or NaN is no rectangle.
    if (!(args->xLength >= 0.0) || !(args->yLength >= 0.0)) return qsys_errBadArgument;
    const qmath_shapeAffineRect_centerArgs a = *args;
    rect->center_ = a.center;
    rect->xLength_ = a.xLength;
    rect->yLength_ = a.yLength;
    rect->xRotation_ = a.xRotation;
    rect->yRotation_ = a.yRotation;
    return 0;
}

// Like the four getters below, this reads a null rectangle as zero, which a caller cannot tell
// from a stored zero.
qmath_vect qmath_shapeAffineRect_getCenter(const qmath_shapeAffineRect* rect) {
    return rect == nullptr ? qmath_vect{0.0, 0.0} : rect->center_;
}
double qmath_shapeAffineRect_getXLength(const qmath_shapeAffineRect* rect) {
    return rect == nullptr ? 0.0 : rect->xLength_;
}
double qmath_shapeAffineRect_getYLength(const qmath_shapeAffineRect* rect) {
    return rect == nullptr ? 0.0 : rect->yLength_;
}
double qmath_shapeAffineRect_getXRotation(const qmath_shapeAffineRect* rect) {
    return rect == nullptr ? 0.0 : rect->xRotation_;
}
double qmath_shapeAffineRect_getYRotation(const qmath_shapeAffineRect* rect) {
    return rect == nullptr ? 0.0 : rect->yRotation_;
}

// The array must have room for four vectors. The two sides turn independently, so unequal
// rotations give a parallelogram and equal ones a true rectangle.
int32_t qmath_shapeAffineRect_getCorners(const qmath_shapeAffineRect* rect, qmath_vect* corners) {
    if (rect == nullptr || corners == nullptr) return qsys_errBadArgument;
    const double hx = rect->xLength_ * 0.5;
    const double hy = rect->yLength_ * 0.5;
    // Half sides: ex along (cos, sin) of xRotation, ey along (-sin, cos) of yRotation.
    double sx;
    double cx;
    double sy;
    double cy;
    qmevo::trig::sincos(rect->xRotation_, &sx, &cx);
    qmevo::trig::sincos(rect->yRotation_, &sy, &cy);
    const qmath_vect ex{hx * cx, hx * sx};
    const qmath_vect ey{-(hy * sy), hy * cy};
    const qmath_vect c = rect->center_;
    // Neighbouring corners differ in the sign of one half side, so the order walks round the
    // outline. Centre (10, 20), lengths 4 and 2 and no rotation give (8, 19), (12, 19), (12, 21),
    // (8, 21).
    corners[0] = qmath_vect{c.x - ex.x - ey.x, c.y - ex.y - ey.y};
    corners[1] = qmath_vect{c.x + ex.x - ey.x, c.y + ex.y - ey.y};
    corners[2] = qmath_vect{c.x + ex.x + ey.x, c.y + ex.y + ey.y};
    corners[3] = qmath_vect{c.x - ex.x + ey.x, c.y - ex.y + ey.y};
    return 0;
}

namespace {
// 2^31 as a float, exactly; the range test happens in float before any
// integer conversion, so no out-of-range conversion can occur.
constexpr float kTwo31 = 2147483648.0f;

int32_t saturate(float integral) {
    if (std::isnan(integral)) return 0;
    if (integral >= kTwo31) return INT32_MAX;
    // Exactly -2^31 is not caught here, because it fits and converts to INT32_MIN itself.
    if (integral < -kTwo31) return INT32_MIN;
    return static_cast<int32_t>(integral);
}
}  // namespace

// For example -1.5 gives -2, and 3e9 gives INT32_MAX.
int32_t qxf_iFFloor(float value) {
    return saturate(std::floor(value));
}

int32_t qxf_iFCeil(float value) {
    return saturate(std::ceil(value));
}

}  // namespace qplatform::core
