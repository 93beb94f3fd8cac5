// Plain paths of the geometry loops, and the sums.
#include "geometry_kernels.hpp"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "geometry_streams.hpp"

namespace qmevo::geometry {
namespace {

// All ones when the feature takes part.
inline uint64_t selectMask(const qmevo_synth_feature& f, bool weightedOnly) {
    return uint64_t{0} - static_cast<uint64_t>(takesPart(f, weightedOnly));
}

#if !defined(__SSE2__)
// v where the mask is set, else +0.0; bitwise, so branch-free and exact.
inline double keep(double v, uint64_t mask) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= mask;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
#endif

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
// the instructions, sets the pace, so one path serves every processor.
// x and y (and the three moments) are independent chains that run side by
// side; with SSE2 (x86-64, and 32-bit x86, which is built for SSE2 math)
// the pairs (x, y) share one register, each lane its own chain in array
// order, and the selection mask never leaves the vector registers. Elsewhere
// (aarch64, s390x, ...) the same sums are written for scalars.
#if defined(__SSE2__)

namespace {

// All ones in both 64-bit lanes when the record takes part: its weight is not
// <= 0, so NaN takes part and 0.0 and -0.0 do not.
inline __m128d takesPartMask(const qmevo_synth_feature& f) {
    const __m128 m = _mm_cmpnle_ss(_mm_load_ss(&f.weight), _mm_setzero_ps());
    const __m128d low = _mm_castps_pd(_mm_unpacklo_ps(m, m));
    return _mm_unpacklo_pd(low, low);
}

template <bool kWeighted>
Sums positionSumsSse2(const qmevo_synth_feature* f, int32_t n) {
    __m128d sum = _mm_setzero_pd();       // (sumX, sumY)
    __m128i count = _mm_setzero_si128();  // lane 0; a mask of all ones is -1
    for (int32_t i = 0; i < n; ++i) {
        prefetch(f + i);
        __m128d xy = _mm_loadu_pd(&f[i].x);
        if constexpr (kWeighted) {
            const __m128d m = takesPartMask(f[i]);
            xy = _mm_and_pd(xy, m);  // +0.0 where the record does not take part
            count = _mm_sub_epi64(count, _mm_castpd_si128(m));
        }
        sum = _mm_add_pd(sum, xy);
    }
    alignas(16) double s[2];
    _mm_store_pd(s, sum);
    // The count never exceeds n, so its low 32 bits hold all of it; this
    // reading exists on 32-bit x86 as well as on x86-64.
    const auto taken = kWeighted ? static_cast<int32_t>(_mm_cvtsi128_si32(count)) : n;
    return Sums{s[0], s[1], taken};
}

template <bool kWeighted>
Moments centralMomentsSse2(const qmevo_synth_feature* f, int32_t n, double meanX, double meanY) {
    const __m128d mean = _mm_setr_pd(meanX, meanY);
    __m128d squares = _mm_setzero_pd();  // (sxx, syy)
    __m128d cross = _mm_setzero_pd();    // sxy in lane 0
    for (int32_t i = 0; i < n; ++i) {
        prefetch(f + i);
        __m128d d = _mm_sub_pd(_mm_loadu_pd(&f[i].x), mean);  // (dx, dy)
        if constexpr (kWeighted) d = _mm_and_pd(d, takesPartMask(f[i]));
        squares = _mm_add_pd(squares, _mm_mul_pd(d, d));
        cross = _mm_add_sd(cross, _mm_mul_sd(d, _mm_unpackhi_pd(d, d)));
    }
    alignas(16) double sq[2];
    _mm_store_pd(sq, squares);
    return Moments{sq[0], _mm_cvtsd_f64(cross), sq[1]};
}

}  // namespace

Sums positionSums(const qmevo_synth_feature* f, int32_t n, bool weightedOnly) {
    return weightedOnly ? positionSumsSse2<true>(f, n) : positionSumsSse2<false>(f, n);
}

Moments centralMoments(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, double meanX, double meanY) {
    return weightedOnly ? centralMomentsSse2<true>(f, n, meanX, meanY) : centralMomentsSse2<false>(f, n, meanX, meanY);
}

#else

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

#endif

}  // namespace qmevo::geometry
