// Plain paths of the geometry loops, and the sums.
#include "geometry_kernels.hpp"

#include <cstring>
#include <limits>

#include "geometry_streams.hpp"

namespace qmevo::geometry {
namespace {

// All ones when the feature takes part.
inline uint64_t selectMask(const qmevo_synth_feature& f, bool weightedOnly) {
    return uint64_t{0} - static_cast<uint64_t>(takesPart(f, weightedOnly));
}

// v where the mask is set, else +0.0; bitwise, so branch-free and exact.
inline double keep(double v, uint64_t mask) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= mask;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// v where the mask is set, else `otherwise`.
inline double pick(double v, double otherwise, uint64_t mask) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, &v, sizeof a);
    std::memcpy(&b, &otherwise, sizeof b);
    a = (a & mask) | (b & ~mask);
    std::memcpy(&v, &a, sizeof v);
    return v;
}

template <typename Pair>
Extremes extremesPlain(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, Pair pair) {
    Streams s;
    uint64_t any = 0;
    for (int32_t i = 0; i < n; ++i) {
        prefetch(f + i);
        const uint64_t m = selectMask(f[i], weightedOnly);
        any |= m;
        double a;
        double b;
        pair(f[i], &a, &b);
        s.add(i & 3, pick(a, kPlusInf, m), pick(b, kPlusInf, m), pick(a, kMinusInf, m), pick(b, kMinusInf, m));
    }
    return s.finish(any != 0, f, n, weightedOnly, pair);
}

}  // namespace

namespace paths {

Extremes positionExtremesPlain(const qmevo_synth_feature* f, int32_t n, bool weightedOnly) {
    return extremesPlain(f, n, weightedOnly, [](const qmevo_synth_feature& r, double* a, double* b) {
        *a = r.x;
        *b = r.y;
    });
}

Extremes projectionExtremesPlain(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes) {
    const Projection t = axes;
    return extremesPlain(f, n, weightedOnly, [t](const qmevo_synth_feature& r, double* a, double* b) {
        *a = t.ux * r.x + t.uy * r.y;
        *b = t.vx * r.x + t.vy * r.y;
    });
}

}  // namespace paths

// The sums are chains of dependent additions: their latency, not the width of
// the instructions, sets the pace, so one plain path serves every processor.
// x and y (and the three moments) are independent chains that run side by side.
Sums positionSums(const qmevo_synth_feature* f, int32_t n, bool weightedOnly) {
    double sumX = 0.0;
    double sumY = 0.0;
    uint64_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        prefetch(f + i);
        const uint64_t m = selectMask(f[i], weightedOnly);
        sumX += keep(f[i].x, m);
        sumY += keep(f[i].y, m);
        count += m & 1U;
    }
    return Sums{sumX, sumY, static_cast<int32_t>(count)};
}

Moments centralMoments(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, double meanX, double meanY) {
    Moments s{0.0, 0.0, 0.0};
    for (int32_t i = 0; i < n; ++i) {
        prefetch(f + i);
        const uint64_t m = selectMask(f[i], weightedOnly);
        const double dx = keep(f[i].x - meanX, m);
        const double dy = keep(f[i].y - meanY, m);
        s.sxx += dx * dx;
        s.sxy += dx * dy;
        s.syy += dy * dy;
    }
    return s;
}

}  // namespace qmevo::geometry
