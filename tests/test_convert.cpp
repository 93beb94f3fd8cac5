// Conversion into a featurelet chain set: values, statuses and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fault_fixture.hpp"
#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.h"
#include "qmevo_trig.hpp"

namespace {

namespace fault = qplatform::fault;

using qmevo::test::elements;
using qmevo::test::kNaNf;
using qmevo::test::setTransform;
using ::testing::ElementsAre;

// Negative, so the conversion treats it as a failure, and compared exactly, so a different failing
// status cannot pass for it.
constexpr int32_t kFail = -0x4242;

// Gives each test a constructed feature set as the input and a constructed chain set as the
// output.
class Convert : public qmevo::test::FaultPlatformTest {
protected:
    void SetUp() override {
        // The base reset comes first so that no earlier injection can reach the two construct
        // calls.
        FaultPlatformTest::SetUp();
        ASSERT_EQ(qmevo_synth_featureSet_construct(&set), 0);
        ASSERT_EQ(qfeat_featureletChainSet_construct(&chains), 0);
    }
    void TearDown() override {
        // Clears what a test left pending before the destructs run, since an injected failure
        // could otherwise hit them.
        FaultPlatformTest::TearDown();
        EXPECT_EQ(qfeat_featureletChainSet_destruct(&chains), 0);
        EXPECT_EQ(qmevo_synth_featureSet_destruct(&set), 0);
    }

    // Feature i gets x = i and y = 2i, followed by angle, weight, magnitude and flag; chain j gets
    // start 10j, length 3 and closed value j. Chain ranges may lie beyond the features, because
    // the conversion copies them without checking.
    void fill(int32_t nf, int32_t nc) {
        ASSERT_EQ(qmevo_synth_featureSet_alloc(&set, nf, nc), 0);
        for (int32_t i = 0; i < nf; ++i) {
            set.features[i] = qmevo_synth_feature{double(i), double(2 * i), 0.25f, 0.5f, 1.5f, 1};
        }
        for (int32_t j = 0; j < nc; ++j) set.chains[j] = qmevo_synth_chain{10 * j, 3, j};
    }

    // Checks the count and all four vectors, but not the transform handle, which callers check
    // separately.
    void expectEmpty() {
        EXPECT_EQ(chains.numChains, 0);
        EXPECT_EQ(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets), 0);
        EXPECT_EQ(qstd_vectorb_getSize(&chains.chainClosed), 0);
        EXPECT_EQ(qstd_vector32s_getSize(&chains.chainStart), 0);
        EXPECT_EQ(qstd_vector32s_getSize(&chains.chainLength), 0);
    }

    qmevo_synth_featureSet set{};
    qfeat_featureletChainSet chains{};
};

TEST_F(Convert, FlagsComeFromTheFlagAndThePositiveOrNaNMagnitude) {
    struct Case {
        float magnitude;
        int32_t flag;
        uint32_t flags;
    };
    // Bit 1 is set when the flag is not zero, whatever its sign, and bit 2 when the magnitude is
    // not less than or equal to zero. So magnitude 0.5 with flag 7 gives 3, NaN with flag 0 gives
    // 2, and -0.0 with flag 1 gives 1. The value 1e-45f becomes the smallest positive float and
    // still counts as positive.
    const std::vector<Case> cases = {
        {0.0f, 0, 0}, {0.5f, 7, 3}, {kNaNf, 0, 2}, {-1.0f, -1, 1}, {-0.0f, 1, 1}, {1e-45f, 2, 3}, {-INFINITY, 0, 0},
    };
    fill(int32_t(cases.size()), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        set.features[i].magnitude = cases[i].magnitude;
        set.features[i].flag = cases[i].flag;
    }
    ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(elements(chains.featurelets)[i].flags, cases[i].flags) << i;
        // NaN never compares equal to itself, so it needs its own check.
        if (std::isnan(cases[i].magnitude)) {
            EXPECT_TRUE(std::isnan(elements(chains.featurelets)[i].magnitude));
        } else {
            EXPECT_EQ(elements(chains.featurelets)[i].magnitude, double(cases[i].magnitude));
        }
    }
}

TEST_F(Convert, MapsEveryFeatureThroughTheSharedTransformAndCopiesChainsUntouched) {
    fill(3, 2);
    set.chains[0] = qmevo_synth_chain{1000, -7, 5};  // beyond the features; closed 5 stays 5
    set.features[2].angle = 0.5f;
    set.features[2].weight = -2.0f;
    setTransform(&set, 2.0, 0.0, 10.0, -5.0);
    ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);

    EXPECT_EQ(chains.numChains, 2);
    ASSERT_EQ(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets), 3);
    const qfeat_featurelet& f = elements(chains.featurelets)[2];
    // Feature 2 is at (2, 4); scale 2 and translation (10, -5) take it to (14, 3).
    EXPECT_EQ(f.x, 2.0 * 2.0 + 10.0);
    EXPECT_EQ(f.y, 2.0 * 4.0 - 5.0);
    EXPECT_NEAR(f.angle, double(0.5f), 1e-15);  // a uniform scale keeps directions
    EXPECT_EQ(f.weight, -2.0);
    EXPECT_EQ(f.magnitude, 1.5);
    EXPECT_EQ(elements(chains.chainClosed)[0], 5);
    EXPECT_EQ(elements(chains.chainStart)[0], 1000);
    EXPECT_EQ(elements(chains.chainLength)[0], -7);
    EXPECT_EQ(elements(chains.chainStart)[1], 10);
    EXPECT_EQ(qstd_ptrhConst_get(qfeat_featureletChainSet_getClientFromImageXform(&chains)),
              qstd_ptrhConst_get(&set.clientFromImageXform));
    // One reference belongs to the feature set and one to the chain set: the transform is shared,
    // not copied.
    EXPECT_EQ(qstd_ptrhConst_useCount(&set.clientFromImageXform), 2);
    EXPECT_EQ(set.features[2].x, 2.0);  // the feature set is only read
}

TEST_F(Convert, ConvertingAgainLeavesNothingOfTheFirstConversion) {
    fill(5, 4);
    ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);
    // Going from 5 features and 4 chains to 2 and 1 makes the vectors shrink, so leftovers of the
    // first conversion would show in the sizes.
    ASSERT_EQ(qmevo_synth_featureSet_alloc(&set, 2, 1), 0);
    set.features[0] = qmevo_synth_feature{-1.0, -2.0, 0.0f, 1.0f, 0.0f, 0};
    set.features[1] = qmevo_synth_feature{-3.0, -4.0, 0.0f, 1.0f, 0.0f, 0};
    set.chains[0] = qmevo_synth_chain{7, 8, 0};
    ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);
    EXPECT_EQ(chains.numChains, 1);
    EXPECT_EQ(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets), 2);
    EXPECT_EQ(qstd_vectorb_getSize(&chains.chainClosed), 1);
    EXPECT_EQ(qstd_vector32s_getSize(&chains.chainLength), 1);
    EXPECT_EQ(elements(chains.featurelets)[1].x, -3.0);
    EXPECT_EQ(elements(chains.featurelets)[1].flags, 0u);
    EXPECT_EQ(elements(chains.chainStart)[0], 7);
    EXPECT_EQ(elements(chains.chainClosed)[0], 0);
}

// Which call's status becomes the result, and which calls are made, for the
// three shapes of input.
TEST_F(Convert, ReturnsTheStatusOfTheLastServiceCall) {
    struct Case {
        const char* what;
        int32_t nf;
        int32_t nc;
        const char* lastService;
        // Which call of lastService is the final one, counted from 1; the status is injected
        // there.
        int64_t k;
        std::vector<std::string> calls;
    };
    // Setting the transform and sizing the four vectors happens for every shape of input. The
    // featurelet calls follow only if there are features, with setAngle and map once for each, and
    // the chain vectors are opened only if there are chains. Two features therefore make map's
    // second call the last one.
    const std::vector<Case> cases = {
        {"neither features nor chains",
         0,
         0,
         "qstd_vector32s_resize",
         2,
         {"qfeat_featureletChainSet_setClientFromImageXform", "qstd_vector_qfeat_featurelet_resize",
          "qstd_vectorb_resize", "qstd_vector32s_resize", "qstd_vector32s_resize"}},
        {"features, no chains",
         2,
         0,
         "qfeat_featurelet_map",
         2,
         {"qfeat_featureletChainSet_setClientFromImageXform", "qstd_vector_qfeat_featurelet_resize",
          "qstd_vectorb_resize", "qstd_vector32s_resize", "qstd_vector32s_resize", "qfeat_featurelet_init",
          "qstd_vector_qfeat_featurelet_getBegin", "qfeat_featurelet_setAngle", "qfeat_featurelet_map",
          "qfeat_featurelet_setAngle", "qfeat_featurelet_map"}},
        {"chains, no features",
         0,
         2,
         "qstd_vector32s_getBegin",
         2,
         {"qfeat_featureletChainSet_setClientFromImageXform", "qstd_vector_qfeat_featurelet_resize",
          "qstd_vectorb_resize", "qstd_vector32s_resize", "qstd_vector32s_resize", "qstd_vectorb_getBegin",
          "qstd_vector32s_getBegin", "qstd_vector32s_getBegin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fill(c.nf, c.nc);
        // Forgets the calls that fill made, so the recorded list holds the conversion's calls
        // alone.
        fault::reset();
        fault::inject(c.lastService, c.k, 77);
        // 77 is not negative, so the conversion runs to its end and the sizes below must still be
        // right.
        EXPECT_EQ(qmevo_synth_featureSet_convert(&set, &chains), 77);
        EXPECT_EQ(fault::services(), c.calls);
        EXPECT_EQ(chains.numChains, c.nc);
        EXPECT_EQ(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets), c.nf);
        EXPECT_EQ(qstd_vectorb_getSize(&chains.chainClosed), c.nc);
    }
}

TEST_F(Convert, AFailingServiceClearsTheChainSetAndReturnsItsStatus) {
    fill(4, 3);
    // With a real transform in place, the null handle checked below shows that the failed
    // conversion let go of it, not that there was none to share.
    setTransform(&set, 1.0, 0.0, 0.0, 0.0);
    struct Case {
        const char* service;
        int64_t k;
    };
    // The call numbers also reach failures partway through: the second of the two integer vectors,
    // or the third of four features, when part of the output has already been written.
    const std::vector<Case> cases = {
        {"qfeat_featureletChainSet_setClientFromImageXform", 1},
        {"qstd_vector_qfeat_featurelet_resize", 1},
        {"qstd_vectorb_resize", 1},
        {"qstd_vector32s_resize", 2},
        {"qfeat_featurelet_init", 1},
        {"qstd_vector_qfeat_featurelet_getBegin", 1},
        {"qfeat_featurelet_setAngle", 3},
        {"qfeat_featurelet_map", 3},  // in the middle of the features
        {"qstd_vectorb_getBegin", 1},
        {"qstd_vector32s_getBegin", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);  // a full earlier result
        fault::reset();
        fault::inject(c.service, c.k, kFail);
        fault::inject("qfeat_featureletChainSet_clear", 1, 55);  // its status is never the result
        EXPECT_EQ(qmevo_synth_featureSet_convert(&set, &chains), kFail);
        // Clearing is the last thing the conversion does after a failure, so nothing is written to
        // the chain set afterwards.
        EXPECT_EQ(fault::services().back(), "qfeat_featureletChainSet_clear");
        fault::reset();
        expectEmpty();
        EXPECT_EQ(qstd_ptrhConst_get(qfeat_featureletChainSet_getClientFromImageXform(&chains)), nullptr);
    }
    // After all the failures only the feature set still holds the transform; a higher count would
    // mean a reference was leaked.
    EXPECT_EQ(qstd_ptrhConst_useCount(&set.clientFromImageXform), 1);

    // When the clear fails too, the vectors may keep what the conversion
    // wrote, but no chain is counted that the set did not finish.
    for (const int32_t clearStatus : {-1, kFail}) {
        ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);
        ASSERT_EQ(chains.numChains, 3);
        fault::reset();
        fault::inject("qfeat_featurelet_map", 3, kFail);
        // The clear fails once with a different status and once with the same one as the
        // conversion; the result must be the conversion's in both rounds.
        fault::inject("qfeat_featureletChainSet_clear", 1, clearStatus);
        EXPECT_EQ(qmevo_synth_featureSet_convert(&set, &chains), kFail);
        EXPECT_EQ(chains.numChains, 0) << clearStatus;
    }
}

TEST_F(Convert, AnEmptySetConvertsToAnEmptyChainSetWithTheTransform) {
    setTransform(&set, 3.0, 0.0, 0.0, 0.0);
    ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);
    // Unlike after a failure, an empty result keeps the transform, which expectEmpty does not look
    // at.
    expectEmpty();
    EXPECT_EQ(qstd_ptrhConst_get(qfeat_featureletChainSet_getClientFromImageXform(&chains)),
              qstd_ptrhConst_get(&set.clientFromImageXform));
}

// The conversion written out plainly: each feature through the transform
// as the featurelet services document it, member by member.
qfeat_featurelet plainMap(const qmevo_synth_feature& f, const qxform_affine* m) {
    qfeat_featurelet r;
    // The result is compared with memcmp, so padding bytes must be zero as well as the members.
    std::memset(&r, 0, sizeof r);
    r.magnitude = static_cast<double>(f.magnitude);
    r.weight = static_cast<double>(f.weight);
    // Written as a negated comparison so that NaN sets the bit; a plain test for greater than zero
    // would leave it out.
    r.flags = (f.flag != 0 ? 1U : 0U) | (!(f.magnitude <= 0.0f) ? 2U : 0U);
    double a = static_cast<double>(f.angle);
    // Without a transform the angle is not brought into range either: 50 stays 50.
    if (m == nullptr) {  // no transform: a copy
        r.x = f.x;
        r.y = f.y;
        r.angle = a;
        return r;
    }
    r.x = m->a * f.x + m->b * f.y + m->tx;
    r.y = m->c * f.x + m->d * f.y + m->ty;
    // The library's own trigonometry, called one function at a time.
    namespace trig = qmevo::trig;
    const double pi = trig::kPi;
    const double twoPi = trig::kTwoPi;
    // Equal diagonal and opposite off-diagonal terms mean a rotation with uniform scale, which
    // turns every direction by the same angle, so that angle can simply be added. Identity and
    // translation take this path too, and -0 passes because it compares equal to 0.
    if (m->a == m->d && m->b == -m->c) {
        // Large angles are first reduced through sine and cosine. The negated test sends NaN and
        // the infinities this way as well; 50 skips it, while -70 and 1e6 do not.
        if (!(std::fabs(a) <= 64.0)) a = trig::atan2(trig::sin(a), trig::cos(a));
        double v = a + trig::atan2(m->c, m->a);
        if (v > pi) {
            v -= twoPi;
        } else if (v < -pi) {
            v += twoPi;
        }
        // One turn is not enough for angles left unreduced above. With the identity, 50 becomes
        // about 43.717 after the subtraction, and the remainder brings it to about -0.265. NaN
        // fails every comparison here and stays NaN.
        if (v > pi || v < -pi) v = std::remainder(v, twoPi);
        r.angle = v;
    } else {
        // Otherwise the direction vector itself goes through the linear part and its angle is
        // taken again; translation plays no part. The reflection turns 1.5 into -1.5.
        const double c = trig::cos(a);
        const double s = trig::sin(a);
        r.angle = trig::atan2(m->c * c + m->d * s, m->a * c + m->b * s);
    }
    return r;
}

TEST_F(Convert, EveryFeatureletIsThePlainMapOfItsFeatureBitForBit) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Includes both signs of zero, values on either side of the 64 limit, and the float nearest to
    // pi, which lies slightly above the double pi and so wraps to the negative end under the
    // identity.
    const float angles[] = {0.0f,  -0.0f, 3.14159265f, -3.14159265f, 6.2831853f, -6.2831853f, 1e6f,
                            -1e6f, 50.0f, -70.0f,      kInf,         -kInf,      kNaNf,       1.5f};
    const struct {
        const char* name;
        bool none;
        // The members are listed row by row as a, b, tx, c, d, ty. The general case maps the point
        // (1, 1) to (2 + 1 - 3, -0.5 + 3 + 4) = (0, 6.5).
        qxform_affine m;
    } transforms[] = {
        {"no transform", true, {}},
        {"identity", false, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0}},
        {"identity with c = -0, a rotation by -0", false, {1.0, 0.0, 0.0, -0.0, 1.0, 0.0}},
        {"translation", false, {1.0, 0.0, 12.5, 0.0, 1.0, -7.25}},
        {"rotation with scale", false, {0.4, -0.3, 5.0, 0.3, 0.4, 6.0}},
        {"rotation the other way", false, {0.4, 0.3, 0.0, -0.3, 0.4, 0.0}},
        {"half turn, a = -1", false, {-1.0, 0.0, 0.0, 0.0, -1.0, 0.0}},
        {"reflection", false, {1.0, 0.0, 0.0, 0.0, -1.0, 3.0}},
        {"shear", false, {1.0, 0.75, 0.0, 0.0, 1.0, 0.0}},
        {"general", false, {2.0, 1.0, -3.0, -0.5, 3.0, 4.0}},
    };
    // The fixed seed gives the same features on each run with the same standard library, so a
    // mismatch can be reproduced.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> position(-5000.0, 5000.0);
    std::uniform_real_distribution<float> angle(-3.5f, 3.5f);
    // The upper bound is included: with 14 listed angles this draws from 29 values, 14 of which
    // select a listed angle.
    std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(std::size(angles)));
    const int32_t n = 500;
    ASSERT_EQ(qmevo_synth_featureSet_alloc(&set, n, 0), 0);
    for (int32_t i = 0; i < n; ++i) {
        const int k = pick(rng);  // half the angles from the list, half at random
        // Braced initialisers are evaluated left to right, so the random draws happen in a fixed
        // order; moving them into function arguments would lose that guarantee.
        set.features[i] = qmevo_synth_feature{position(rng),
                                              position(rng),
                                              k < static_cast<int>(std::size(angles)) ? angles[k] : angle(rng),
                                              static_cast<float>(position(rng)),
                                              static_cast<float>(position(rng)),
                                              static_cast<int32_t>(rng() % 3)};
    }
    for (const auto& t : transforms) {
        SCOPED_TRACE(t.name);
        if (t.none) {
            ASSERT_EQ(qstd_ptrhConst_assignShared(&set.clientFromImageXform, nullptr), 0);
        } else {
            // Replaces the previous round's transform while the features stay the same, so the
            // rounds differ in the transform alone.
            ASSERT_EQ(qxform_affine_share(&t.m, &set.clientFromImageXform), 0);
        }
        ASSERT_GE(qmevo_synth_featureSet_convert(&set, &chains), 0);
        const auto out = elements(chains.featurelets);
        ASSERT_EQ(out.size, n);
        int mismatches = 0;
        for (int32_t i = 0; i < n; ++i) {
            const qfeat_featurelet expected = plainMap(set.features[i], t.none ? nullptr : &t.m);
            // Comparing bytes tells -0 from 0 and accepts NaN only with identical bits, which ==
            // would not do. The count goes up for every mismatch, but only the first three are
            // printed; the check after the loop reports the total.
            if (std::memcmp(&out[i], &expected, sizeof expected) != 0 && ++mismatches <= 3) {
                ADD_FAILURE() << "feature " << i << " angle " << set.features[i].angle << ": got (" << out[i].x << ", "
                              << out[i].y << ", " << out[i].angle << "), expected (" << expected.x << ", " << expected.y
                              << ", " << expected.angle << ")";
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
