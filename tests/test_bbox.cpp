// Axis-aligned bounding box, exact and in whole pixels.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fault_fixture.hpp"
#include "featureset_test_support.hpp"
#include "float_narrowing.hpp"
#include "qmevo/synth_featureSet.h"

namespace {

namespace fault = qplatform::fault;

using qmevo::test::kNaNf;
using qmevo::test::OwnedSet;
using qmevo::test::Point;

// Expected integer rectangle of a case. The origin is the floor of the narrowed minimum and the
// size runs to the ceiling of the narrowed maximum, at least 1 once a feature takes part. All four
// fields are zero when none does.
struct Box {
    int32_t x, y, w, h;
};
// Expected exact rectangle: the minimum and the plain difference of the extremes in double, so a
// single feature has size 0 here but 1 in Box.
struct BoxD {
    double x, y, w, h;
};

class BoundingBox : public qmevo::test::FaultPlatformTest {};

TEST_F(BoundingBox, MatchesTheWorkedCases) {
    struct Case {
        const char* what;
        std::vector<Point> points;
        int32_t weightedOnly;
        BoxD exact;
        Box integer;
    };
    // For the quarter pixels, x runs from floor(1.25) = 1 to ceil(3.75) = 4, so the width is 3.
    // Both y ends are 2.5, giving floor 2, ceiling 3 and height 1. A weightedOnly of 256 has a
    // zero low byte, so the flag must be tested as a whole integer and not cut to eight bits.
    const std::vector<Case> cases = {
        {"one feature", {{3.0, 4.0}}, 0, {3.0, 4.0, 0.0, 0.0}, {3, 4, 1, 1}},
        {"quarter pixels", {{1.25, 2.5}, {3.75, 2.5}}, 0, {1.25, 2.5, 2.5, 0.0}, {1, 2, 3, 1}},
        {"width is ceil minus floor, not a pixel count",
         {{2.0, 5.0}, {6.0, 5.0}},
         0,
         {2.0, 5.0, 4.0, 0.0},
         {2, 5, 4, 1}},
        {"negative coordinates", {{-1.5, -0.5}, {-0.5, -1.5}}, 0, {-1.5, -1.5, 1.0, 1.0}, {-2, -2, 2, 2}},
        {"narrowing rounds 1 - 1e-8 up to 1", {{1.0 - 1e-8, 0.0}}, 0, {1.0 - 1e-8, 0.0, 0.0, 0.0}, {1, 0, 1, 1}},
        {"narrowing rounds 2 + 1e-8 down to 2",
         {{1.0, 0.0}, {2.0 + 1e-8, 0.0}},
         0,
         {1.0, 0.0, 1.0 + 1e-8, 0.0},
         {1, 0, 1, 1}},
        {"weighted, left-out features first",
         {{100, 100, 0.0f}, {50, 50, -1.0f}, {10, 20, -0.0f}, {5, 6, 2.0f}, {7, 1, 0.5f}},
         1,
         {5.0, 1.0, 2.0, 5.0},
         {5, 1, 2, 5}},
        {"weighted takes NaN weights",
         {{9, 9, 0.0f}, {1, 2, kNaNf}, {3, 5, 1.0f}},
         256,
         {1.0, 2.0, 2.0, 3.0},
         {1, 2, 2, 3}},
        {"unweighted ignores weights", {{9, 9, 0.0f}, {1, 2, -5.0f}}, 0, {1.0, 2.0, 8.0, 7.0}, {1, 2, 8, 7}},
        {"width beyond the 32-bit range saturates",
         {{-2e9, 0.0}, {2e9, 1.0}},
         0,
         {-2e9, 0.0, 4e9, 1.0},
         {-2000000000, 0, INT32_MAX, 1}},
        {"empty set: the null rectangles stay", {}, 1, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"weighted, none taking part: the null rectangles stay",
         {{1, 1, 0.0f}, {2, 2, -0.0f}, {3, 3, -1.0f}},
         1,
         {0, 0, 0, 0},
         {0, 0, 0, 0}},
        // Floats near 2^31 are 128 apart; rounding the doubles themselves
        // would give (2147483000, -2147483584, 584, 584).
        {"near 2^31 the narrowed ends decide",
         {{2147483000.0, -2147483000.0}, {2147483583.9, -2147483583.9}},
         0,
         {2147483000.0, -2147483583.9, 2147483583.9 - 2147483000.0, 2147483583.9 - 2147483000.0},
         {2147483008, -2147483520, 512, 512}},
        {"a maximum that narrows to 2^31 saturates",
         {{2147483000.0, 0.0}, {2147483584.0, 0.0}},
         0,
         {2147483000.0, 0.0, 584.0, 0.0},
         {2147483008, 0, INT32_MAX - 2147483008, 1}},
        {"coordinates beyond the 32-bit range saturate",
         {{-1e300, -1e20}, {1e300, 1e20}},
         0,
         {-1e300, -1e20, 2e300, 2e20},
         {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedSet set(c.points);
        // Both rectangles start at -9, a value that no case expects, so a field the query fails to
        // write shows up, also in the cases that expect null rectangles.
        qstd_rect32 r{-9, -9, -9, -9};
        qstd_rectD d{-9, -9, -9, -9};
        ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), c.weightedOnly, &r, &d), 0);
        EXPECT_EQ(d.x, c.exact.x);
        EXPECT_EQ(d.y, c.exact.y);
        EXPECT_EQ(d.width, c.exact.w);
        EXPECT_EQ(d.height, c.exact.h);
        EXPECT_EQ(r.x, c.integer.x);
        EXPECT_EQ(r.y, c.integer.y);
        EXPECT_EQ(r.width, c.integer.w);
        EXPECT_EQ(r.height, c.integer.h);
        // The plain query takes no weight flag, so it can be compared with the exact one only
        // where that ran unweighted. There the two integer rectangles must agree in every byte.
        if (c.weightedOnly == 0) {
            qstd_rect32 plain{};
            ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBox(set.get(), &plain), 0);
            EXPECT_EQ(0, std::memcmp(&plain, &r, sizeof r));
        }
    }
}

// The narrowing before the rounding to pixels, where a plain cast would be
// undefined: beyond FLT_MAX, values below the halfway point to 2^128 give
// FLT_MAX and the rest infinity, as IEEE rounding to nearest does. Through
// the query both saturate alike, so the bounds are checked here.
TEST(FloatNarrowing, RoundsToNearestAndOverflowsAtTheHalfwayPointToTwoToThe128) {
    // Midway between FLT_MAX, 0x1.fffffep127, and 2^128. A value exactly here is a tie and goes to
    // infinity, while the next double below still gives FLT_MAX.
    const double halfway = 0x1.ffffffp127;
    // Ties go to the neighbour with the even significand: 16777217 lies between the floats
    // 16777216 and 16777218 and gives the first. 2147483584 is 64 below 2^31, midway between
    // 2147483520 and 2147483648, and goes up. That is why the box case with this maximum
    // saturates.
    const struct {
        double value;
        float narrowed;
    } cases[] = {
        {0x1.fffffcp127, 0x1.fffffcp127f},  // the float below FLT_MAX stays itself
        {0x1.fffffdp127, 0x1.fffffcp127f},  // a tie: to the even neighbour, not to FLT_MAX
        {3e38, 3e38f},
        {0x1.fffffep127, FLT_MAX},
        {std::nextafter(0x1.fffffep127, INFINITY), FLT_MAX},
        {std::nextafter(halfway, 0.0), FLT_MAX},
        {halfway, INFINITY},
        {std::nextafter(halfway, INFINITY), INFINITY},
        {1e39, INFINITY},
        {DBL_MAX, INFINITY},
        {INFINITY, INFINITY},
        {1.0 - 1e-8, 1.0f},
        {0x1.000001p0, 1.0f},                  // a tie: to the even neighbour
        {0x1.0000010000001p0, 0x1.000002p0f},  // just past the tie
        {16777217.0, 16777216.0f},
        {2147483583.9, 2147483520.0f},
        {2147483584.0, 2147483648.0f},
        {0x1p-150, 0.0f},  // half the smallest subnormal: a tie, to zero
        {0x1.0000000000001p-150, 0x1p-149f},
        {0.0, 0.0f},
    };
    // Comparing the bit patterns tells -0.0f from 0.0f, which compare equal as floats.
    auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    for (const auto& c : cases) {
        // Rounding to nearest is symmetric, so each row also holds with both sides negated. The
        // zero row then asks that -0.0 stays -0.0f.
        for (const double sign : {1.0, -1.0}) {
            const double v = sign * c.value;
            const float want = static_cast<float>(sign) * c.narrowed;
            EXPECT_EQ(bits(qmevo::geometry::narrowToFloat(v)), bits(want)) << std::hexfloat << v;
        }
    }
    // NaN stays out of the table because the bit comparison there would also pin its sign and
    // payload; only its being NaN is required.
    EXPECT_TRUE(std::isnan(qmevo::geometry::narrowToFloat(std::nan(""))));
}

TEST_F(BoundingBox, ANegativeCountReadsAsEmpty) {
    OwnedSet empty;
    // A count that a set never holds reads as empty.
    qmevo_synth_featureSet bogus = *empty.get();
    // bogus is a plain copy of the C record and is never destructed, so whatever the set owns is
    // still released once, by empty.
    bogus.numFeatures = -3;
    qstd_rect32 r{5, 5, 5, 5};
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBox(&bogus, &r), 0);
    EXPECT_EQ(r.width, 0);
}

// Statuses are forced into the two null-rectangle calls to show their order. The integer rectangle
// is set first and the exact one second, a positive status lets the work go on, and a negative one
// ends the query at once.
TEST_F(BoundingBox, StatusIsThatOfTheLastNullRectangle) {
    OwnedSet set({{1.0, 2.0}, {3.0, 5.0}});
    qstd_rect32 r;
    qstd_rectD d{7, 7, 7, 7};

    fault::reset();
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 0, nullptr, nullptr), 0);
    // With no output asked for, the query makes no service call at all.
    EXPECT_TRUE(fault::calls().empty());

    fault::reset();
    fault::inject("qstd_rect32_initNull", 1, 3);
    fault::inject("qstd_rectD_initNull", 1, 4);
    // Both calls succeed with a positive status, and the result is 4 and not 3 because the exact
    // rectangle comes second.
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 0, &r, &d), 4);
    fault::reset();
    fault::inject("qstd_rect32_initNull", 1, 3);
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 0, &r, nullptr), 3);
    fault::reset();
    fault::inject("qstd_rectD_initNull", 1, 4);
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 0, nullptr, &d), 4);
    // The positive status did not stop the query: the height is still computed, 5.0 - 2.0 = 3.0.
    EXPECT_EQ(d.height, 3.0);

    // A failing integer null rectangle leaves the exact one untouched.
    d = qstd_rectD{7, 7, 7, 7};
    fault::reset();
    fault::inject("qstd_rect32_initNull", 1, -11);
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 0, &r, &d), -11);
    EXPECT_EQ(d.x, 7.0);
    // A failing exact null rectangle leaves the integer one null.
    r = qstd_rect32{7, 7, 7, 7};
    fault::reset();
    fault::inject("qstd_rectD_initNull", 1, -12);
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 0, &r, &d), -12);
    // The bitwise or is zero only if all four fields are, so the 7s were replaced by the null
    // rectangle and no bounds were written after it.
    EXPECT_EQ(r.x | r.y | r.width | r.height, 0);
    EXPECT_EQ(d.x, 7.0);
}

// Only the statuses are checked, and what the rectangles hold for such input is left open. The
// points mix NaN, infinities, values beyond the float range and the smallest subnormal double.
TEST_F(BoundingBox, HostileCoordinatesGiveNoUndefinedBehaviour) {
    const double inf = qmevo::test::kInf;
    const double nan = qmevo::test::kNaN;
    OwnedSet set({{nan, 1.0}, {inf, -inf}, {1e308, -1e308}, {5e-324, -5e-324}, {nan, nan}});
    qstd_rect32 r;
    qstd_rectD d;
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 0, &r, &d), 0);
    EXPECT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.get(), 1, &r, &d), 0);
}

}  // namespace
