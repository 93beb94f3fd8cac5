// The conventions the documentation states, pinned so that they cannot drift:
// the principal angle's direction and range, which side is the first, the
// order of the corners, and what the integer width counts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.h"

namespace {

using qmevo::test::OwnedSet;
using qmevo::test::Point;

constexpr double kPi = M_PI;

qmath_shapeAffineRect principal(const std::vector<Point>& points) {
    OwnedSet set(points);
    qmath_shapeAffineRect r;
    EXPECT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(set.get(), 0, &r), 0);
    return r;
}

TEST(Conventions, AngleTurnsFromXTowardsYAndLiesInMinusHalfPiToHalfPi) {
    struct Case {
        const char* what;
        std::vector<Point> points;
        double angle;
    };
    const std::vector<Case> cases = {
        // y points down: a line towards the bottom right has a positive angle.
        {"down and right: +pi/4", {{0, 0}, {1, 1}, {2, 2}}, kPi / 4},
        {"up and right: -pi/4", {{0, 0}, {1, -1}, {2, -2}}, -kPi / 4},
        {"vertical: +pi/2, never -pi/2", {{5, 0}, {5, 3}, {5, 9}}, kPi / 2},
        {"horizontal: 0", {{0, 7}, {4, 7}}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qmath_shapeAffineRect r = principal(c.points);
        EXPECT_NEAR(qmath_shapeAffineRect_getXRotation(&r), c.angle, 1e-15);
        EXPECT_EQ(qmath_shapeAffineRect_getYRotation(&r), qmath_shapeAffineRect_getXRotation(&r));
    }
}

TEST(Conventions, FirstSideRunsAlongTheGreatestSpread) {
    // Long along 30 degrees, short across it.
    std::vector<Point> points;
    const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
    for (int i = -10; i <= 10; ++i) {
        for (const double across : {-1.0, 1.0}) points.push_back({i * c - across * s, i * s + across * c});
    }
    const qmath_shapeAffineRect r = principal(points);
    EXPECT_NEAR(qmath_shapeAffineRect_getXRotation(&r), kPi / 6, 1e-12);
    EXPECT_NEAR(qmath_shapeAffineRect_getXLength(&r), 20.0, 1e-12);
    EXPECT_NEAR(qmath_shapeAffineRect_getYLength(&r), 2.0, 1e-12);
}

TEST(Conventions, CornersRunTopLeftTopRightBottomRightBottomLeft) {
    // An axis-aligned 4 x 2 rectangle of points centred on (10, 20), y down.
    const qmath_shapeAffineRect r = principal({{8, 19}, {12, 19}, {12, 21}, {8, 21}});
    ASSERT_EQ(qmath_shapeAffineRect_getXRotation(&r), 0.0);
    qmath_vect corners[4];
    ASSERT_EQ(qmath_shapeAffineRect_getCorners(&r, corners), 0);
    const double expected[4][2] = {{8, 19}, {12, 19}, {12, 21}, {8, 21}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(corners[i].x, expected[i][0], 1e-12) << i;
        EXPECT_NEAR(corners[i].y, expected[i][1], 1e-12) << i;
    }
}

TEST(Conventions, IntegerWidthRunsFromFloorToCeilingNotAPixelCount) {
    OwnedSet set({{2.0, 5.0}, {6.0, 5.0}, {3.5, 5.25}});
    qstd_rect32 box;
    ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBox(set.get(), &box), 0);
    EXPECT_EQ(box.x, 2);
    EXPECT_EQ(box.width, 4);  // 2 to 6, not the 5 pixels 2..6 inclusive
    EXPECT_EQ(box.y, 5);
    EXPECT_EQ(box.height, 1);  // 5 to ceil(5.25) = 6
}

}  // namespace
