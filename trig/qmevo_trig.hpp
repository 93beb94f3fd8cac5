// Sine, cosine and two-argument arctangent in binary64, correctly rounded,
// shared by the feature set library and the platform.
//
// The standard library's versions differ between processors (a C library may
// pick fused multiply-add variants at load time) and between C libraries, so
// a result computed with them is not the same bit for bit everywhere. These
// use only IEEE-754 additions, multiplications and divisions in
// round-to-nearest, in an order fixed by the source, and integer arithmetic:
// they give the same bits on every binary64 machine, whatever the compiler.
//
// Every finite result is the argument's exact value rounded to nearest
// (errors below half an ulp); atan2 gives C99 Annex F's results for zeros and
// infinities. A NaN argument comes back as that NaN (quiet); sin and cos of an
// infinity give the positive quiet NaN.
//
// The floating-point environment they need is the default one, and they do
// not set it themselves:
//  - rounding to nearest, ties to even (FE_TONEAREST). Under FE_UPWARD,
//    FE_DOWNWARD or FE_TOWARDZERO about four results in ten change, and are
//    then the correct rounding neither in that mode nor to nearest;
//  - subnormal numbers kept: no flush-to-zero and no denormals-are-zero (on
//    x86 the MXCSR's FTZ and DAZ bits clear, on aarch64 FPCR.FZ clear, as
//    -ffast-math's startup code or a DSP library may set them). With either,
//    atan2 changes where an argument, the result or an intermediate value is
//    subnormal (about one pair in a hundred of a draw with such arguments);
//  - no floating-point exception trapped: the sticky flags, inexact above
//    all, are left as the operations set them.
// The source file compiles itself without contraction into fused
// multiply-adds (under g++, and under clang unless -ffp-contract=fast, which
// overrides its pragma), and refuses -ffast-math and x87 arithmetic.
#pragma once

namespace qmevo::trig {

// pi, 2*pi and pi/2 rounded to nearest.
inline constexpr double kPi = 0x1.921fb54442d18p+1;
inline constexpr double kTwoPi = 0x1.921fb54442d18p+2;
inline constexpr double kHalfPi = 0x1.921fb54442d18p+0;

double sin(double x) noexcept;
double cos(double x) noexcept;
// Both at once, for about the cost of one; each equals sin(x) and cos(x).
void sincos(double x, double* sine, double* cosine) noexcept;
double atan2(double y, double x) noexcept;

}  // namespace qmevo::trig
