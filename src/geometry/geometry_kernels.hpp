// The loops over the feature records behind the two geometry queries.
//
// Each loop exists as a plain C++ path and, on x86-64, an AVX2 path chosen
// once by the dynamic loader from what the processor supports. Every path
// gives the same bits for the same input:
// - running sums are single chains in array order, and a feature that does
//   not take part adds +0.0, which never changes a sum that starts at +0.0;
// - minima and maxima are kept in four streams (record index mod 4), each
//   starting at +inf / -inf, combined in one fixed order at the end;
// - every end is what a plain loop in array order gives, where the first
//   value sets the end and only a strictly smaller (larger) one replaces it:
//   of equal values, +0.0 and -0.0, the earliest wins.
#ifndef QMEVO_GEOMETRY_KERNELS_HPP
#define QMEVO_GEOMETRY_KERNELS_HPP

#include <cstdint>

#include "qmevo/synth_featureSet.h"

// The AVX2 paths exist where the loader can choose between paths (ifunc).
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define QMEVO_GEOMETRY_HAVE_AVX2 1
#endif

namespace qmevo::geometry {

// Extremes of pairs (a, b): of the positions (x, y) for the bounding box, of
// the projections (p, q) for the principal rectangle.
struct Extremes {
    double minA, minB, maxA, maxB;
    bool any;  // some feature took part
};

struct Sums {
    double sumX, sumY;
    int32_t count;
};

struct Moments {
    double sxx, sxy, syy;
};

// p = ux*x + uy*y and q = vx*x + vy*y, each product rounded, then the sum.
struct Projection {
    double ux, uy, vx, vy;
};

// How far ahead of the record in hand the loops ask for memory: out of cache
// the three passes of the principal rectangle would otherwise wait on it.
inline constexpr int kPrefetchBytes = 2048;

inline void prefetch(const qmevo_synth_feature* f) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(reinterpret_cast<const char*>(f) + kPrefetchBytes);
#else
    (void)f;
#endif
}

// The public header's selection rule, for the loops' flag. The vector paths
// keep their own compares (weight not <= 0, unordered: NaN takes part), which
// the path tests hold to this one.
inline bool takesPart(const qmevo_synth_feature& f, bool weightedOnly) {
    return qmevo_synth_feature_takesPart(&f, weightedOnly ? 1 : 0) != 0;
}

// A negative count, which a set never holds, reads as empty.
inline int32_t featureCount(const qmevo_synth_featureSet* set) {
    return set->numFeatures > 0 ? set->numFeatures : 0;
}

// The dispatched entry points (geometry_dispatch.cpp).
Extremes positionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Extremes projectionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes);

// The sums are chains of dependent additions in array order; one path per
// architecture (SSE2 on x86, plain C++ elsewhere), since their latency sets the pace.
Sums positionSums(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Moments centralMoments(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, double meanX, double meanY);

// The individual paths, for the dispatch and for the tests that hold them to
// a plain reference.
namespace paths {
Extremes positionExtremesPlain(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Extremes projectionExtremesPlain(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes);
#if defined(QMEVO_GEOMETRY_HAVE_AVX2)
Extremes positionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Extremes projectionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes);
#endif
// Whether the loader chose the AVX2 paths: the processor and the operating
// system support AVX2.
bool cpuHasAvx2();
}  // namespace paths

}  // namespace qmevo::geometry

#endif
