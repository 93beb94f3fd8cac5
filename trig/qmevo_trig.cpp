// Correctly rounded sin, cos and atan2 in binary64.
//
// Each function first computes its result as an unevaluated sum of two
// doubles (a "double-double") with a relative error bound, and returns its
// rounding when every value within that bound rounds to the same double. For
// sin and cos the bound comes from the terms listed beside kSinCosEps, which
// add up to below 2^-68.5: 2^-66 keeps a factor of five over them (the
// largest error measured against mpmath, bench/trig_kernel_error.py, is
// 2^-70.1). atan2's bound of 2^-67 is a factor of ten over its largest
// measured error (2^-70.4); its terms are not written out. When the rounding
// is not decided (one argument in about 3,600 for sin and cos, 11,000 for
// atan2), the result is computed again in 256-bit fixed point, to within
// 2^-246 (the terms are beside fxSinCos and atanFixed), far finer than the
// 120 or so bits that the hardest known sine and cosine arguments need, and
// rounded from there.
//
// Nothing here may be contracted into fused multiply-adds or evaluated in a
// wider format, and nothing may be reassociated: Dekker's products and the
// error-free sums rely on every rounding the source writes. The pragmas below
// turn contraction off for this file whatever the flags (g++ contracts by
// default for C++, clang within an expression, and -mfma or aarch64 then make
// fused multiply-adds of them); the checks below refuse -ffast-math and x87
// arithmetic. The pragmas come before the first include so that the inline
// functions of the headers are compiled under them too.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif
#if defined(__FAST_MATH__) || defined(_M_FP_FAST)
#error "qmevo_trig must not be compiled with -ffast-math (or /fp:fast): it needs IEEE-754 arithmetic as written"
#endif

#include "qmevo_trig.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "qmevo_trig needs binary64 arithmetic without excess precision (on 32-bit x86: -msse2 -mfpmath=sse)"
#endif
static_assert(std::numeric_limits<double>::is_iec559 && DBL_MANT_DIG == 53, "binary64 doubles");

#if defined(__GNUC__) || defined(__clang__)
#define QMEVO_TRIG_RARE __attribute__((noinline, cold))
#else
#define QMEVO_TRIG_RARE
#endif

namespace qmevo::trig {
namespace {

struct DD {
    double hi;
    double lo;
};

// 256-bit fixed point with a 32-bit integer part: w[8] is the integer part,
// w[0] the least significant 32 bits of the fraction.
constexpr int kLimbs = 9;
struct Fixed {
    uint32_t w[kLimbs];
};

#include "qmevo_trig_tables.inc"

// ---------------------------------------------------------------------------
// Error-free transformations.

inline DD twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return DD{s, (a - (s - bb)) + (b - bb)};
}

// |a| >= |b| (or a == 0).
inline DD fastTwoSum(double a, double b) {
    const double s = a + b;
    return DD{s, b - (s - a)};
}

// Veltkamp's split: hi holds the top 26 bits, lo the rest; |a| < 2^995.
inline DD split(double a) {
    const double c = 134217729.0 * a;
    const double hi = c - (c - a);
    return DD{hi, a - hi};
}

// Dekker's exact product, a*b = hi + lo, for products without overflow or underflow.
inline DD twoProd(double a, double b) {
    const double p = a * b;
    const DD as = split(a);
    const DD bs = split(b);
    const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
    return DD{p, err};
}

inline uint64_t bitsOf(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline double fromBits(uint64_t u) {
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The rounding of h + l when every value within eps*|h| of it rounds to the
// same double. Every caller has |l| <= 2^-18 |h|, so the roundings of
// l + bound and l - bound, below 2^-71 |h|, stay inside the margin that eps
// carries over the error bound; h + (l - bound) and h + (l + bound) then
// enclose the exact value, and rounding is monotonic.
inline bool roundsTo(double h, double l, double eps, double* out) {
    const double bound = eps * std::fabs(h);
    const double up = h + (l + bound);
    const double down = h + (l - bound);
    if (up != down) return false;
    *out = up;
    return true;
}

// ---------------------------------------------------------------------------
// Fixed point.

Fixed fxOne() {
    Fixed f{};
    f.w[kLimbs - 1] = 1;
    return f;
}

bool fxIsZero(const Fixed& a) {
    for (uint32_t w : a.w) {
        if (w != 0) return false;
    }
    return true;
}

bool fxLess(const Fixed& a, const Fixed& b) {
    for (int i = kLimbs - 1; i >= 0; --i) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    }
    return false;
}

Fixed fxAdd(const Fixed& a, const Fixed& b) {
    Fixed r{};
    uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint64_t t = static_cast<uint64_t>(a.w[i]) + b.w[i] + carry;
        r.w[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    return r;
}

// a - b for a >= b.
Fixed fxSub(const Fixed& a, const Fixed& b) {
    Fixed r{};
    uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint64_t t = static_cast<uint64_t>(a.w[i]) - b.w[i] - borrow;
        r.w[i] = static_cast<uint32_t>(t);
        borrow = (t >> 32) != 0 ? 1 : 0;
    }
    return r;
}

// a*b to within 2^-252; the product's integer part stays below 2^32. The
// partial products that fall wholly below 2^-256*2^-32 are left out: with
// their carries they weigh less than 2^-253. A zero limb of a adds nothing
// and leaves no carry, so its row is skipped: the series' terms shrink, and
// their leading limbs become zero.
Fixed fxMul(const Fixed& a, const Fixed& b) {
    uint32_t p[2 * kLimbs] = {};
    for (int i = 0; i < kLimbs; ++i) {
        if (a.w[i] == 0) continue;
        uint64_t carry = 0;
        for (int j = i < kLimbs - 2 ? kLimbs - 2 - i : 0; j < kLimbs; ++j) {
            const uint64_t t = static_cast<uint64_t>(a.w[i]) * b.w[j] + p[i + j] + carry;
            p[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        p[i + kLimbs] = static_cast<uint32_t>(carry);
    }
    Fixed r{};
    for (int i = 0; i < kLimbs; ++i) r.w[i] = p[i + kLimbs - 1];
    return r;
}

// a/d truncated; the leading zero limbs of a, which give zero quotient limbs
// and no remainder, cost no division.
Fixed fxDivSmall(const Fixed& a, uint32_t d) {
    Fixed r{};
    uint64_t rem = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
        const uint64_t cur = (rem << 32) | a.w[i];
        if (cur == 0) continue;
        r.w[i] = static_cast<uint32_t>(cur / d);
        rem = cur % d;
    }
    return r;
}

// An integer significand and the power of two of its last bit, for a finite v > 0.
void decompose(double v, uint64_t* m, int* e) {
    const uint64_t u = bitsOf(v);
    const int biased = static_cast<int>((u >> 52) & 0x7ff);
    const uint64_t frac = u & ((uint64_t{1} << 52) - 1);
    if (biased == 0) {
        *m = frac;
        *e = -1074;
    } else {
        *m = frac | (uint64_t{1} << 52);
        *e = biased - 1075;
    }
}

// |v| for 0 <= |v| < 2^32, truncated to the fixed point's 256 fraction bits.
Fixed fxFromDouble(double v) {
    Fixed r{};
    if (v == 0.0) return r;
    uint64_t m;
    int e;
    decompose(std::fabs(v), &m, &e);
    int pos = e + 256;  // the position of m's last bit above the fixed point's last bit
    if (pos < 0) {
        if (pos <= -64) return r;
        m >>= -pos;
        pos = 0;
    }
    const int idx = pos / 32;
    const int off = pos % 32;
    const uint64_t part0 = (m & 0xffffffffu) << off;
    const uint64_t part1 = (m >> 32) << off;
    const uint32_t limbs[3] = {static_cast<uint32_t>(part0),
                               static_cast<uint32_t>(part0 >> 32) | static_cast<uint32_t>(part1),
                               static_cast<uint32_t>(part1 >> 32)};
    for (int k = 0; k < 3; ++k) {
        if (idx + k < kLimbs) r.w[idx + k] = limbs[k];
    }
    return r;
}

inline uint32_t limbAt(const Fixed& a, int i) {
    return (i >= 0 && i < kLimbs) ? a.w[i] : 0u;
}

// The 64 bits of a from bit index lo up (bit 0 is the last fraction bit;
// bits below it are zero); lo > -64.
uint64_t bitsFrom(const Fixed& a, int lo) {
    if (lo < 0) return bitsFrom(a, 0) << (-lo);
    const int idx = lo / 32;
    const int off = lo % 32;
    const uint64_t low = limbAt(a, idx) | (static_cast<uint64_t>(limbAt(a, idx + 1)) << 32);
    const uint64_t high = limbAt(a, idx + 2);
    return off == 0 ? low : (low >> off) | (high << (64 - off));
}

// Whether any bit of a below index pos is set.
bool anyBelow(const Fixed& a, int pos) {
    if (pos <= 0) return false;
    const int idx = pos / 32;
    const int off = pos % 32;
    for (int i = 0; i < idx && i < kLimbs; ++i) {
        if (a.w[i] != 0) return true;
    }
    return off != 0 && idx < kLimbs && (a.w[idx] & ((1u << off) - 1u)) != 0;
}

int leadingBit(uint32_t v) {
    int pos = 0;
    for (int step = 16; step > 0; step /= 2) {
        if ((v >> (pos + step)) != 0) pos += step;
    }
    return pos;
}

// The value rounded to nearest (ties to even) or, with truncate, towards
// zero, to a double; the value is 0 or at least 2^-256 and below 2^32, so the
// result and the power of two that scales it are normal.
double fxToDouble(const Fixed& a, bool truncate) {
    int top = kLimbs - 1;
    while (top >= 0 && a.w[top] == 0) --top;
    if (top < 0) return 0.0;
    const int leadPos = top * 32 + leadingBit(a.w[top]);  // bit index of the leading one
    const uint64_t window = bitsFrom(a, leadPos - 63);
    uint64_t mant = window >> 11;
    if (!truncate) {
        const bool half = ((window >> 10) & 1u) != 0;
        const bool rest = (window & 0x3ffu) != 0 || anyBelow(a, leadPos - 63);
        if (half && (rest || (mant & 1u) != 0)) ++mant;
    }
    const int e = leadPos - 52 - 256;
    return static_cast<double>(mant) * fromBits(static_cast<uint64_t>(e + 1023) << 52);
}

// sin r and cos r for 0 <= r <= 1, by their Taylor series: each partial sum
// lies between 0 and 1, and the terms fall below 2^-256 after about thirty.
// With r within 2^-251 of its value (reduceExact), r^2 is within 2^-250; each
// term t_n = t_(n-2)*r^2/(n(n-1)) adds one product and one quotient
// truncation (2^-252 and 2^-256) to the error it carries, which the division
// by n(n-1) >= 6 shrinks, so that the terms after the first are off by less
// than 2^-250 together: the sums are within 2^-249 of sin r and cos r, and
// 2^-246 leaves a factor of eight (the largest error measured is 11*2^-256).
void fxSinCos(const Fixed& r, Fixed* sine, Fixed* cosine) {
    const Fixed r2 = fxMul(r, r);
    if (sine != nullptr) {
        Fixed sum = r;
        Fixed term = r;
        for (uint32_t n = 2; !fxIsZero(term); n += 2) {
            term = fxDivSmall(fxMul(term, r2), n * (n + 1));
            sum = (n % 4 == 2) ? fxSub(sum, term) : fxAdd(sum, term);
        }
        *sine = sum;
    }
    if (cosine != nullptr) {
        Fixed sum = fxOne();
        Fixed term = fxOne();
        for (uint32_t n = 1; !fxIsZero(term); n += 2) {
            term = fxDivSmall(fxMul(term, r2), n * (n + 1));
            sum = (n % 4 == 1) ? fxSub(sum, term) : fxAdd(sum, term);
        }
        *cosine = sum;
    }
}

// ---------------------------------------------------------------------------
// Argument reduction: |x| = q*pi/2 + s*r with 0 <= r <= pi/4 and s = +-1.

// 32 bits of 2/pi from bit j on (bit 1 is the first after the binary point);
// bits before the first are zero.
uint32_t twoOverPiBits(int j) {
    if (j + 31 < 1) return 0;
    if (j < 1) return kTwoOverPiBits[0] >> (1 - j);
    const int idx = (j - 1) / 32;
    const int off = (j - 1) % 32;
    const uint32_t high = kTwoOverPiBits[idx] << off;
    return off == 0 ? high : high | (kTwoOverPiBits[idx + 1] >> (32 - off));
}

struct Reduced {
    Fixed r;        // in [0, pi/4]
    int quadrant;   // q mod 4
    bool negative;  // s = -1
};

// The mantissa m of ax = m*2^e times the kWindow limbs of 2/pi that weigh
// 2^-e*2 and less (one integer limb, the rest fraction, least significant
// first): the product's limbs in p, exactly.
template <size_t kWindow>
void timesTwoOverPi(double ax, uint32_t (&p)[kWindow + 2]) {
    uint64_t m;
    int e;
    decompose(ax, &m, &e);
    uint32_t window[kWindow];
    window[kWindow - 1] = twoOverPiBits(e - 31) & 3u;
    for (int k = 1; k < static_cast<int>(kWindow); ++k) {
        window[kWindow - 1 - static_cast<size_t>(k)] = twoOverPiBits(e + 32 * (k - 1) + 1);
    }
    const uint32_t mh = static_cast<uint32_t>(m >> 32);
    const uint32_t ml = static_cast<uint32_t>(m);
    for (size_t i = 0; i < kWindow; ++i) {
        uint64_t t = static_cast<uint64_t>(window[i]) * ml + p[i];
        p[i] = static_cast<uint32_t>(t);
        t = static_cast<uint64_t>(window[i]) * mh + p[i + 1] + (t >> 32);
        p[i + 1] = static_cast<uint32_t>(t);
        p[i + 2] = static_cast<uint32_t>(t >> 32);
    }
}

// Exact reduction for any finite |x| >= 2^-30: x = m*2^e, and x*2/pi mod 4 is
// m times the bits of 2/pi that weigh 2^-e*2 and less, mod 4. The window of
// 416 bits leaves more than 300 exact bits below the binary point, where the
// fraction of a binary64 multiple of pi/2 has at most about 62 zero bits.
QMEVO_TRIG_RARE Reduced reduceExact(double ax) {
    constexpr size_t kWindow = 14;  // one integer limb, thirteen fraction limbs
    uint32_t p[kWindow + 2] = {};
    timesTwoOverPi<kWindow>(ax, p);
    // p[13] is the integer part's low limb; p[5..12] the top 256 fraction bits.
    Reduced out{};
    for (int i = 0; i < kLimbs - 1; ++i) out.r.w[i] = p[i + 5];
    out.quadrant = static_cast<int>(p[13] & 3u);
    out.negative = false;
    if ((out.r.w[kLimbs - 2] & 0x80000000u) != 0) {
        out.r = fxSub(fxOne(), out.r);
        out.quadrant = (out.quadrant + 1) & 3;
        out.negative = true;
    }
    out.r = fxMul(out.r, kFixedHalfPi);
    return out;
}

// ---------------------------------------------------------------------------
// sin and cos.
//
// x = k*pi/1024 + r with |r| <= pi/2048 (and a little more): with
// t = q*pi/2 + j*pi/1024, q = k/512 mod 4, j = k mod 512, and S = sin t,
// C = cos t from the table,
//   sin x = S + C*sin r + S*(cos r - 1),  cos x = C - S*sin r + C*(cos r - 1).
// Only S + C*rh (or C - S*rh) needs exact products and sums: the other terms
// are below 2^-17 of the result, and their roundings below 2^-70 of it.

// Relative error bound of the double-double kernel and reductions. With R
// the result, |R| >= |r|/2 (j = 0: R = sin r or cos r; else |S| or |C| is at
// least sin(pi/1024), twice |r|), and |S| <= 2|R| where S weighs:
//   the reductions' r, within 2^-86 of it                         2^-85
//   the table's S and C, to 2^-79 of them                         2^-78
//   cm = cos r - 1, up to 2^-19.7, evaluated to 3 roundings:
//     3*2^-53*2^-19.7 times |S| <= 2|R|                            2^-70.1
//   sdt's polynomial, r^3/6, to 3 roundings, times |C|             2^-71.7
//   the roundings of sf, sf*cm, their sum and the last sum, each
//     2^-53 of up to 2^-19.7 |S|                                 4 x 2^-71.7
//   the truncated series, rl^2 and rl*rh^3/6                       below 2^-84
// in all below 2^-68.5; the roundings in roundsTo stay below 2^-71.
constexpr double kSinCosEps = 0x1p-66;

struct Reduction {
    int64_t k;
    double rh;
    double rl;
    bool ok;  // false: the reduction cannot vouch for its relative error
};

// Cody and Waite's reduction of x + xl, |x| < 2^10 and |xl| <= ulp(x), with
// the 34-bit parts: k*part1..3 are exact, x - k*part1 too (Sterbenz). Where
// |x - k*part1| is at least 2^-23 it exceeds k*part2 (below 2^-24), and the
// sums below are exact but for roundings under 2^-109, 2^-86 of the result.
inline Reduction reduceShort(double x, double xl) {
    const double shifted = x * kInverseStep + 0x1.8p52;
    const double kd = shifted - 0x1.8p52;  // nearest integer
    const double a = x - kd * kStepShortPart1;
    const DD b = fastTwoSum(a, -(kd * kStepShortPart2));
    const double low = (b.lo + xl) - (kd * kStepShortPart3 + kd * kStepShortPart4);
    // r = b.hi + low, left unnormalised: |low| <= 2^-57 stays below 2^-33 of |b.hi|.
    return Reduction{static_cast<int64_t>(kd), b.hi, low, kd == 0.0 || std::fabs(a) >= 0x1p-23};
}

// The same for 2^10 <= |x| < 2^17 with the 26-bit parts and exact sums; the
// parts' truncation, below 2^-116, is under 2^-86 of any r above 2^-30.
inline Reduction reduceLong(double x) {
    const double kd = (x * kInverseStep + 0x1.8p52) - 0x1.8p52;
    const double a = x - kd * kStepLongPart1;
    const DD b = twoSum(a, -(kd * kStepLongPart2));
    const DD c = twoSum(b.hi, -(kd * kStepLongPart3));
    const double low = (b.lo + c.lo) - kd * kStepLongPart4;
    const DD r = fastTwoSum(c.hi, low);
    return Reduction{static_cast<int64_t>(kd), r.hi, r.lo, std::fabs(r.hi) >= 0x1p-30};
}

// sin and cos of x = k*pi/1024 + r as double-doubles.
template <bool WantSin, bool WantCos>
inline void kernel(int64_t k, double rh, double rl, DD* sine, DD* cosine) {
    // k mod 2048 from its two's complement bits, for negative k too.
    const auto uk = static_cast<uint64_t>(k);
    const auto j = static_cast<std::size_t>(uk & 511u);
    const int q = static_cast<int>((uk >> 9) & 3u);
    const DD* entry = kSinCosTable[j];
    // sin and cos of q*pi/2 + j*pi/1024 from those of j*pi/1024.
    const DD s0 = entry[(q & 1) != 0 ? 1 : 0];
    const DD c0 = entry[(q & 1) != 0 ? 0 : 1];
    const double signS = (q & 2) != 0 ? -1.0 : 1.0;
    const double signC = ((q + 1) & 2) != 0 ? -1.0 : 1.0;
    const DD S{signS * s0.hi, signS * s0.lo};
    const DD C{signC * c0.hi, signC * c0.lo};
    const double z = rh * rh;
    const double z2 = z * z;
    // sin r = rh + sdt; cos r - 1 = cm. With r = rh + rl, sin r = sin rh +
    // rl*cos rh and cos r = cos rh - rl*sin rh, to within rl^2 (below 2^-114):
    // rl*cos rh is rl + rl*(cos rh - 1), whose second term, up to
    // 2^-57*2^-19.7, would on its own be 2^-67 of a sine near pi/2048 if left
    // out; rl*sin rh is rl*rh to within rl*rh^3/6, below 2^-86.
    const double c1 = z * ((-0.5 + z * 0x1.5555555555555p-5) + z2 * -0x1.6c16c16c16c17p-10);
    const double sdt =
        (rl + rl * c1) + rh * z * ((-0x1.5555555555555p-3 + z * 0x1.1111111111111p-7) + z2 * -0x1.a01a01a01a01ap-13);
    const double cm = c1 - rh * rl;
    // The table's leading parts have 26 bits, rh's halves 26 and 27: both
    // products with each half are exact.
    const DD rs = split(rh);
    if (WantSin) {
        const double p1 = C.hi * rs.hi;
        const double p2 = C.hi * rs.lo;
        const DD h = fastTwoSum(S.hi, p1);
        const double sf = S.hi + S.lo;
        const double cf = C.hi + C.lo;
        *sine = DD{h.hi, (sf * cm + cf * sdt) + ((h.lo + p2) + (S.lo + C.lo * rh))};
    }
    if (WantCos) {
        const double p1 = S.hi * rs.hi;
        const double p2 = S.hi * rs.lo;
        const DD h = fastTwoSum(C.hi, -p1);
        const double sf = S.hi + S.lo;
        const double cf = C.hi + C.lo;
        *cosine = DD{h.hi, (cf * cm - sf * sdt) + ((h.lo - p2) + (C.lo - S.lo * rh))};
    }
}

// The accurate path: an exact reduction of |x| and the fixed-point series.
// |sin x| or |cos x| to within 2^-246, and its sign.
Fixed sinCosFixed(double x, bool wantCos, bool* negate) {
    const Reduced red = reduceExact(std::fabs(x));
    // sin or cos of q*pi/2 + s*r from sin r and cos r.
    const int q = red.quadrant;
    const bool useCos = ((q & 1) != 0) != wantCos;
    Fixed v;
    if (useCos) {
        fxSinCos(red.r, nullptr, &v);
    } else {
        fxSinCos(red.r, &v, nullptr);
    }
    bool neg = wantCos ? (q == 1 || q == 2) : (q >= 2);
    if (!useCos && red.negative) neg = !neg;  // sin(-r) = -sin r
    if (!wantCos && x < 0.0) neg = !neg;      // sin(-x) = -sin x
    *negate = neg;
    return v;
}

QMEVO_TRIG_RARE double slowSinCos(double x, bool wantCos) {
    bool negate = false;
    const double mag = fxToDouble(sinCosFixed(x, wantCos, &negate), false);
    return negate ? -mag : mag;
}

// Each result rounded from the kernel where its bound allows, else from the accurate path.
template <bool WantSin, bool WantCos>
inline void finish(double x, const Reduction& red, double* sine, double* cosine) {
    DD sr{0.0, 0.0};
    DD cr{0.0, 0.0};
    kernel<WantSin, WantCos>(red.k, red.rh, red.rl, &sr, &cr);
    if (WantSin && !roundsTo(sr.hi, sr.lo, kSinCosEps, sine)) *sine = slowSinCos(x, false);
    if (WantCos && !roundsTo(cr.hi, cr.lo, kSinCosEps, cosine)) *cosine = slowSinCos(x, true);
}

// The bits of 2/pi behind four zero words, for the windows of arguments down to
// 2^-30 (x = m*2^e with e >= -83), whose first bits lie before the binary point.
constexpr size_t kBitWords = sizeof kTwoOverPiBits / sizeof kTwoOverPiBits[0];
constexpr int kPadBits = 128;
struct PaddedBits {
    uint32_t w[kPadBits / 32 + kBitWords];
};
constexpr PaddedBits padBits() {
    PaddedBits p{};
    for (size_t i = 0; i < kBitWords; ++i) p.w[kPadBits / 32 + i] = kTwoOverPiBits[i];
    return p;
}
constexpr PaddedBits kPaddedTwoOverPi = padBits();

// 64 bits of 2/pi from bit j on (bit 1 is the first after the binary point),
// -kPadBits < j; bits before the first are zero.
inline uint64_t twoOverPi64(int j) {
    const auto pos = static_cast<unsigned>(j - 1 + kPadBits);
    const unsigned idx = pos / 32;
    const unsigned off = pos % 32;
    const uint64_t high = (static_cast<uint64_t>(kPaddedTwoOverPi.w[idx]) << 32) | kPaddedTwoOverPi.w[idx + 1];
    return off == 0 ? high : (high << off) | (kPaddedTwoOverPi.w[idx + 2] >> (32 - off));
}

struct Wide {
    uint64_t hi;
    uint64_t lo;
};

// a*b exactly: with the compiler's 128-bit integers where it has them, else
// from 32-bit halves; both give the same integer.
inline Wide mulWide(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 U128;
    const U128 p = static_cast<U128>(a) * b;
    return Wide{static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
    const uint64_t al = a & 0xffffffffu;
    const uint64_t ah = a >> 32;
    const uint64_t bl = b & 0xffffffffu;
    const uint64_t bh = b >> 32;
    const uint64_t ll = al * bl;
    const uint64_t lh = al * bh;
    const uint64_t hl = ah * bl;
    const uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    return Wide{ah * bh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xffffffffu)};
#endif
}

// The number of leading zero bits of v != 0.
inline int leadingZeros(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_clzll(v);
#else
    int n = 0;
    for (int step = 32; step > 0; step /= 2) {
        if ((v >> (64 - step)) == 0) {
            n += step;
            v <<= step;
        }
    }
    return n;
#endif
}

// |x| = k*pi/1024 + s*r for the kernel, from 256 bits of 2/pi in four 64-bit
// limbs: x = m*2^e, and W, the 256 bits from the one that weighs 2^-e*2 on,
// makes m*W*2^-254 equal to x*2/pi mod 4 less the bits left out, which weigh
// below m*2^-254 < 2^-201; times 512, x*1024/pi mod 2048 is m*W*2^-245,
// within 2^-192. Its integer part is k, and where its fraction is at least
// 2^-70 from an integer (else ok is false), r is the fraction's leading 106
// bits times pi/1024, under 2^-104 of r from it. The doubles nearest pi/4,
// pi/2, pi and the other multiples of pi/1024, which the short reductions
// leave to this one, are some 2^-36 to 2^-55 of a step from them (pi/4 2^-46.5,
// pi/1024 itself 2^-54.5); the nearest binary64 multiple of pi/2
// (6381956970095103*2^797) is 2^-52.5 of one, and only a closer one would
// take the accurate path. The products are integers, so every machine gets
// the same r.
Reduction reduceFine(double x) {
    uint64_t m;
    int e;
    decompose(std::fabs(x), &m, &e);
    // W = w3:w2:w1:w0 from bit e - 1 on: the bits before it make multiples of 4.
    const Wide p3 = mulWide(m, twoOverPi64(e - 1));
    const Wide p2 = mulWide(m, twoOverPi64(e + 63));
    const Wide p1 = mulWide(m, twoOverPi64(e + 127));
    const Wide p0 = mulWide(m, twoOverPi64(e + 191));
    // m*W mod 2^256 = t3:t2:t1:t0; t3's top eleven bits are k mod 2048, the
    // 245 below the fraction.
    const uint64_t t0 = p0.lo;
    const uint64_t t1 = p0.hi + p1.lo;
    const uint64_t c1 = t1 < p1.lo ? 1u : 0u;
    const uint64_t s2 = p1.hi + p2.lo;
    const uint64_t t2 = s2 + c1;
    const uint64_t c2 = (s2 < p2.lo ? 1u : 0u) + (t2 < c1 ? 1u : 0u);
    const uint64_t t3 = p2.hi + p3.lo + c2;
    constexpr uint64_t kFracTop = (uint64_t{1} << 53) - 1;
    uint64_t w[4] = {t3 & kFracTop, t2, t1, t0};  // most significant first
    auto k = static_cast<int64_t>(t3 >> 53);
    bool negative = false;
    if ((w[0] >> 52) != 0) {
        // 1 - g: the 245-bit two's complement.
        w[3] = ~w[3] + 1;
        w[2] = ~w[2] + (w[3] == 0 ? 1u : 0u);
        w[1] = ~w[1] + (w[3] == 0 && w[2] == 0 ? 1u : 0u);
        w[0] = (~w[0] + (w[3] == 0 && w[2] == 0 && w[1] == 0 ? 1u : 0u)) & kFracTop;
        k += 1;
        negative = true;
    }
    // The fraction's leading 128 bits, its top one at bit 63 of hi128; that
    // bit weighs 2^(10 - lz), lz being the zeros above it in t3:t2:t1:t0.
    int lz = 0;
    if (w[0] == 0) {
        w[0] = w[1];
        w[1] = w[2];
        w[2] = w[3];
        lz = 64;
    }
    if (w[0] == 0) return Reduction{0, 0.0, 0.0, false};
    const int n = leadingZeros(w[0]);
    lz += n;
    if (lz > 80) return Reduction{0, 0.0, 0.0, false};  // below 2^-70
    const uint64_t hi128 = n == 0 ? w[0] : (w[0] << n) | (w[1] >> (64 - n));
    const uint64_t lo128 = n == 0 ? w[1] : (w[1] << n) | (w[2] >> (64 - n));
    const DD g{static_cast<double>(hi128 >> 11) * fromBits(static_cast<uint64_t>(1023 + 10 - 52 - lz) << 52),
               static_cast<double>(((hi128 & 0x7ffu) << 42) | (lo128 >> 22)) *
                   fromBits(static_cast<uint64_t>(1023 + 10 - 105 - lz) << 52)};
    // r = g*pi/1024 to within 2^-104 of it; pi/1024 is pi/2 over 512, exactly.
    const double stepHi = kHalfPiDD.hi * 0x1p-9;
    const double stepLo = kHalfPiDD.lo * 0x1p-9;
    const DD p = twoProd(g.hi, stepHi);
    const DD r = fastTwoSum(p.hi, p.lo + (g.hi * stepLo + g.lo * stepHi));
    // x = sign(x)*(k*pi/1024 + s*r).
    const double sr = (x < 0.0) != negative ? -1.0 : 1.0;
    return Reduction{x < 0.0 ? -k : k, sr * r.hi, sr * r.lo, true};
}

// Huge arguments, and those the fast reductions cannot vouch for: |x| =
// k*pi/1024 + s*r exactly, or the accurate path where r is too small to tell.
template <bool WantSin, bool WantCos>
QMEVO_TRIG_RARE void sinCosReducedExactly(double x, double* sine, double* cosine) {
    const Reduction red = reduceFine(x);
    if (!red.ok) {
        if (WantSin) *sine = slowSinCos(x, false);
        if (WantCos) *cosine = slowSinCos(x, true);
        return;
    }
    finish<WantSin, WantCos>(x, red, sine, cosine);
}

// The one function behind sin, cos and sincos.
template <bool WantSin, bool WantCos>
inline void sinCosImpl(double x, double* sine, double* cosine) {
    const double ax = std::fabs(x);
    if (ax < 0x1p-27) {
        // sin x = x (1 - x^2/6 ...) and cos x = 1 - x^2/2 ...: both round to the first term.
        if (WantSin) *sine = x;
        if (WantCos) *cosine = 1.0;
        return;
    }
    if (ax < 0x1p10) {
        const Reduction red = reduceShort(x, 0.0);
        if (red.ok) return finish<WantSin, WantCos>(x, red, sine, cosine);
    } else if (ax < 0x1p17) {
        const Reduction red = reduceLong(x);
        if (red.ok) return finish<WantSin, WantCos>(x, red, sine, cosine);
    } else if (!(ax <= std::numeric_limits<double>::max())) {
        const double nan = x != x ? x + x : std::numeric_limits<double>::quiet_NaN();
        if (WantSin) *sine = nan;
        if (WantCos) *cosine = nan;
        return;
    }
    sinCosReducedExactly<WantSin, WantCos>(x, sine, cosine);
}

// ---------------------------------------------------------------------------
// atan2.

constexpr double kAtanEps = 0x1p-67;

// atan(n/d) for 2^-61 <= n/d <= 1 and 2^-300 <= d <= 2^301 as a double-double,
// from the table of atan(c), c = i/256 nearest to n/d:
// atan(n/d) = atan c + atan u with u = (n - c*d)/(d + c*n), |u| <= 2^-9.
// c has at most nine bits, so c times either half of a split operand is exact.
inline DD atanKernel(double n, double d) {
    // 256 n/d to the nearest integer, read from the low bits of the shifted sum.
    const double shifted = (n / d) * kAtanSteps + 0x1.8p52;
    const auto i = static_cast<std::size_t>(bitsOf(shifted) & 511u);
    const double c = (shifted - 0x1.8p52) * (1.0 / kAtanSteps);
    const DD ds = split(d);
    const DD ns = split(n);
    // n - c*d: n - c*dhi is exact (Sterbenz, or c = 0), then one exact sum.
    const DD num = twoSum(n - c * ds.hi, -(c * ds.lo));
    // d + c*n, to within 2^-105 of it.
    const DD d1 = fastTwoSum(d, c * ns.hi);
    const DD d2 = twoSum(d1.hi, c * ns.lo);
    const double denH = d2.hi;
    const double denL = d1.lo + d2.lo;
    // u = num/den: any first quotient will do, as its exact residual corrects
    // it; the divisor's plain rounding lets the division start early.
    const double inv = 1.0 / (d + c * n);
    const double uh = num.hi * inv;
    const DD p = twoProd(uh, denH);
    const double rem = ((num.hi - p.hi) - p.lo) + (num.lo - uh * denL);
    const double ul = rem * inv;
    const double z = uh * uh;
    const double z2 = z * z;
    // atan u - u to u^7; u^9/9 is below 2^-75 of u.
    const double tail = ul + uh * z * ((-0x1.5555555555555p-2 + z * 0x1.999999999999ap-3) + z2 * -0x1.2492492492492p-3);
    const DD A = kAtanTable[i];
    const DD h = fastTwoSum(A.hi, uh);  // exact also for A = 0
    return DD{h.hi, h.lo + (A.lo + tail)};
}

// n and d by one power of two so that d lies in [1, 2), exactly: both stay
// normal, n/d being at least 2^-61; the factor is applied in two halves that
// are normal numbers.
inline void scaleToUnit(double* n, double* d) {
    const int ed = static_cast<int>((bitsOf(*d) >> 52) & 0x7ff);
    const int shift = 1023 - ed;
    const int half = shift / 2;
    const double f1 = fromBits(static_cast<uint64_t>(half + 1023) << 52);
    const double f2 = fromBits(static_cast<uint64_t>(shift - half + 1023) << 52);
    *n = (*n * f1) * f2;
    *d = (*d * f1) * f2;
}

// atan(n/d) for n/d below 2^-60, rounded: n/d itself, whose rounding atan's
// relative difference of at most 2^-120 cannot change, except where n/d lies
// exactly halfway between two subnormals: atan is then just below, and rounds down.
QMEVO_TRIG_RARE double tinyQuotient(double n, double d) {
    const double q = n / d;
    if (q > 0x1p-1022) return q;
    uint64_t mn;
    uint64_t md;
    int en;
    int ed;
    decompose(n, &mn, &en);
    decompose(d, &md, &ed);
    // n/d = mn/md * 2^(en-ed); a midpoint is an odd multiple of 2^-1075.
    int z = 0;
    while ((md & 1u) == 0) {
        md >>= 1;
        ++z;
    }
    if (mn % md != 0) return q;
    uint64_t o = mn / md;
    int v = 0;
    while ((o & 1u) == 0) {
        o >>= 1;
        ++v;
    }
    // n/d = o * 2^(en - ed - z + v)
    if (en - ed - z + v != -1075) return q;
    return static_cast<double>(o >> 1) * 0x1p-1074;  // (o - 1)/2 times 2^-1074
}

// a/b for 1 <= b < 4, to within about 2^-250: b's reciprocal by Newton's
// iteration from the double one, each step doubling its 53 good bits.
Fixed fxDiv(const Fixed& a, const Fixed& b) {
    Fixed two{};
    two.w[kLimbs - 1] = 2;
    Fixed r = fxFromDouble(1.0 / fxToDouble(b, false));
    for (int step = 0; step < 3; ++step) r = fxMul(r, fxSub(two, fxMul(b, r)));
    return fxMul(a, r);
}

// The accurate path, for 2^-61 <= n/d <= 1: atan(n/d) = atan c + atan u with
// c = i/256 and u = (n - c*d)/(d + c*n) in fixed point, atan c from a
// 256-bit table and atan u by its series (|u| <= 2^-9: fifteen terms); then
// offset + sign*phi rounded once. n, d, c*d and c*n are exact; the quotient
// is within 2^-249 of u, the series adds a truncation of 2^-252 per term
// shrunk by u^2, and the tables' truncations are 2^-256 each: within 2^-248
// of the angle, under the same bound of 2^-246 as sin and cos.
Fixed atanFixed(double n, double d, int offsetKind, bool subtract) {
    scaleToUnit(&n, &d);  // both below 2 and exact in the fixed point
    const double shifted = (n / d) * kAtanSteps + 0x1.8p52;
    const auto i = static_cast<std::size_t>(bitsOf(shifted) & 511u);  // as in the kernel
    const Fixed nf = fxFromDouble(n);
    const Fixed df = fxFromDouble(d);
    const Fixed c = fxFromDouble((shifted - 0x1.8p52) * (1.0 / kAtanSteps));
    const Fixed cd = fxMul(c, df);  // exact: c has nine bits, d fifty-three
    const bool negative = fxLess(nf, cd);
    const Fixed num = negative ? fxSub(cd, nf) : fxSub(nf, cd);
    const Fixed u = fxDiv(num, fxAdd(df, fxMul(c, nf)));
    const Fixed u2 = fxMul(u, u);
    Fixed sum = u;
    Fixed power = u;
    for (uint32_t k = 3; !fxIsZero(power); k += 2) {
        power = fxMul(power, u2);
        const Fixed term = fxDivSmall(power, k);
        sum = (k % 4 == 3) ? fxSub(sum, term) : fxAdd(sum, term);
    }
    const Fixed& a = kAtanFixed[i];
    const Fixed phi = negative ? fxSub(a, sum) : fxAdd(a, sum);
    Fixed theta = phi;
    if (offsetKind == 1) theta = subtract ? fxSub(kFixedHalfPi, phi) : fxAdd(kFixedHalfPi, phi);
    if (offsetKind == 2) theta = fxSub(kFixedPi, phi);
    return theta;
}

QMEVO_TRIG_RARE double slowAtan(double n, double d, int offsetKind, bool subtract) {
    return fxToDouble(atanFixed(n, d, offsetKind, subtract), false);
}

// offset + sign*phi from the kernel's phi = atan(n/d), rounded, or from the
// accurate path: phi, pi/2 - phi, pi/2 + phi or pi - phi.
inline double atanFinish(double n, double d, int offsetKind, bool subtract) {
    const DD phi = atanKernel(n, d);
    DD t = phi;
    if (offsetKind != 0) {
        const DD off = offsetKind == 1 ? kHalfPiDD : kPiDD;
        const double sh = subtract ? -phi.hi : phi.hi;
        const double sl = subtract ? -phi.lo : phi.lo;
        const DD h = fastTwoSum(off.hi, sh);
        t = DD{h.hi, h.lo + (off.lo + sl)};
    }
    double theta;
    if (!roundsTo(t.hi, t.lo, kAtanEps, &theta)) theta = slowAtan(n, d, offsetKind, subtract);
    return theta;
}

// Every argument: NaNs, zeros and infinities as C99 Annex F gives them,
// subnormals, and ratios beyond 2^+-60.
QMEVO_TRIG_RARE double atan2General(double y, double x) {
    if (x != x) return x + x;
    if (y != y) return y + y;
    const bool yNeg = std::signbit(y);
    const bool xNeg = std::signbit(x);
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double inf = std::numeric_limits<double>::infinity();
    if (ay == 0.0) return xNeg ? (yNeg ? -kPi : kPi) : y;
    if (ax == 0.0 || (ay == inf && ax != inf)) return yNeg ? -kHalfPi : kHalfPi;
    if (ax == inf) {
        if (ay == inf) {
            const double v = xNeg ? kThreeQuarterPiRounded : kQuarterPiRounded;
            return yNeg ? -v : v;
        }
        return xNeg ? (yNeg ? -kPi : kPi) : (yNeg ? -0.0 : 0.0);
    }
    // theta = offset +- atan(n/d) with n <= d: 0 + phi, pi/2 - phi, pi/2 + phi, pi - phi.
    const bool swap = ay > ax;
    double n = swap ? ax : ay;
    double d = swap ? ay : ax;
    const int offsetKind = swap ? 1 : (xNeg ? 2 : 0);
    const bool subtract = swap ? !xNeg : xNeg;
    // Subnormals up by 2^600, exactly; the ratio stays.
    if (d < 0x1p-900) {
        n *= 0x1p600;
        d *= 0x1p600;
    }
    const int en = static_cast<int>((bitsOf(n) >> 52) & 0x7ff);  // 0 for a subnormal n
    const int ed = static_cast<int>((bitsOf(d) >> 52) & 0x7ff);
    double theta;
    if (ed - en > 60) {
        // n/d < 2^-59: pi/2 +- n/d and pi - n/d round as pi/2 and pi do, whose
        // remainders below half an ulp are farther from it than 2^-59 relative.
        if (offsetKind == 0) {
            theta = tinyQuotient(n, d);
        } else {
            theta = offsetKind == 1 ? kHalfPi : kPi;
        }
        return yNeg ? -theta : theta;
    }
    // The kernel's products and splits need d within 2^+-300 of 1.
    if (ed < 1023 - 300 || ed > 1023 + 300) scaleToUnit(&n, &d);
    theta = atanFinish(n, d, offsetKind, subtract);
    return yNeg ? -theta : theta;
}

// The common case first: both arguments normal, within 2^+-300 of 1 and
// within 2^60 of each other; one test of their exponents picks it.
inline double atan2Impl(double y, double x) {
    const int ex = static_cast<int>((bitsOf(x) >> 52) & 0x7ff);
    const int ey = static_cast<int>((bitsOf(y) >> 52) & 0x7ff);
    const int gap = ex - ey;
    if (static_cast<unsigned>(ex - (1023 - 300)) > 600u || static_cast<unsigned>(ey - (1023 - 300)) > 600u ||
        static_cast<unsigned>(gap + 60) > 120u) {
        return atan2General(y, x);
    }
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const bool swap = ay > ax;
    const bool xNeg = x < 0.0;
    const double theta = atanFinish(swap ? ax : ay, swap ? ay : ax, swap ? 1 : (xNeg ? 2 : 0), swap ? !xNeg : xNeg);
    return y < 0.0 ? -theta : theta;
}

}  // namespace

double sin(double x) noexcept {
    double s;
    sinCosImpl<true, false>(x, &s, nullptr);
    return s;
}

double cos(double x) noexcept {
    double c;
    sinCosImpl<false, true>(x, nullptr, &c);
    return c;
}

void sincos(double x, double* sine, double* cosine) noexcept {
    sinCosImpl<true, true>(x, sine, cosine);
}

double atan2(double y, double x) noexcept {
    return atan2Impl(y, x);
}

}  // namespace qmevo::trig
