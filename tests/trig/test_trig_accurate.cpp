// The two paths of the library's sin, cos and atan2, from the inside: the
// 256-bit fixed-point arithmetic limb by limb, the accurate path's unrounded
// results against exact values committed from mpmath, within the bound the
// source states for them (2^-246) and far enough from a midpoint that the
// bound decides the rounding, and the fast path's double-doubles within
// theirs. The rounded results alone could not show a fault in
// the last limbs: no binary64 argument has a result within 2^-190 of a
// midpoint, so a path that lost them would still round right.
//
// This test compiles the library's source into itself to reach its internal
// functions; it is not linked with qmevo_trig.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qmevo_trig.cpp"

namespace {

using namespace qmevo::trig;

struct TrigExactCase {
    char fn;  // 's', 'c' or 'a'
    uint64_t a;
    uint64_t b;
    uint32_t limbs[kLimbs];
    bool negative;
};

#include "trig_exact_cases.inc"

// The bound on the accurate path's error, in units of its last bit, 2^-256.
constexpr uint32_t kBoundUnits = 1u << 10;

Fixed fixedOf(const uint32_t (&limbs)[kLimbs]) {
    Fixed f{};
    std::memcpy(f.w, limbs, sizeof f.w);
    return f;
}

Fixed small(uint32_t v) {
    Fixed f{};
    f.w[0] = v;
    return f;
}

bool same(const Fixed& a, const Fixed& b) {
    return std::memcmp(a.w, b.w, sizeof a.w) == 0;
}

// a*k exactly for a small k: a second way to the dividends of fxDivSmall.
Fixed timesSmall(const Fixed& a, uint32_t k) {
    Fixed r{};
    uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint64_t t = static_cast<uint64_t>(a.w[i]) * k + carry;
        r.w[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    return r;
}

// Every limb of every operand counts: comparisons decided by each limb alone,
// carries and borrows through all nine, and divisions and products whose last
// limb is non-zero.
TEST(TrigFixedPoint, EveryLimbCounts) {
    const Fixed base = {{0x89abcdefu, 0x01234567u, 0xdeadbeefu, 0x0badf00du, 0x13579bdfu, 0x2468ace0u, 0x7fffffffu,
                         0x80000000u, 0x00000001u}};
    for (int i = 0; i < kLimbs; ++i) {
        Fixed lower = base;
        lower.w[i] -= 1;
        EXPECT_TRUE(fxLess(lower, base)) << "limb " << i;
        EXPECT_FALSE(fxLess(base, lower)) << "limb " << i;
        Fixed unit{};
        unit.w[i] = 1;
        EXPECT_TRUE(same(fxAdd(lower, unit), base)) << "limb " << i;
        EXPECT_TRUE(same(fxSub(base, unit), lower)) << "limb " << i;
        EXPECT_FALSE(fxIsZero(unit)) << "limb " << i;
    }
    EXPECT_FALSE(fxLess(base, base));
    // All ones below the integer part, plus the last bit, carries into it.
    Fixed ones{};
    for (int i = 0; i < kLimbs - 1; ++i) ones.w[i] = 0xffffffffu;
    EXPECT_TRUE(same(fxAdd(ones, small(1)), fxOne()));
    EXPECT_TRUE(same(fxSub(fxOne(), small(1)), ones));
    // Division by small integers is exact to the last limb: (a*k)/k = a, and
    // (a*k + k - 1)/k = a too.
    for (const uint32_t k : {3u, 7u, 30u * 31u, 65521u}) {
        Fixed a = base;
        a.w[kLimbs - 1] = 0;  // a*k keeps its integer part below 2^32
        const Fixed ak = timesSmall(a, k);
        EXPECT_TRUE(same(fxDivSmall(ak, k), a)) << k;
        EXPECT_TRUE(same(fxDivSmall(fxAdd(ak, small(k - 1)), k), a)) << k;
    }
    // Products: by one exactly, and 2^-128 times 2^-128 is the last bit.
    EXPECT_TRUE(same(fxMul(base, fxOne()), base));
    EXPECT_TRUE(same(fxMul(fxOne(), base), base));
    Fixed half{};
    half.w[4] = 1;  // 2^-128
    EXPECT_TRUE(same(fxMul(half, half), small(1)));
}

double fromBits(uint64_t u) {
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The accurate path's unrounded value and sign for one committed case, as
// sinCosImpl and atan2Impl reach it; false where the case is outside that path.
bool accurateValue(const TrigExactCase& c, Fixed* v, bool* negative) {
    if (c.fn != 'a') {
        *v = sinCosFixed(fromBits(c.a), c.fn == 'c', negative);
        return true;
    }
    const double y = fromBits(c.a);
    const double x = fromBits(c.b);
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const bool swap = ay > ax;
    const bool xNeg = x < 0.0;
    *v = atanFixed(swap ? ax : ay, swap ? ay : ax, swap ? 1 : (xNeg ? 2 : 0), swap ? !xNeg : xNeg);
    *negative = y < 0.0;
    return true;
}

// Distance of a from b in units of 2^-256, saturated at 2^32 - 1: one of
// a - b and b - a (modulo 2^288) is small where they are close.
uint32_t distanceUnits(const Fixed& a, const Fixed& b) {
    for (const Fixed& d : {fxSub(a, b), fxSub(b, a)}) {
        bool high = false;
        for (int i = 1; i < kLimbs; ++i) high = high || d.w[i] != 0;
        if (!high) return d.w[0];
    }
    return 0xffffffffu;
}

TEST(TrigAccuratePath, WithinItsBoundAndDecidedByIt) {
    ASSERT_GT(sizeof kExactCases / sizeof kExactCases[0], 500u);
    uint32_t worst = 0;
    const Fixed bound = small(kBoundUnits);
    for (const TrigExactCase& c : kExactCases) {
        Fixed v;
        bool negative = false;
        ASSERT_TRUE(accurateValue(c, &v, &negative));
        const Fixed exact = fixedOf(c.limbs);
        const uint32_t err = distanceUnits(v, exact);
        worst = err > worst ? err : worst;
        EXPECT_LE(err, kBoundUnits) << c.fn << " " << std::hexfloat << fromBits(c.a) << ", " << fromBits(c.b);
        EXPECT_EQ(negative, c.negative) << c.fn << " " << std::hexfloat << fromBits(c.a);
        // Every value within the bound rounds to the same double.
        EXPECT_EQ(fxToDouble(fxSub(v, bound), false), fxToDouble(fxAdd(v, bound), false))
            << c.fn << " " << std::hexfloat << fromBits(c.a) << ", " << fromBits(c.b);
    }
    RecordProperty("worst_error_units", static_cast<int>(worst));
}

// The fast path's double-double for one committed case, as sinCosImpl and
// atan2Impl reach it; false where that path does not apply.
bool fastValue(const TrigExactCase& c, DD* out) {
    if (c.fn != 'a') {
        const double x = fromBits(c.a);
        const double ax = std::fabs(x);
        if (ax < 0x1p-27 || !(ax <= std::numeric_limits<double>::max())) return false;
        Reduction red{0, 0.0, 0.0, false};
        if (ax < 0x1p10) {
            red = reduceShort(x, 0.0);
        } else if (ax < 0x1p17) {
            red = reduceLong(x);
        }
        if (!red.ok) red = reduceFine(x);
        if (!red.ok) return false;
        DD sr{0.0, 0.0};
        DD cr{0.0, 0.0};
        kernel<true, true>(red.k, red.rh, red.rl, &sr, &cr);
        *out = c.fn == 'c' ? cr : sr;
        return true;
    }
    const double y = fromBits(c.a);
    const double x = fromBits(c.b);
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const bool swap = ay > ax;
    const bool xNeg = x < 0.0;
    const int offsetKind = swap ? 1 : (xNeg ? 2 : 0);
    const bool subtract = swap ? !xNeg : xNeg;
    const DD phi = atanKernel(swap ? ax : ay, swap ? ay : ax);
    DD t = phi;
    if (offsetKind != 0) {
        const DD off = offsetKind == 1 ? kHalfPiDD : kPiDD;
        const DD h = fastTwoSum(off.hi, subtract ? -phi.hi : phi.hi);
        t = DD{h.hi, h.lo + (off.lo + (subtract ? -phi.lo : phi.lo))};
    }
    *out = y < 0.0 ? DD{-t.hi, -t.lo} : t;
    return true;
}

// The fast path's double-doubles within their relative bounds (kSinCosEps,
// kAtanEps) of the exact values: what decides whether the fast path's
// rounding is right, which the rounded results show only where a fault
// happens to cross a midpoint.
TEST(TrigFastPath, WithinItsBound) {
    int checked = 0;
    for (const TrigExactCase& c : kExactCases) {
        DD v;
        if (!fastValue(c, &v)) continue;
        ++checked;
        const Fixed exact = fixedOf(c.limbs);
        EXPECT_EQ(std::signbit(v.hi), c.negative) << c.fn << " " << std::hexfloat << fromBits(c.a);
        // |v| = |hi| + lo*sign(hi) in the fixed point, where both parts are exact.
        const Fixed hi = fxFromDouble(v.hi);
        const Fixed lo = fxFromDouble(v.lo);
        const Fixed mag = (std::signbit(v.lo) == std::signbit(v.hi)) ? fxAdd(hi, lo) : fxSub(hi, lo);
        const Fixed err = fxLess(mag, exact) ? fxSub(exact, mag) : fxSub(mag, exact);
        const double eps = c.fn == 'a' ? kAtanEps : kSinCosEps;
        EXPECT_LE(fxToDouble(err, false), eps * fxToDouble(exact, false))
            << c.fn << " " << std::hexfloat << fromBits(c.a) << ", " << fromBits(c.b);
    }
    EXPECT_GT(checked, 700);
}

}  // namespace
