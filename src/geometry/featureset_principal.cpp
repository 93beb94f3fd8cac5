// The rectangle on the principal axes of the feature positions that encloses them.
#include <cmath>
#include <cstdint>

#include "geometry_kernels.hpp"
#include "qmevo/synth_featureSet.h"
#include "qmevo_status.hpp"
#include "qmevo_trig.hpp"

namespace {

using qmevo::geometry::Extremes;
using qmevo::geometry::featureCount;
using qmevo::geometry::Moments;
using qmevo::geometry::Projection;
using qmevo::geometry::Sums;

using qmevo::trig::kHalfPi;

// The angle of the first side. atan2 does not depend on the scale of its
// arguments; the normalised form is kept where the norm is a finite non-zero
// number, and the raw moments are used where it underflows or overflows.
double principalAngle(const Moments& m) {
    if (m.sxy == 0.0 && m.sxx == m.syy) return 0.0;
    const double a = 2.0 * m.sxy;
    const double b = m.sxx - m.syy;
    const double len = std::sqrt(b * b + a * a);
    if (std::isfinite(len) && len != 0.0) {
        const double k = 1.0 / len;
        return 0.5 * qmevo::trig::atan2(k * a, k * b);
    }
    return 0.5 * qmevo::trig::atan2(a, b);
}

}  // namespace

extern "C" QMEVO_API int32_t qmevo_synth_featureSet_getEncloseImagePrincipalRect(const qmevo_synth_featureSet* set,
                                                                                 int32_t weightedOnly,
                                                                                 qmath_shapeAffineRect* rect) {
    const bool weighted = weightedOnly != 0;
    const int32_t n = featureCount(set);
    const qmevo_synth_feature* f = set->features;

    // Every sum is one running sum in array order: the order is part of the result.
    const Sums sums = qmevo::geometry::positionSums(f, n, weighted);
    if (sums.count == 0) return errNoFeatures;

    const double r = 1.0 / static_cast<double>(sums.count);
    const double meanX = r * sums.sumX;
    const double meanY = r * sums.sumY;
    const Moments m = qmevo::geometry::centralMoments(f, n, weighted, meanX, meanY);

    const double angle = principalAngle(m);
    qmath_vect u;
    qmath_vect v;
    int32_t status = 0;
    QMEVO_FORWARD_IF_ERROR(status, qmath_vect_initLengthAngle(&u, 1.0, &angle));
    const double angleV = angle + kHalfPi;
    QMEVO_FORWARD_IF_ERROR(status, qmath_vect_initLengthAngle(&v, 1.0, &angleV));

    const Extremes e = qmevo::geometry::projectionExtremes(f, n, weighted, Projection{u.x, u.y, v.x, v.y});

    const double cp = (e.minA + e.maxA) * 0.5;
    const double cq = (e.minB + e.maxB) * 0.5;
    qmath_vect uc;
    qmath_vect vc;
    qmath_shapeAffineRect_centerArgs args{};
    QMEVO_FORWARD_IF_ERROR(status, qmath_vect_initMultiply(&uc, &u, cp));
    QMEVO_FORWARD_IF_ERROR(status, qmath_vect_initMultiply(&vc, &v, cq));
    QMEVO_FORWARD_IF_ERROR(status, qmath_vect_initAdd(&args.center, &uc, &vc));
    args.xLength = e.maxA - e.minA;
    args.yLength = e.maxB - e.minB;
    args.xRotation = angle;
    args.yRotation = angle;
    return qmath_shapeAffineRect_initCenter(rect, &args);
}
