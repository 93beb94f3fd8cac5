// The loops over the feature records behind the two geometry queries.
//
// Each loop exists as a plain C++ path and, on x86-64, an AVX2 path chosen
// once by the dynamic loader from what the processor supports. Every path
// gives the same bits for the same input:
// - running sums are single chains in array order, and a feature that does
//   not take part adds +0.0, which never changes a sum that starts at +0.0;
// - minima and maxima are kept in four streams (record index mod 4), each
//   starting at +inf / -inf, combined in one fixed order at the end.
#ifndef QMEVO_GEOMETRY_KERNELS_HPP
#define QMEVO_GEOMETRY_KERNELS_HPP

#include <cstdint>

#include "qmevo/synth_featureSet.h"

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

// A negative count, which a set never holds, reads as empty.
inline int32_t featureCount(const qmevo_synth_featureSet* set) {
    return set->numFeatures > 0 ? set->numFeatures : 0;
}

// The dispatched entry points.
Extremes positionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Extremes projectionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes);
Sums positionSums(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Moments centralMoments(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, double meanX, double meanY);

// The individual paths, for the tests that hold them to a plain reference.
namespace paths {
Extremes positionExtremesPlain(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Extremes projectionExtremesPlain(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes);
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define QMEVO_GEOMETRY_HAVE_AVX2 1
bool cpuHasAvx2();
}  // namespace paths

// Whether the processor and the operating system support AVX2. Safe to run in
// an ifunc resolver, before the library is relocated: no calls, and no
// sanitizer instrumentation, which would need the sanitizer runtime.
#define QMEVO_RESOLVER_SAFE \
    __attribute__((no_sanitize("address", "undefined", "thread"), no_stack_protector, always_inline))
inline QMEVO_RESOLVER_SAFE bool detectAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0U), "c"(0U));
    if (a < 7U) return false;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1U), "c"(0U));
    const bool osxsave = (c & (1U << 27)) != 0;
    const bool avx = (c & (1U << 28)) != 0;
    if (!osxsave || !avx) return false;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0U));
    if ((xcr0Low & 0x6U) != 0x6U) return false;  // the OS saves XMM and YMM state
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7U), "c"(0U));
    return (b & (1U << 5)) != 0;  // AVX2
}

namespace paths {
Extremes positionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly);
Extremes projectionExtremesAvx2(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes);
#endif
}  // namespace paths

}  // namespace qmevo::geometry

#endif
