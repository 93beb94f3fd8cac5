// trig-bench: the library's sin, cos, sincos and atan2 against the C
// library's, per call, measured side by side in one run, with their ratio.
//
//   trig-bench [rounds]
//
// Each row times both over the same 4096 arguments, interleaved round by
// round, and keeps each one's fastest round: other work on the machine only
// ever adds time.
#include <math.h>
#include <algorithm>
#include <chrono>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "qmevo_trig.hpp"

namespace {

struct TrigCase1 {
    std::uint64_t x;
    std::uint64_t result;
};
struct TrigCase2 {
    std::uint64_t y;
    std::uint64_t x;
    std::uint64_t result;
};
#include "trig_cases.inc"

// One array of arguments takes 32 KiB. The atan2 kernels and timeOnce's division use this number
// directly, so each array must hold exactly this many.
constexpr std::size_t kArgs = 4096;

// Storing a kernel's sum in a volatile makes the compiler compute it, and with it the calls.
volatile double g_sink;

// The one-argument kernels read a; atan2 takes b as y and a as x.
struct Args {
    std::vector<double> a;
    std::vector<double> b;
};

// With logScale the bounds are powers of two, not values, so that the sizes spread evenly over the
// exponents. b is drawn from [-1, 1) in either case, even for kernels that do not read it.
Args draw(double lo, double hi, bool logScale, std::mt19937_64& rng) {
    Args out;
    std::uniform_real_distribution<double> u(lo, hi);
    std::uniform_real_distribution<double> v(-1.0, 1.0);
    for (std::size_t i = 0; i < kArgs; ++i) {
        // A drawn exponent of 80 gives 2^80 at an even index and -2^80 at an odd one.
        const double x = logScale ? std::exp2(u(rng)) * (i % 2 == 0 ? 1.0 : -1.0) : u(rng);
        out.a.push_back(x);
        out.b.push_back(v(rng));
    }
    return out;
}

using Kernel = std::function<double(const Args&)>;

// Gives ns per argument. The kernel is called once for the 4096 arguments, so the cost of going
// through std::function is spread thin, and the volatile store falls after the second clock
// reading.
double timeOnce(const Kernel& k, const Args& args) {
    const auto t0 = std::chrono::steady_clock::now();
    const double s = k(args);
    const auto t1 = std::chrono::steady_clock::now();
    g_sink = s;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(kArgs);
}

// Needs at least one time, which main's minimum of three rounds provides.
double fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// F is a template parameter so that the compiler can see the function inside the loop; just the
// loop as a whole sits behind std::function. Summing the results keeps each call needed.
template <typename F>
Kernel unary(F f) {
    return [f](const Args& args) {
        double s = 0.0;
        for (double x : args.a) s += f(x);
        return s;
    };
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 301;
    std::mt19937_64 rng(3);
    const Args angles = draw(-3.141592653589793, 3.141592653589793, false, rng);
    const Args medium = draw(-131072.0, 131072.0, false, rng);
    const Args huge = draw(73.0, 996.0, true, rng);  // 1e22 .. 1e300
    Args plane = draw(-1.0, 1.0, false, rng);
    // The doubles nearest to odd multiples of pi/4 below 2^17: every one is
    // within 2^-23 of a multiple of pi/1024 and takes the reduction by 2/pi.
    Args nearQuarterPi;
    for (std::size_t i = 0; i < kArgs; ++i) {
        nearQuarterPi.a.push_back(static_cast<double>(2 * (i * 37 % 83000) + 1) * 0x1.921fb54442d18p-1);
        nearQuarterPi.b.push_back(0.0);
    }
    // Arguments whose sine lies within about 2^-40 ulp of a midpoint, which
    // only the 256-bit path can round: near 2^-20, sin x is x less
    // x^3/6 - x^5/120, so where that is (j + 1/2) ulps, x = cbrt(6c)(1 + x^2/60)
    // to within a few ulps, and sin x within a few times x^2/2 ulp of a midpoint.
    // Their reduced arguments are tiny, and the series short.
    Args nearMidpoint;
    for (std::size_t i = 0; i < kArgs; ++i) {
        const double c = (static_cast<double>(1000 + i) + 0.5) * 0x1p-72;
        const double x0 = std::cbrt(6.0 * c);
        nearMidpoint.a.push_back(x0 * (1.0 + x0 * x0 / 60.0));
        nearMidpoint.b.push_back(0.0);
    }
    // The test's hardest cases of uniform [-pi, pi] (its first 24 sine
    // cases), 2e-7 to 6e-5 ulp from a midpoint: the 256-bit path with reduced
    // arguments up to pi/4, its usual work.
    Args hardAngles;
    for (std::size_t i = 0; i < kArgs; ++i) {
        std::uint64_t bits = kSinCases[i % 24].x;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        hardAngles.a.push_back(x);
        hardAngles.b.push_back(0.0);
    }

    const Kernel ourSin = unary([](double x) { return qmevo::trig::sin(x); });
    const Kernel libSin = unary([](double x) { return std::sin(x); });
    const Kernel ourCos = unary([](double x) { return qmevo::trig::cos(x); });
    const Kernel libCos = unary([](double x) { return std::cos(x); });
    const Kernel ourSinCos = [](const Args& args) {
        double t = 0.0;
        for (double x : args.a) {
            double s;
            double c;
            qmevo::trig::sincos(x, &s, &c);
            t += s + c;
        }
        return t;
    };
    const Kernel libSinCos = [](const Args& args) {
        double t = 0.0;
        for (double x : args.a) {
            double s;
            double c;
            ::sincos(x, &s, &c);  // the C library's own, a GNU extension
            t += s + c;
        }
        return t;
    };
    const Kernel ourAtan2 = [](const Args& args) {
        double t = 0.0;
        for (std::size_t i = 0; i < kArgs; ++i) t += qmevo::trig::atan2(args.b[i], args.a[i]);
        return t;
    };
    const Kernel libAtan2 = [](const Args& args) {
        double t = 0.0;
        for (std::size_t i = 0; i < kArgs; ++i) t += std::atan2(args.b[i], args.a[i]);
        return t;
    };
    // The general transform's direction map: (cos a, sin a) through a linear part, then atan2.
    const Kernel ourDirection = [](const Args& args) {
        double t = 0.0;
        for (double a : args.a) {
            double s;
            double c;
            qmevo::trig::sincos(a, &s, &c);
            t += qmevo::trig::atan2(-0.1 * c + 0.45 * s, 0.5 * c + 0.2 * s);
        }
        return t;
    };
    const Kernel libDirection = [](const Args& args) {
        double t = 0.0;
        for (double a : args.a) {
            double s;
            double c;
            ::sincos(a, &s, &c);
            t += std::atan2(-0.1 * c + 0.45 * s, 0.5 * c + 0.2 * s);
        }
        return t;
    };

    const struct {
        const char* name;
        const Args* args;
        const Kernel* ours;
        const Kernel* theirs;
    } rows[] = {
        {"sin, [-pi, pi]", &angles, &ourSin, &libSin},
        {"cos, [-pi, pi]", &angles, &ourCos, &libCos},
        {"sincos, [-pi, pi]", &angles, &ourSinCos, &libSinCos},
        {"sin, [-2^17, 2^17]", &medium, &ourSin, &libSin},
        {"cos, [-2^17, 2^17]", &medium, &ourCos, &libCos},
        {"sin, 1e22..1e300", &huge, &ourSin, &libSin},
        {"cos, 1e22..1e300", &huge, &ourCos, &libCos},
        {"atan2, [-1, 1]^2", &plane, &ourAtan2, &libAtan2},
        {"sin, nearest odd k*pi/4 < 2^17", &nearQuarterPi, &ourSin, &libSin},
        {"sin, near midpoints near 2^-20 (the 256-bit path)", &nearMidpoint, &ourSin, &libSin},
        {"sin, the test's hard cases of [-pi, pi] (the 256-bit path)", &hardAngles, &ourSin, &libSin},
        {"direction map: sincos + atan2, [-pi, pi]", &angles, &ourDirection, &libDirection},
    };
    std::printf("| function, arguments | ours ns/call | C library ns/call | ours / C library |\n");
    std::printf("|---|---:|---:|---:|\n");
    for (const auto& row : rows) {
        std::vector<double> ours;
        std::vector<double> theirs;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(timeOnce(*row.ours, *row.args));
            theirs.push_back(timeOnce(*row.theirs, *row.args));
        }
        const double o = fastest(ours);
        const double t = fastest(theirs);
        std::printf("| %s | %.2f | %.2f | %.2f |\n", row.name, o, t, o / t);
    }
    return 0;
}
