// AVX2 paths of the extremes loops. Only these functions use AVX2 (by their
// target attribute); the loader picks them only on processors that have it.
#include "geometry_kernels.hpp"

#if defined(QMEVO_GEOMETRY_HAVE_AVX2)

#include <immintrin.h>

#include "geometry_streams.hpp"

namespace qmevo::geometry::paths {
namespace {

#define QMEVO_AVX2 __attribute__((target("avx2")))

// Records i and i+1 give (x_i, y_i, x_i+1, y_i+1) and, when weighted, a mask
// that is all ones in the lanes of a record that takes part.
struct PairOfRecords {
    __m256d xy;
    __m256d mask;
};

template <bool kWeighted>
QMEVO_AVX2 inline PairOfRecords loadPair(const qmevo_synth_feature* f) {
    const __m256d r0 = _mm256_loadu_pd(&f[0].x);
    const __m256d r1 = _mm256_loadu_pd(&f[1].x);
    PairOfRecords out;
    out.xy = _mm256_permute2f128_pd(r0, r1, 0x20);
    if constexpr (kWeighted) {
        // Upper halves as floats: (angle, weight, magnitude, flag) of each record.
        const __m256 tail = _mm256_castpd_ps(_mm256_permute2f128_pd(r0, r1, 0x31));
        const __m256 takes = _mm256_cmp_ps(tail, _mm256_setzero_ps(), _CMP_NLE_UQ);  // NaN takes part
        out.mask = _mm256_castps_pd(_mm256_permute_ps(takes, 0x55));             // weight lane everywhere
    } else {
        out.mask = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    }
    return out;
}

struct Identity {
    QMEVO_AVX2 __m256d operator()(__m256d xy) const { return xy; }
};

// (x, y) -> (ux*x + uy*y, vx*x + vy*y), products rounded first, as the plain path.
struct Project {
    __m256d xf;  // (ux, vx, ux, vx)
    __m256d yf;  // (uy, vy, uy, vy)
    QMEVO_AVX2 __m256d operator()(__m256d xy) const {
        const __m256d xx = _mm256_unpacklo_pd(xy, xy);
        const __m256d yy = _mm256_unpackhi_pd(xy, xy);
        return _mm256_add_pd(_mm256_mul_pd(xf, xx), _mm256_mul_pd(yf, yy));
    }
};

template <bool kWeighted, typename Map>
QMEVO_AVX2 Extremes extremesAvx2(const qmevo_synth_feature* f, int32_t n, Map map) {
    const __m256d plusInf = _mm256_set1_pd(kPlusInf);
    const __m256d minusInf = _mm256_set1_pd(kMinusInf);
    // lo01 holds streams 0 and 1 (records 4k, 4k+1), lo23 streams 2 and 3.
    __m256d lo01 = plusInf, lo23 = plusInf, hi01 = minusInf, hi23 = minusInf;
    __m256d any = _mm256_setzero_pd();
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const PairOfRecords a = loadPair<kWeighted>(f + i);
        const PairOfRecords b = loadPair<kWeighted>(f + i + 2);
        const __m256d va = map(a.xy);
        const __m256d vb = map(b.xy);
        if constexpr (kWeighted) {
            any = _mm256_or_pd(any, _mm256_or_pd(a.mask, b.mask));
            lo01 = _mm256_min_pd(_mm256_blendv_pd(plusInf, va, a.mask), lo01);
            lo23 = _mm256_min_pd(_mm256_blendv_pd(plusInf, vb, b.mask), lo23);
            hi01 = _mm256_max_pd(_mm256_blendv_pd(minusInf, va, a.mask), hi01);
            hi23 = _mm256_max_pd(_mm256_blendv_pd(minusInf, vb, b.mask), hi23);
        } else {
            lo01 = _mm256_min_pd(va, lo01);
            lo23 = _mm256_min_pd(vb, lo23);
            hi01 = _mm256_max_pd(va, hi01);
            hi23 = _mm256_max_pd(vb, hi23);
        }
    }
    Streams s;
    alignas(32) double t[4];
    auto unpack = [&t](__m256d v, double* s0, double* s1, double* s2, double* s3) QMEVO_AVX2 {
        _mm256_store_pd(t, v);
        *s0 = t[0];
        *s1 = t[1];
        *s2 = t[2];
        *s3 = t[3];
    };
    unpack(lo01, &s.minA[0], &s.minB[0], &s.minA[1], &s.minB[1]);
    unpack(lo23, &s.minA[2], &s.minB[2], &s.minA[3], &s.minB[3]);
    unpack(hi01, &s.maxA[0], &s.maxB[0], &s.maxA[1], &s.maxB[1]);
    unpack(hi23, &s.maxA[2], &s.maxB[2], &s.maxA[3], &s.maxB[3]);
    bool taken = !kWeighted ? n > 0 : _mm256_movemask_pd(any) != 0;

    // The last records, one at a time, into their own streams.
    for (; i < n; ++i) {
        const bool takes = !kWeighted || !(f[i].weight <= 0.0f);
        taken = taken || takes;
        const __m128d xy = _mm_loadu_pd(&f[i].x);
        const __m256d v = map(_mm256_castpd128_pd256(xy));
        alignas(32) double w[4];
        _mm256_store_pd(w, v);
        if (takes) {
            s.add(i & 3, w[0], w[1], w[0], w[1]);
        }
    }
    return s.finish(taken);
}

}  // namespace

bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

QMEVO_AVX2 Extremes positionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly) {
    return weightedOnly ? extremesAvx2<true>(f, n, Identity{}) : extremesAvx2<false>(f, n, Identity{});
}

QMEVO_AVX2 Extremes projectionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly,
                                           const Projection& axes) {
    const Project p{_mm256_setr_pd(axes.ux, axes.vx, axes.ux, axes.vx),
                    _mm256_setr_pd(axes.uy, axes.vy, axes.uy, axes.vy)};
    return weightedOnly ? extremesAvx2<true>(f, n, p) : extremesAvx2<false>(f, n, p);
}

}  // namespace qmevo::geometry::paths

#endif
