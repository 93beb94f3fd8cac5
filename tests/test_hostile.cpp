// Hostile numbers: the queries and the conversion on NaN, infinite, subnormal
// and huge values, and on degenerate counts. No crash, no undefined behaviour
// (the sanitizer builds run this too), and a status that tells the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.h"

namespace {

using qmevo::test::elements;
using qmevo::test::kInf;
using qmevo::test::kNaN;
using qmevo::test::kNaNf;
using qmevo::test::OwnedSet;
using qmevo::test::Point;
using qmevo::test::setTransform;

// Feeds NaN, infinite, subnormal, huge, repeated and absent points to the bounding box, the
// principal rectangle and the conversion to chains, and checks each status and value that comes
// back. Except for the test of identical points, which constructs and destructs its own set, the
// tests hand an OwnedSet to runAll and compare the Outcome it returns. runAll keeps the three
// statuses apart, because one query may refuse a set that the other two accept.
constexpr float kInfF = std::numeric_limits<float>::infinity();

// The lengths and the angle mean something only when rectStatus is not negative; otherwise they
// keep the zeros that runAll starts from.
struct Outcome {
    int32_t boxStatus;
    qstd_rect32 box;
    qstd_rectD exact;
    int32_t rectStatus;
    double xLength, yLength, angle;
    int32_t convertStatus;
};

Outcome runAll(qmevo_synth_featureSet* set, int32_t weighted) {
    Outcome o{};
    o.boxStatus = qmevo_synth_featureSet_getImageBoundingBoxExact(set, weighted, &o.box, &o.exact);
    qmath_shapeAffineRect r;
    o.rectStatus = qmevo_synth_featureSet_getEncloseImagePrincipalRect(set, weighted, &r);
    // r has no initial value, so the getters may read it only after the query has filled it.
    if (o.rectStatus >= 0) {
        o.xLength = qmath_shapeAffineRect_getXLength(&r);
        o.yLength = qmath_shapeAffineRect_getYLength(&r);
        o.angle = qmath_shapeAffineRect_getXRotation(&r);
    }
    qfeat_featureletChainSet chains;
    // EXPECT rather than ASSERT: a fatal assertion returns void, which a function returning an
    // Outcome cannot do.
    EXPECT_EQ(qfeat_featureletChainSet_construct(&chains), 0);
    o.convertStatus = qmevo_synth_featureSet_convert(set, &chains);
    EXPECT_EQ(qfeat_featureletChainSet_destruct(&chains), 0);
    return o;
}

TEST(Hostile, NonFiniteAndExtremeCoordinatesGiveTruthfulStatuses) {
    struct Case {
        const char* what;
        std::vector<Point> points;
        bool principalRefused;  // qmath_shapeAffineRect_initCenter refuses NaN or negative sides
    };
    // The refusal turns on squares: 1e308 squared passes the largest double, about 1.8e308, while
    // 3e150 squared is 9e300 and still fits.
    const std::vector<Case> cases = {
        {"a NaN x", {{kNaN, 1.0}, {2.0, 3.0}, {4.0, 0.0}}, true},
        {"NaN everywhere", {{kNaN, kNaN}, {kNaN, kNaN}}, true},
        {"infinities", {{kInf, 0.0}, {0.0, -kInf}, {1.0, 1.0}}, true},
        {"+-1e308: the moments overflow", {{1e308, -1e308}, {-1e308, 1e308}}, true},
        {"1e150: large but the moments hold", {{1e150, -1e150}, {-1e150, 1e150}, {3e150, 0.0}}, false},
        {"subnormals", {{5e-324, -5e-324}, {0.0, 1e-310}, {-2e-320, 0.0}}, false},
        {"one feature", {{-7.25, 3.5}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedSet set(c.points);
        setTransform(set.get(), 2.0, 0.5, 1.0, 1.0);
        const Outcome o = runAll(set.get(), 0);
        EXPECT_EQ(o.boxStatus, 0);
        EXPECT_GE(o.convertStatus, 0);
        // Only the rectangle may refuse; the box and the conversion must succeed on the same
        // points, checked just above.
        if (c.principalRefused) {
            EXPECT_EQ(o.rectStatus, qsys_errBadArgument);
        } else {
            ASSERT_EQ(o.rectStatus, 0);
            EXPECT_GE(o.xLength, 0.0);
            EXPECT_GE(o.yLength, 0.0);
            // An axis has no sense of direction, so half a turn of angles is enough to name each
            // one.
            EXPECT_LE(std::abs(o.angle), M_PI / 2);
        }
    }
}

TEST(Hostile, HugeSpreadsOverflowToInfinityAndSaturate) {
    OwnedSet set({{1e308, -1e308}, {-1e308, 1e308}});
    const Outcome o = runAll(set.get(), 0);
    EXPECT_EQ(o.exact.x, -1e308);
    EXPECT_EQ(o.exact.width, kInf);  // 1e308 - (-1e308) overflows
    EXPECT_EQ(o.box.x, INT32_MIN);
    EXPECT_EQ(o.box.width, INT32_MAX);  // saturated, not wrapped
    EXPECT_EQ(o.box.height, INT32_MAX);

    // A NaN coordinate is never an extreme: the other features still bound the box.
    OwnedSet partly({{kNaN, 5.0}, {2.0, kNaN}, {4.0, 1.0}});
    // The two coordinates count separately: x comes from 2 and 4, y from 5 and 1, so a point with
    // one NaN still gives its other coordinate.
    const Outcome p = runAll(partly.get(), 0);
    EXPECT_EQ(p.exact.x, 2.0);
    EXPECT_EQ(p.exact.width, 2.0);
    EXPECT_EQ(p.exact.y, 1.0);
    EXPECT_EQ(p.exact.height, 4.0);
    OwnedSet allNaN({{kNaN, kNaN}});
    const Outcome q = runAll(allNaN.get(), 0);
    // These are the values of a minimum still at +inf and a maximum still at -inf: the width is
    // -inf - inf = -inf.
    EXPECT_EQ(q.exact.x, kInf);
    EXPECT_EQ(q.exact.width, -kInf);
}

TEST(Hostile, NonFiniteWeightsAndMagnitudesFollowTheSelectionAndFlagRules) {
    OwnedSet set({{1.0, 1.0, kInfF}, {9.0, 9.0, -kInfF}, {3.0, 5.0, kNaNf}, {-4.0, 0.0, 0.0f}});
    set->features[0].magnitude = kInfF;
    set->features[1].magnitude = -kInfF;
    set->features[2].magnitude = kNaNf;
    const Outcome o = runAll(set.get(), 1);
    EXPECT_EQ(o.exact.x, 1.0);  // +inf and NaN weights take part, -inf and 0 do not
    // The points taken are (1, 1) and (3, 5). Including the -inf one would make the width 8, and
    // the zero-weight one would move x to -4.
    EXPECT_EQ(o.exact.width, 2.0);
    EXPECT_EQ(o.exact.height, 4.0);

    qfeat_featureletChainSet chains;
    ASSERT_EQ(qfeat_featureletChainSet_construct(&chains), 0);
    ASSERT_GE(qmevo_synth_featureSet_convert(set.get(), &chains), 0);
    EXPECT_EQ(elements(chains.featurelets)[0].flags, 2u);
    // Element 1 is the feature that the weighted box left out: the conversion keeps it in its
    // place, with no flag set.
    EXPECT_EQ(elements(chains.featurelets)[1].flags, 0u);
    EXPECT_EQ(elements(chains.featurelets)[2].flags, 2u);
    EXPECT_EQ(elements(chains.featurelets)[0].magnitude, double(kInfF));
    EXPECT_TRUE(std::isnan(elements(chains.featurelets)[2].weight));
    EXPECT_EQ(qfeat_featureletChainSet_destruct(&chains), 0);
}

TEST(Hostile, MillionsOfIdenticalPointsGiveZeroSides) {
    const int32_t n = 3000000;
    qmevo_synth_featureSet set;
    ASSERT_EQ(qmevo_synth_featureSet_construct(&set), 0);
    ASSERT_EQ(qmevo_synth_featureSet_alloc(&set, n, 0), 0);
    for (int32_t i = 0; i < n; ++i) set.features[i] = qmevo_synth_feature{1234.5678, -98.7654321, 0.0f, 1.0f, 1.0f, 0};
    qmath_shapeAffineRect r;
    ASSERT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(&set, 1, &r), 0);
    // The sides must be exactly 0, so rounding in sums over three million terms may not leave a
    // tiny spread; the centre is allowed 1e-9.
    EXPECT_EQ(qmath_shapeAffineRect_getXLength(&r), 0.0);
    EXPECT_EQ(qmath_shapeAffineRect_getYLength(&r), 0.0);
    const qmath_vect c = qmath_shapeAffineRect_getCenter(&r);
    EXPECT_NEAR(c.x, 1234.5678, 1e-9);
    EXPECT_NEAR(c.y, -98.7654321, 1e-9);
    qstd_rect32 box;
    ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBox(&set, &box), 0);
    EXPECT_EQ(box.x, 1234);
    EXPECT_EQ(box.width, 1);  // ceil - floor of one float is 1 here; 0 would become 1 as well
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&set), 0);
}

TEST(Hostile, EmptySetsAreValidEverywhere) {
    OwnedSet set;
    for (const int32_t weighted : {0, 1}) {
        const Outcome o = runAll(set.get(), weighted);
        EXPECT_EQ(o.boxStatus, 0);
        EXPECT_EQ(o.box.width, 0);
        // No features is a status of its own for the rectangle, while the box and the conversion
        // treat an empty set as success.
        EXPECT_EQ(o.rectStatus, errNoFeatures);
        EXPECT_GE(o.convertStatus, 0);
    }
}

}  // namespace
