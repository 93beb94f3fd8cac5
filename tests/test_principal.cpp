// Enclosing rectangle on the principal axes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fault_fixture.hpp"
#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.h"
#include "qmevo_trig.hpp"

namespace {

namespace fault = qplatform::fault;

using qmevo::test::kNaNf;
using qmevo::test::OwnedSet;
using qmevo::test::Point;
using ::testing::ElementsAre;

// Checks the enclosing rectangle that the library fits to a feature set along its principal axes.
// The tests build sets from points, call the function, and compare status, centre, lengths and
// rotation with worked values or with the points themselves. Two tests use the shared fault
// recorder to see which support services were called and to make a chosen one fail, so they reset
// it before each measured call. Several fill the output with a byte pattern first, to prove that a
// failing call leaves it alone.
constexpr double kPi = 3.14159265358979323846;

// Plain copy of what the getters report, with the status beside it so that a caller can check a
// refusal and the values together. Rotations are in radians.
struct Result {
    int32_t status;
    double cx, cy, xLength, yLength, xRotation, yRotation;
};

// Runs the function and reads the rectangle back through its public getters. The getters run even
// when the status is a failure, so a caller must look at status before relying on the other
// fields.
Result principal(qmevo_synth_featureSet* set, int32_t weightedOnly) {
    qmath_shapeAffineRect r;
    // Zeroed because a refused call leaves the rectangle untouched, and the getters below would
    // otherwise read indeterminate memory.
    std::memset(&r, 0, sizeof r);
    Result out{};
    out.status = qmevo_synth_featureSet_getEncloseImagePrincipalRect(set, weightedOnly, &r);
    const qmath_vect c = qmath_shapeAffineRect_getCenter(&r);
    out.cx = c.x;
    out.cy = c.y;
    out.xLength = qmath_shapeAffineRect_getXLength(&r);
    out.yLength = qmath_shapeAffineRect_getYLength(&r);
    out.xRotation = qmath_shapeAffineRect_getXRotation(&r);
    out.yRotation = qmath_shapeAffineRect_getYRotation(&r);
    return out;
}

class PrincipalRect : public qmevo::test::FaultPlatformTest {};

TEST_F(PrincipalRect, MatchesTheWorkedCases) {
    struct Case {
        const char* what;
        std::vector<Point> points;
        int32_t weightedOnly;
        double angle, xLength, yLength, cx, cy;
        bool exact = false;  // the values come out exactly, not up to rounding
    };
    const double r2 = std::sqrt(2.0);
    // Lengths run between the outermost positions along each axis. For the diagonal, (0,0) to
    // (2,2) gives 2 * sqrt(2) along pi/4, nothing across it, and the midpoint (1,1) as centre. In
    // the weighted case the weights 0 and -1 drop out, leaving (0,0) and (4,0): length 4, centre
    // (2,0).
    const std::vector<Case> cases = {
        {"one point", {{3, 4}}, 0, 0.0, 0.0, 0.0, 3.0, 4.0},
        {"several at one position: both lengths exactly 0",
         {{7.5, -2.25}, {7.5, -2.25}, {7.5, -2.25}},
         0,
         0.0,
         0.0,
         0.0,
         7.5,
         -2.25,
         true},
        {"a line along x", {{0, 0}, {2, 0}}, 0, 0.0, 2.0, 0.0, 1.0, 0.0},
        {"a line along y: the first side runs along y", {{0, 0}, {0, 2}}, 0, kPi / 2, 2.0, 0.0, 0.0, 1.0},
        {"the diagonal", {{0, 0}, {1, 1}, {2, 2}}, 0, kPi / 4, 2 * r2, 0.0, 1.0, 1.0},
        {"the unit square is axis-aligned, exactly",
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
         0,
         0.0,
         1.0,
         1.0,
         0.5,
         0.5,
         true},
        {"weighted: only a positive and a NaN weight take part",
         {{100, 100, 0.0f}, {-50, 7, -1.0f}, {0, 0, 1.0f}, {4, 0, kNaNf}},
         1,
         0.0,
         4.0,
         0.0,
         2.0,
         0.0},
        {"a weightedOnly of 256 behaves as 1",
         {{100, 100, 0.0f}, {0, 0, 1.0f}, {4, 0, kNaNf}},
         256,
         0.0,
         4.0,
         0.0,
         2.0,
         0.0},
        {"unweighted: every weight takes part",
         {{0, 0, -1.0f}, {2, 0, 0.0f}, {1, 0, kNaNf}},
         0,
         0.0,
         2.0,
         0.0,
         1.0,
         0.0},
        {"a steeper line than the diagonal",
         {{0, 0}, {1, -3}},
         0,
         qmevo::trig::atan2(-3.0, 1.0),
         std::sqrt(10.0),
         0.0,
         0.5,
         -1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedSet set(c.points);
        const Result r = principal(set.get(), c.weightedOnly);
        // ASSERT rather than EXPECT: after a failure the remaining values would just be the zeros
        // from principal().
        ASSERT_EQ(r.status, 0);
        // Both axes must report the same angle, bit for bit, in the rounded cases too: the
        // rectangle is not skewed.
        EXPECT_EQ(r.yRotation, r.xRotation);
        if (c.exact) {
            EXPECT_EQ(r.xRotation, c.angle);
            EXPECT_EQ(r.xLength, c.xLength);
            EXPECT_EQ(r.yLength, c.yLength);
        } else {
            EXPECT_NEAR(r.xRotation, c.angle, 1e-15);
            EXPECT_NEAR(r.xLength, c.xLength, 1e-14);
            EXPECT_NEAR(r.yLength, c.yLength, 1e-14);
        }
        EXPECT_NEAR(r.cx, c.cx, 1e-14);
        EXPECT_NEAR(r.cy, c.cy, 1e-14);
    }
}

TEST_F(PrincipalRect, NoFeatureTakingPartIsErrNoFeaturesWithNoCall) {
    OwnedSet empty;
    // Both signed zeros and a negative weight satisfy weight <= 0, so with weightedOnly set none
    // of the three takes part.
    OwnedSet leftOut({{1, 1, 0.0f}, {2, 2, -0.0f}, {3, 3, -1.0f}});
    struct Case {
        qmevo_synth_featureSet* set;
        int32_t weightedOnly;
    };
    // leftOut is tried with 1 alone, since with 0 all its features would take part and a rectangle
    // would result.
    for (const Case& c : {Case{empty.get(), 0}, Case{empty.get(), 1}, Case{leftOut.get(), 1}}) {
        qmath_shapeAffineRect r;
        // A recognisable fill, so that a write to the output shows up in the memcmp below.
        std::memset(&r, 0x5A, sizeof r);
        qmath_shapeAffineRect before = r;
        fault::reset();
        EXPECT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(c.set, c.weightedOnly, &r), errNoFeatures);
        EXPECT_TRUE(fault::calls().empty());
        EXPECT_EQ(0, std::memcmp(&r, &before, sizeof r));
    }
}

TEST_F(PrincipalRect, CallsTheSupportServicesInOrderAndStopsAtAFailure) {
    OwnedSet set({{0, 0}, {3, 1}, {1, 2}});
    const std::vector<const char*> order = {"qmath_vect_initLengthAngle", "qmath_vect_initLengthAngle",
                                            "qmath_vect_initMultiply",    "qmath_vect_initMultiply",
                                            "qmath_vect_initAdd",         "qmath_shapeAffineRect_initCenter"};
    qmath_shapeAffineRect r;
    fault::reset();
    // Status 6 is positive, so it is not a failure: all six services must run, and the function
    // must hand back the 6 instead of turning it into 0.
    fault::inject("qmath_shapeAffineRect_initCenter", 1, 6);
    EXPECT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(set.get(), 0, &r), 6);
    // Converted to std::string so that the names are compared by their text and not by pointer.
    EXPECT_EQ(fault::services(), std::vector<std::string>(order.begin(), order.end()));

    // The k-th call failing: its status, no later call, the output untouched.
    for (int64_t k = 1; k <= int64_t(order.size()); ++k) {
        SCOPED_TRACE(k);
        std::memset(&r, 0x5A, sizeof r);
        const qmath_shapeAffineRect before = r;
        fault::reset();
        // Each k injects its own status, -101 for the first call down to -106 for the sixth, so
        // the returned value tells which call it came from.
        fault::inject(fault::kAnyService, k, -int32_t(k) - 100);
        EXPECT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(set.get(), 0, &r), -int32_t(k) - 100);
        // The failing call is itself recorded, so exactly k entries mean that nothing ran after
        // it.
        EXPECT_EQ(fault::calls().size(), size_t(k));
        EXPECT_EQ(0, std::memcmp(&r, &before, sizeof r));
    }
}

// The angle does not depend on the scale of the spread: moments near 1e-200
// underflow b^2 + a^2, moments near 1e160 overflow it.
TEST_F(PrincipalRect, AngleSurvivesTinyAndHugeSpreads) {
    const double expected = std::atan2(3.0, 1.0);
    for (const double scale : {1e-100, 1e80, 1.0}) {
        SCOPED_TRACE(scale);
        std::vector<Point> points;
        // Five points on the line y = 3x, from (0,0) to (4,12) times the scale. The length is
        // therefore 4 * sqrt(10) times the scale, with no extent across the line.
        for (int t = 0; t < 5; ++t) points.push_back({t * scale, 3.0 * t * scale});
        OwnedSet set(points);
        const Result r = principal(set.get(), 0);
        ASSERT_EQ(r.status, 0);
        EXPECT_NEAR(r.xRotation, expected, 1e-12);
        // Divided by the scale first, so that one tolerance serves spreads of 1e-100 and 1e80
        // alike.
        EXPECT_NEAR(r.xLength / scale, 4.0 * std::sqrt(10.0), 1e-9);
        EXPECT_LE(std::abs(r.yLength / scale), 1e-9);
    }
}

TEST_F(PrincipalRect, EncloseEveryPositionThatTakesPart) {
    // A fixed seed, so the engine yields the same sequence on each run.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> coord(-1000.0, 1000.0);
    std::uniform_real_distribution<double> spread(0.001, 50.0);
    std::uniform_int_distribution<int> weightKind(0, 4);
    const float weights[] = {1.0f, 0.0f, -0.0f, -3.0f, kNaNf};
    for (int trial = 0; trial < 200; ++trial) {
        // Set sizes cycle from 1 to 37: trial 36 has 37 points and trial 37 starts again with one.
        const int n = 1 + trial % 37;
        const double angle = coord(rng);
        const double sx = spread(rng);
        const double sy = spread(rng);
        std::vector<Point> points;
        for (int i = 0; i < n; ++i) {
            // coord spans 1000 either way, so the 1e-3 leaves a within sx of zero and b within sy.
            // The cloud is then turned by angle and moved to around (300, -40), away from the
            // origin.
            const double a = coord(rng) * sx * 1e-3;
            const double b = coord(rng) * sy * 1e-3;
            points.push_back({a * std::cos(angle) - b * std::sin(angle) + 300.0,
                              a * std::sin(angle) + b * std::cos(angle) - 40.0, weights[weightKind(rng)]});
        }
        OwnedSet set(points);
        for (const int32_t weightedOnly : {0, 1}) {
            qmath_shapeAffineRect rect;
            const int32_t status = qmevo_synth_featureSet_getEncloseImagePrincipalRect(set.get(), weightedOnly, &rect);
            bool any = false;
            // Written as a negated <= so that a NaN weight counts as taking part; weight > 0 would
            // leave it out.
            for (const Point& p : points) any = any || weightedOnly == 0 || !(p.weight <= 0.0f);
            // Small sets can draw nothing but zero and negative weights, and then a refusal is the
            // right answer.
            if (!any) {
                EXPECT_EQ(status, errNoFeatures);
                continue;
            }
            ASSERT_EQ(status, 0);
            const qmath_vect c = qmath_shapeAffineRect_getCenter(&rect);
            const double th = qmath_shapeAffineRect_getXRotation(&rect);
            // An axis has no forward direction, so half a turn covers every orientation.
            EXPECT_GE(th, -kPi / 2);
            EXPECT_LE(th, kPi / 2);
            const double hx = qmath_shapeAffineRect_getXLength(&rect) / 2;
            const double hy = qmath_shapeAffineRect_getYLength(&rect) / 2;
            const double tol = 1e-9;
            for (const Point& p : points) {
                if (weightedOnly != 0 && p.weight <= 0.0f) continue;
                const double dx = p.x - c.x;
                const double dy = p.y - c.y;
                // Turning the offset from the centre by -th gives its coordinates along the two
                // sides, each of which may reach half that side's length. For the diagonal case,
                // point (2,2) lies (1,1) from the centre: sqrt(2) along the first side, equal to
                // hx, and 0 across.
                EXPECT_LE(std::abs(dx * std::cos(th) + dy * std::sin(th)), hx + tol);
                EXPECT_LE(std::abs(-dx * std::sin(th) + dy * std::cos(th)), hy + tol);
            }
        }
    }
}

TEST_F(PrincipalRect, HostileCoordinatesGiveAStatusAndNoUndefinedBehaviour) {
    const double inf = qmevo::test::kInf;
    const double nan = qmevo::test::kNaN;
    // The third cloud's x range, 1e308 - (-1e308), overflows to infinity; in the fourth, products
    // of such tiny coordinates underflow to zero.
    const std::vector<std::vector<Point>> clouds = {
        {{nan, 1.0}, {2.0, 3.0}},
        {{inf, 0.0}, {0.0, -inf}},
        {{1e308, -1e308}, {-1e308, 1e308}, {1e308, 1e308}},
        {{5e-324, 0.0}, {0.0, 5e-324}, {-5e-324, 5e-324}},
    };
    for (size_t i = 0; i < clouds.size(); ++i) {
        SCOPED_TRACE(i);
        OwnedSet set(clouds[i]);
        const Result r = principal(set.get(), 0);
        if (i == 0) {
            EXPECT_EQ(r.status, qsys_errBadArgument);  // NaN moments: the rectangle is refused
        } else if (r.status >= 0) {
            // A NaN length would fail this comparison too, so an accepted rectangle has real,
            // non-negative sides.
            EXPECT_GE(r.xLength, 0.0);
            EXPECT_GE(r.yLength, 0.0);
        } else {
            EXPECT_EQ(r.status, qsys_errBadArgument);
        }
    }
    // Subnormal spreads still give a rectangle.
    OwnedSet tiny({{5e-324, 0.0}, {0.0, 5e-324}, {-5e-324, 5e-324}});
    // The loop would also accept a refusal of this same cloud; here it must succeed.
    EXPECT_EQ(principal(tiny.get(), 0).status, 0);
}

}  // namespace
