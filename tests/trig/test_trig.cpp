// The library's sin, cos and atan2: correctly rounded on the hardest
// arguments of many random draws and of searches for arguments near midpoints
// (results computed once with mpmath and committed as bits), C99 Annex F's
// special cases, and the symmetries.
//
// Built twice: against the library's trigonometry, and as test_trig_contracted
// against the same source compiled to contract into fused multiply-adds
// wherever the compiler can, where only the source's pragmas keep the results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "qmevo_trig.hpp"

namespace {

namespace trig = qmevo::trig;

struct TrigCase1 {
    uint64_t x;
    uint64_t result;
};
struct TrigCase2 {
    uint64_t y;
    uint64_t x;
    uint64_t result;
};

#include "trig_cases.inc"

#if defined(QMEVO_TRIG_TEST_NEEDS_FMA) && (defined(__x86_64__) || defined(__i386__))
// The contracted build uses fused multiply-adds, which this processor may not have.
class NeedsFma : public ::testing::Environment {
public:
    void SetUp() override {
        if (!__builtin_cpu_supports("fma"))
            GTEST_SKIP() << "this processor has no FMA: the contracted build cannot run";
    }
};
const auto* const kNeedsFma = ::testing::AddGlobalTestEnvironment(new NeedsFma);
#endif

double fromBits(uint64_t u) {
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

uint64_t bitsOf(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Equal bits, or both NaN.
::testing::AssertionResult sameBits(double got, double expected) {
    if ((std::isnan(got) && std::isnan(expected)) || bitsOf(got) == bitsOf(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hexfloat << got << " instead of " << expected;
}

TEST(Trig, HardCasesAreCorrectlyRounded) {
    for (const TrigCase1& c : kSinCases) {
        const double x = fromBits(c.x);
        double s = 0.0;
        double co = 0.0;
        trig::sincos(x, &s, &co);
        EXPECT_TRUE(sameBits(trig::sin(x), fromBits(c.result))) << "sin " << std::hexfloat << x;
        EXPECT_TRUE(sameBits(s, fromBits(c.result))) << "sincos " << std::hexfloat << x;
    }
    for (const TrigCase1& c : kCosCases) {
        const double x = fromBits(c.x);
        double s = 0.0;
        double co = 0.0;
        trig::sincos(x, &s, &co);
        EXPECT_TRUE(sameBits(trig::cos(x), fromBits(c.result))) << "cos " << std::hexfloat << x;
        EXPECT_TRUE(sameBits(co, fromBits(c.result))) << "sincos " << std::hexfloat << x;
    }
    for (const TrigCase2& c : kAtan2Cases) {
        const double y = fromBits(c.y);
        const double x = fromBits(c.x);
        EXPECT_TRUE(sameBits(trig::atan2(y, x), fromBits(c.result))) << std::hexfloat << y << ", " << x;
    }
}

TEST(Trig, Atan2GivesAnnexFResults) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double pi = trig::kPi;
    const double halfPi = trig::kHalfPi;
    const double quarterPi = 0x1.921fb54442d18p-1;
    const double threeQuarterPi = 0x1.2d97c7f3321d2p+1;
    const struct {
        double y, x, expected;
    } cases[] = {
        {0.0, 0.0, 0.0},
        {-0.0, 0.0, -0.0},
        {0.0, -0.0, pi},
        {-0.0, -0.0, -pi},
        {0.0, 3.0, 0.0},
        {-0.0, 3.0, -0.0},
        {0.0, -3.0, pi},
        {-0.0, -3.0, -pi},
        {0.0, inf, 0.0},
        {-0.0, inf, -0.0},
        {0.0, -inf, pi},
        {-0.0, -inf, -pi},
        {2.0, 0.0, halfPi},
        {2.0, -0.0, halfPi},
        {-2.0, 0.0, -halfPi},
        {-2.0, -0.0, -halfPi},
        {5e-324, 0.0, halfPi},
        {-5e-324, -0.0, -halfPi},
        {2.0, inf, 0.0},
        {-2.0, inf, -0.0},
        {2.0, -inf, pi},
        {-2.0, -inf, -pi},
        {inf, 2.0, halfPi},
        {-inf, -2.0, -halfPi},
        {inf, 0.0, halfPi},
        {-inf, -0.0, -halfPi},
        {inf, inf, quarterPi},
        {-inf, inf, -quarterPi},
        {inf, -inf, threeQuarterPi},
        {-inf, -inf, -threeQuarterPi},
        {nan, 1.0, nan},
        {1.0, nan, nan},
        {nan, inf, nan},
        {inf, nan, nan},
        // One per quadrant and on each diagonal.
        {1.0, 1.0, quarterPi},
        {1.0, -1.0, threeQuarterPi},
        {-1.0, -1.0, -threeQuarterPi},
        {-1.0, 1.0, -quarterPi},
        {1e300, 1e300, quarterPi},
        {5e-324, 5e-324, quarterPi},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sameBits(trig::atan2(c.y, c.x), c.expected)) << c.y << ", " << c.x;
    }
}

TEST(Trig, SinAndCosOfZerosTinyArgumentsInfinitiesAndNaN) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double tinies[] = {0.0, -0.0, 5e-324, -5e-324, 0x1p-1022, 0x1.fffffffffffffp-28, -0x1p-30};
    for (const double x : tinies) {
        EXPECT_TRUE(sameBits(trig::sin(x), x)) << x;  // sign of zero kept
        EXPECT_TRUE(sameBits(trig::cos(x), 1.0)) << x;
    }
    for (const double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_TRUE(std::isnan(trig::sin(x)));
        EXPECT_TRUE(std::isnan(trig::cos(x)));
        double s = 0.0;
        double c = 0.0;
        trig::sincos(x, &s, &c);
        EXPECT_TRUE(std::isnan(s) && std::isnan(c));
    }
    // The same NaN everywhere for an infinity, not the processor's default one.
    EXPECT_EQ(bitsOf(trig::sin(inf)), bitsOf(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(bitsOf(trig::cos(-inf)), bitsOf(std::numeric_limits<double>::quiet_NaN()));
}

// Odd and even symmetry and sincos's agreement, over every reduction path:
// no reduction, the short one, and the exact one for huge arguments.
TEST(Trig, SymmetriesAndSincosHoldOnEveryPath) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> exponent(-30.0, 1023.0);
    std::uniform_real_distribution<double> angle(-4.0, 4.0);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 20000; ++i) {
        const double x = i % 2 == 0 ? angle(rng) : std::exp2(exponent(rng));
        const double s = trig::sin(x);
        const double c = trig::cos(x);
        ASSERT_TRUE(sameBits(trig::sin(-x), -s)) << std::hexfloat << x;
        ASSERT_TRUE(sameBits(trig::cos(-x), c)) << std::hexfloat << x;
        double ss = 0.0;
        double cc = 0.0;
        trig::sincos(x, &ss, &cc);
        ASSERT_TRUE(sameBits(ss, s)) << std::hexfloat << x;
        ASSERT_TRUE(sameBits(cc, c)) << std::hexfloat << x;
        ASSERT_LE(std::fabs(s), 1.0);
        ASSERT_LE(std::fabs(c), 1.0);

        const double y = unit(rng);
        const double xx = unit(rng);
        const double t = trig::atan2(y, xx);
        ASSERT_TRUE(sameBits(trig::atan2(-y, xx), -t)) << y << ", " << xx;
        // Swapping the arguments reflects about the diagonal: pi/2 - t in the first quadrant.
        if (y > 0 && xx > 0) {
            ASSERT_NEAR(trig::atan2(xx, y), trig::kHalfPi - t, 4e-16);
        }
        ASSERT_LE(std::fabs(t), trig::kPi);
    }
}

}  // namespace
