// Which path of the extremes loops runs: chosen once by the dynamic loader
// (ifunc) from what the processor and the operating system support, so the
// library keeps no state of its own.
#include "geometry_kernels.hpp"

namespace qmevo::geometry {

#if defined(QMEVO_GEOMETRY_HAVE_AVX2)

namespace {

// Resolvers run before the library is relocated: no calls, and no sanitizer
// or coverage instrumentation, whose runtime calls would go through GOT
// entries not yet filled in.
#if defined(__clang__)
#define QMEVO_RESOLVER_SAFE \
    __attribute__((no_sanitize("address", "undefined", "thread", "coverage"), no_stack_protector))
#else
#define QMEVO_RESOLVER_SAFE __attribute__((no_sanitize("address", "undefined", "thread"), no_stack_protector))
#endif

inline QMEVO_RESOLVER_SAFE __attribute__((always_inline)) bool detectAvx2() {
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

using PositionFn = Extremes (*)(const qmevo_synth_feature*, int32_t, bool);
using ProjectionFn = Extremes (*)(const qmevo_synth_feature*, int32_t, bool, const Projection&);

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) QMEVO_RESOLVER_SAFE PositionFn qmevo_geometry_resolvePositionExtremes() {
    return detectAvx2() ? &paths::positionExtremesAvx2 : &paths::positionExtremesPlain;
}
__attribute__((visibility("hidden"))) QMEVO_RESOLVER_SAFE ProjectionFn qmevo_geometry_resolveProjectionExtremes() {
    return detectAvx2() ? &paths::projectionExtremesAvx2 : &paths::projectionExtremesPlain;
}
}

Extremes positionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly)
    __attribute__((ifunc("qmevo_geometry_resolvePositionExtremes")));
Extremes projectionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes)
    __attribute__((ifunc("qmevo_geometry_resolveProjectionExtremes")));

bool paths::cpuHasAvx2() {
    return detectAvx2();
}

#else

Extremes positionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly) {
    return paths::positionExtremesPlain(f, n, weightedOnly);
}
Extremes projectionExtremes(const qmevo_synth_feature* f, int32_t n, bool weightedOnly, const Projection& axes) {
    return paths::projectionExtremesPlain(f, n, weightedOnly, axes);
}

bool paths::cpuHasAvx2() {
    return false;
}

#endif

}  // namespace qmevo::geometry
