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
