// Reads binary64 arguments from standard input and writes, for each, what one
// stage of qmevo::trig computes before it rounds: the measuring half of
// bench/trig_kernel_error.py, which compares these with mpmath against the
// error bounds that the source states.
//
//   trig-kernel-dump sin|cos|atan2 < arguments > double-doubles
//   trig-kernel-dump fixed_sin|fixed_cos|fixed_atan2 < arguments > fixed-point values
//
// The first form writes hi, lo and 1 for the fast path's double-double, or
// three zeros where that path does not apply (a reduction it cannot vouch
// for, arguments below 2^-27, or atan2 outside its common range). The second
// writes the accurate path's 256-bit magnitude as nine 32-bit limbs, least
// significant first, and its sign as a tenth (0 or 1); atan2 outside the
// common range gives ten zeros. atan2 reads its arguments in pairs y, x.
//
// It compiles the library's source into itself to reach those stages; the
// library itself has no hook for them.
#include <cstdio>
#include <cstring>
#include <vector>

#include "qmevo_trig.cpp"

namespace {

using namespace qmevo::trig;

// The operands of the common atan2 path, as atan2Impl forms them.
struct AtanArgs {
    double n, d;
    int offsetKind;
    bool subtract;
    bool ok;
};

AtanArgs atanArgs(double y, double x) {
    const int ex = static_cast<int>((bitsOf(x) >> 52) & 0x7ff);
    const int ey = static_cast<int>((bitsOf(y) >> 52) & 0x7ff);
    const int gap = ex - ey;
    if (static_cast<unsigned>(ex - (1023 - 300)) > 600u || static_cast<unsigned>(ey - (1023 - 300)) > 600u ||
        static_cast<unsigned>(gap + 60) > 120u) {
        return AtanArgs{0, 0, 0, false, false};
    }
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const bool swap = ay > ax;
    const bool xNeg = x < 0.0;
    return AtanArgs{swap ? ax : ay, swap ? ay : ax, swap ? 1 : (xNeg ? 2 : 0), swap ? !xNeg : xNeg, true};
}

// The fast path's double-double for sin or cos, as sinCosImpl and finish reach it.
bool sinCosDD(double x, bool wantCos, DD* out) {
    const double ax = std::fabs(x);
    if (ax < 0x1p-27 || !(ax <= std::numeric_limits<double>::max())) return false;
    Reduction red{0, 0.0, 0.0, false};
    if (ax < 0x1p10) {
        red = reduceShort(x, 0.0);
    } else if (ax < 0x1p17) {
        red = reduceLong(x);
    }
    if (!red.ok) {
        red = reduceFine(x);
        if (!red.ok) return false;
    }
    DD sr{0.0, 0.0};
    DD cr{0.0, 0.0};
    kernel<true, true>(red.k, red.rh, red.rl, &sr, &cr);
    *out = wantCos ? cr : sr;
    return true;
}

bool atanDD(double y, double x, DD* out) {
    const AtanArgs a = atanArgs(y, x);
    if (!a.ok) return false;
    const DD phi = atanKernel(a.n, a.d);
    DD t = phi;
    if (a.offsetKind != 0) {
        const DD off = a.offsetKind == 1 ? kHalfPiDD : kPiDD;
        const DD h = fastTwoSum(off.hi, a.subtract ? -phi.hi : phi.hi);
        t = DD{h.hi, h.lo + (off.lo + (a.subtract ? -phi.lo : phi.lo))};
    }
    *out = y < 0.0 ? DD{-t.hi, -t.lo} : t;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trig-kernel-dump [fixed_]sin|cos|atan2 < arguments > values\n");
        return 2;
    }
    const char* name = argv[1];
    const bool fixed = std::strncmp(name, "fixed_", 6) == 0;
    const char* fn = fixed ? name + 6 : name;
    const bool isAtan = std::strcmp(fn, "atan2") == 0;
    const bool isCos = std::strcmp(fn, "cos") == 0;
    if (!isAtan && !isCos && std::strcmp(fn, "sin") != 0) {
        std::fprintf(stderr, "trig-kernel-dump: unknown function %s\n", name);
        return 2;
    }
    const std::size_t arity = isAtan ? 2 : 1;
    double a[2];
    while (std::fread(a, sizeof(double), arity, stdin) == arity) {
        if (fixed) {
            uint32_t out[kLimbs + 1] = {};
            if (isAtan) {
                const AtanArgs t = atanArgs(a[0], a[1]);
                if (t.ok) {
                    const Fixed v = atanFixed(t.n, t.d, t.offsetKind, t.subtract);
                    std::memcpy(out, v.w, sizeof v.w);
                    out[kLimbs] = a[0] < 0.0 ? 1u : 0u;
                }
            } else if (std::fabs(a[0]) >= 0x1p-30 && std::fabs(a[0]) <= std::numeric_limits<double>::max()) {
                bool negate = false;
                const Fixed v = sinCosFixed(a[0], isCos, &negate);
                std::memcpy(out, v.w, sizeof v.w);
                out[kLimbs] = negate ? 1u : 0u;
            }
            if (std::fwrite(out, sizeof out, 1, stdout) != 1) return 1;
        } else {
            DD v{0.0, 0.0};
            const bool ok = isAtan ? atanDD(a[0], a[1], &v) : sinCosDD(a[0], isCos, &v);
            const double out[3] = {ok ? v.hi : 0.0, ok ? v.lo : 0.0, ok ? 1.0 : 0.0};
            if (std::fwrite(out, sizeof out, 1, stdout) != 1) return 1;
        }
    }
    return 0;
}
