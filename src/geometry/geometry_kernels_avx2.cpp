// AVX2 paths of the extremes loops. Only these functions use AVX2 (by their
// target attribute); the loader picks them only on processors that have it.
#include "geometry_kernels.hpp"

#if defined(QMEVO_GEOMETRY_HAVE_AVX2)

#include <immintrin.h>

#include "geometry_streams.hpp"

namespace qmevo::geometry::paths {
namespace {

#define QMEVO_AVX2 __attribute__((target("avx2")))

// Weighted positions: one register per stream holds (minA, minB, -maxA,
// -maxB). A maximum is the negated minimum of the negated values, and
// negation is exact, so a single minimum per record keeps both ends with the
// semantics of the plain path. For positions this beats the packed loop
// below, whose masks cost more than the positions' loads save.

// A record's two values in scalar form, as the vector code computes them:
// what the streams need to settle which of two zeros came first.
inline void positionPair(const qmevo_synth_feature& r, double* a, double* b) {
    *a = r.x;
    *b = r.y;
}

struct ProjectionPair {
    Projection t;
    void operator()(const qmevo_synth_feature& r, double* a, double* b) const {
        *a = t.ux * r.x + t.uy * r.y;
        *b = t.vx * r.x + t.vy * r.y;
    }
};

struct Positions {
    // (x, y, -x, -y)
    QMEVO_AVX2 __m256d operator()(const qmevo_synth_feature* r) const {
        const __m256d xy = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(&r->x));
        return _mm256_xor_pd(xy, _mm256_setr_pd(0.0, 0.0, -0.0, -0.0));
    }
};

// All ones when the record takes part: its weight is not <= 0 (NaN takes part).
QMEVO_AVX2 inline __m256d takesPartMask(const qmevo_synth_feature* r) {
    return _mm256_castps_pd(_mm256_cmp_ps(_mm256_broadcast_ss(&r->weight), _mm256_setzero_ps(), _CMP_NLE_UQ));
}

template <bool kWeighted, typename Values>
QMEVO_AVX2 inline void step(const qmevo_synth_feature* r, const Values& values, __m256d plusInf, __m256d* acc,
                            __m256d* any) {
    __m256d c = values(r);
    if constexpr (kWeighted) {
        const __m256d m = takesPartMask(r);
        *any = _mm256_or_pd(*any, m);
        c = _mm256_blendv_pd(plusInf, c, m);
    }
    *acc = _mm256_min_pd(c, *acc);
}

// Every feature takes part: two records per register, (a_i, b_i, a_i+1, b_i+1),
// with separate minimum and maximum registers; stream s of the plain path is
// lane pair s % 2 of register pair s / 2.
struct PackedPositions {
    QMEVO_AVX2 __m256d operator()(const qmevo_synth_feature* r) const {
        // 16-byte loads: each half of a record is 16-byte aligned in a block
        // from the memory service, so no load straddles a cache line.
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&r[0].x)), _mm_loadu_pd(&r[1].x), 1);
    }
};

struct PackedProjections {
    __m256d xf;  // (ux, vx, ux, vx)
    __m256d yf;  // (uy, vy, uy, vy)
    QMEVO_AVX2 __m256d operator()(const qmevo_synth_feature* r) const {
        const __m256d xy = PackedPositions{}(r);
        const __m256d xx = _mm256_unpacklo_pd(xy, xy);
        const __m256d yy = _mm256_unpackhi_pd(xy, xy);
        return _mm256_add_pd(_mm256_mul_pd(xf, xx), _mm256_mul_pd(yf, yy));
    }
};

// Masks of two records in the (a_i, b_i, a_i+1, b_i+1) layout: all ones in
// both lanes of a record that takes part (weight not <= 0, NaN included).
QMEVO_AVX2 inline __m256d takePair(const qmevo_synth_feature* r) {
    const __m256 w =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_broadcast_ss(&r[0].weight)), _mm_broadcast_ss(&r[1].weight), 1);
    return _mm256_castps_pd(_mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_NLE_UQ));
}

// Two records per register, (a_i, b_i, a_i+1, b_i+1), with separate minimum
// and maximum registers; stream s of the plain path is lane pair s % 2 of
// register pair s / 2. A record that does not take part is +inf to the
// minimum and -inf to the maximum.
template <bool kWeighted, typename Values, typename Pair>
QMEVO_AVX2 Extremes extremesPackedAvx2(const qmevo_synth_feature* f, int32_t n, const Values& values, Pair pair) {
    const __m256d plusInf = _mm256_set1_pd(kPlusInf);
    const __m256d minusInf = _mm256_set1_pd(kMinusInf);
    __m256d lo01 = plusInf, lo23 = plusInf;
    __m256d hi01 = minusInf, hi23 = minusInf;
    __m256d any = _mm256_setzero_pd();
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        const __m256d a = values(f + i);
        const __m256d b = values(f + i + 2);
        if constexpr (kWeighted) {
            const __m256d ma = takePair(f + i);
            const __m256d mb = takePair(f + i + 2);
            any = _mm256_or_pd(any, _mm256_or_pd(ma, mb));
            lo01 = _mm256_min_pd(_mm256_blendv_pd(plusInf, a, ma), lo01);
            lo23 = _mm256_min_pd(_mm256_blendv_pd(plusInf, b, mb), lo23);
            hi01 = _mm256_max_pd(_mm256_blendv_pd(minusInf, a, ma), hi01);
            hi23 = _mm256_max_pd(_mm256_blendv_pd(minusInf, b, mb), hi23);
        } else {
            lo01 = _mm256_min_pd(a, lo01);
            lo23 = _mm256_min_pd(b, lo23);
            hi01 = _mm256_max_pd(a, hi01);
            hi23 = _mm256_max_pd(b, hi23);
        }
    }
    Streams out;
    alignas(32) double t[4][4];
    _mm256_store_pd(t[0], lo01);
    _mm256_store_pd(t[1], lo23);
    _mm256_store_pd(t[2], hi01);
    _mm256_store_pd(t[3], hi23);
    for (int s = 0; s < 4; ++s) {
        const int reg = s / 2;
        const int lane = (s % 2) * 2;
        out.minA[s] = t[reg][lane];
        out.minB[s] = t[reg][lane + 1];
        out.maxA[s] = t[2 + reg][lane];
        out.maxB[s] = t[2 + reg][lane + 1];
    }
    // The last records, into their own streams. Each is copied twice into a
    // local pair, so the two-record load never reads past the end of the block.
    bool anyLast = false;
    for (; i < n; ++i) {
        if (kWeighted && !geometry::takesPart(f[i], true)) continue;
        anyLast = true;
        const qmevo_synth_feature twice[2] = {f[i], f[i]};
        alignas(32) double v[4];
        _mm256_store_pd(v, values(twice));
        out.add(i & 3, v[0], v[1], v[0], v[1]);
    }
    return out.finish(kWeighted ? anyLast || _mm256_movemask_pd(any) != 0 : n > 0, f, n, kWeighted, pair);
}

template <bool kWeighted, typename Values, typename Pair>
QMEVO_AVX2 Extremes extremesAvx2(const qmevo_synth_feature* f, int32_t n, const Values& values, Pair pair) {
    const __m256d plusInf = _mm256_set1_pd(kPlusInf);
    __m256d acc[4] = {plusInf, plusInf, plusInf, plusInf};
    __m256d any = _mm256_setzero_pd();
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        // This loop does more per record than the one above; out of cache it
        // keeps up with memory only when asked ahead. The loop above is faster
        // without the hint.
        prefetch(f + i);
        prefetch(f + i + 2);
        step<kWeighted>(f + i, values, plusInf, &acc[0], &any);
        step<kWeighted>(f + i + 1, values, plusInf, &acc[1], &any);
        step<kWeighted>(f + i + 2, values, plusInf, &acc[2], &any);
        step<kWeighted>(f + i + 3, values, plusInf, &acc[3], &any);
    }
    for (int s = 0; i < n; ++i, ++s) step<kWeighted>(f + i, values, plusInf, &acc[s], &any);

    Streams out;
    for (int s = 0; s < 4; ++s) {
        alignas(32) double t[4];
        _mm256_store_pd(t, acc[s]);
        out.minA[s] = t[0];
        out.minB[s] = t[1];
        out.maxA[s] = -t[2];
        out.maxB[s] = -t[3];
    }
    return out.finish(kWeighted ? _mm256_movemask_pd(any) != 0 : n > 0, f, n, kWeighted, pair);
}

}  // namespace

QMEVO_AVX2 Extremes positionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly) {
    return weightedOnly ? extremesAvx2<true>(f, n, Positions{}, positionPair)
                        : extremesPackedAvx2<false>(f, n, PackedPositions{}, positionPair);
}

QMEVO_AVX2 Extremes projectionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly,
                                           const Projection& axes) {
    const __m256d xf = _mm256_setr_pd(axes.ux, axes.vx, axes.ux, axes.vx);
    const __m256d yf = _mm256_setr_pd(axes.uy, axes.vy, axes.uy, axes.vy);
    return weightedOnly ? extremesPackedAvx2<true>(f, n, PackedProjections{xf, yf}, ProjectionPair{axes})
                        : extremesPackedAvx2<false>(f, n, PackedProjections{xf, yf}, ProjectionPair{axes});
}

}  // namespace qmevo::geometry::paths

#endif
