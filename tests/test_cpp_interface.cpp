// The C++ interface over the C functions: results equal to the C calls,
// ownership and copies, and every failing service call thrown as an Error
// with nothing leaked (LeakSanitizer and valgrind watch the process).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fault_fixture.hpp"
#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.hpp"

namespace {

namespace fault = qplatform::fault;

constexpr int32_t kFail = -0x7777;

// The call an operation that sets up its own object makes fail (0: none).
int64_t& injectAt() {
    static int64_t k = 0;
    return k;
}

class CppInterface : public qmevo::test::FaultPlatformTest {
protected:
    // Features along a tilted line with a few left out by weight, and two chains.
    static qmevo::FeatureSet makeSet(int32_t n) {
        qmevo::FeatureSet set(n, 2);
        int32_t i = 0;
        for (auto& f : set.features()) {
            f = qmevo_synth_feature{1.5 * i, 0.25 * i * i - 3.0, 0.1f * float(i), (i % 3 == 0) ? 0.0f : 1.0f, float(i),
                                    i % 2};
            ++i;
        }
        set.chains()[0] = qmevo_synth_chain{0, n / 2, 0};
        set.chains()[1] = qmevo_synth_chain{n / 2, n - n / 2, 1};
        set.rect() = qstd_rect32{1, 2, 3, 4};
        set.setTransform(qmevo::Transform{2.0, 0.5, 10.0, -4.0});
        return set;
    }
};

TEST_F(CppInterface, QueriesGiveTheCResultsBitForBit) {
    const qmevo::FeatureSet set = makeSet(9);
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        qstd_rect32 r;
        qstd_rectD d;
        ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.raw(), weighted, &r, &d), 0);
        const qmevo::Box box = set.boundingBoxExact(weighted);
        EXPECT_EQ(0, std::memcmp(&box, &d, sizeof d));
        const qmevo::IntBox ibox = set.boundingBox(weighted);
        EXPECT_EQ(0, std::memcmp(&ibox, &r, sizeof r));

        qmath_shapeAffineRect a;
        ASSERT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(set.raw(), weighted, &a), 0);
        qmath_vect corners[4];
        ASSERT_EQ(qmath_shapeAffineRect_getCorners(&a, corners), 0);
        const qmevo::PrincipalRect p = set.principalRect(weighted);
        const qmath_vect c = qmath_shapeAffineRect_getCenter(&a);
        EXPECT_EQ(p.center.x, c.x);
        EXPECT_EQ(p.center.y, c.y);
        EXPECT_EQ(p.xLength, qmath_shapeAffineRect_getXLength(&a));
        EXPECT_EQ(p.yLength, qmath_shapeAffineRect_getYLength(&a));
        EXPECT_EQ(p.angle, qmath_shapeAffineRect_getXRotation(&a));
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(p.corners[size_t(k)].x, corners[k].x) << k;
            EXPECT_EQ(p.corners[size_t(k)].y, corners[k].y) << k;
        }
    }

    qfeat_featureletChainSet cs;
    ASSERT_EQ(qfeat_featureletChainSet_construct(&cs), 0);
    ASSERT_GE(qmevo_synth_featureSet_convert(set.raw(), &cs), 0);
    const qmevo::ChainSet chains = set.convert();
    ASSERT_EQ(chains.featurelets().size(), 9u);
    EXPECT_EQ(0, std::memcmp(chains.featurelets().data(), qmevo::test::elements(cs.featurelets).data,
                             9 * sizeof(qfeat_featurelet)));
    EXPECT_EQ(chains.numChains(), 2);
    EXPECT_EQ(chains.chainStart()[1], 4);
    EXPECT_EQ(chains.chainLength()[1], 5);
    EXPECT_EQ(chains.chainClosed()[1], 1);
    ASSERT_EQ(qfeat_featureletChainSet_destruct(&cs), 0);
}

TEST_F(CppInterface, CopiesAreDeepAndShareTheTransformMovesTransferOwnership) {
    qmevo::FeatureSet a = makeSet(5);
    qmevo::FeatureSet b(a);
    EXPECT_NE(b.features().data(), a.features().data());
    EXPECT_EQ(0, std::memcmp(b.features().data(), a.features().data(), 5 * sizeof(qmevo_synth_feature)));
    EXPECT_EQ(b.rect().width, 3);
    EXPECT_EQ(qstd_ptrhConst_get(&b.raw()->clientFromImageXform), qstd_ptrhConst_get(&a.raw()->clientFromImageXform));
    b.features()[0].x = -99.0;
    EXPECT_EQ(a.features()[0].x, 0.0);

    qmevo::FeatureSet c;
    c = a;
    EXPECT_EQ(c.numFeatures(), 5);
    EXPECT_EQ(c.numChains(), 2);
    EXPECT_EQ(qstd_ptrhConst_useCount(&a.raw()->clientFromImageXform), 3);

    const qmevo_synth_feature* block = a.features().data();
    qmevo::FeatureSet d(std::move(a));
    EXPECT_EQ(d.features().data(), block);
    c = std::move(d);
    EXPECT_EQ(c.features().data(), block);
    EXPECT_EQ(qstd_ptrhConst_useCount(&c.raw()->clientFromImageXform), 2);  // c's old reference dropped
    qmevo::FeatureSet& alias = c;
    c = std::move(alias);  // self-move keeps the set
    EXPECT_EQ(c.features().data(), block);
    static_assert(std::is_nothrow_move_constructible_v<qmevo::FeatureSet>);
    static_assert(std::is_nothrow_move_assignable_v<qmevo::ChainSet>);
}

TEST_F(CppInterface, FailuresThrowTheStatusWithItsName) {
    struct Case {
        const char* what;
        std::function<void()> op;
        int32_t status;
        const char* message;
    };
    qmevo::FeatureSet empty;
    const std::vector<Case> cases = {
        {"a negative count", [&] { empty.alloc(-1, 0); }, errOutOfRange, "count out of range"},
        {"a negative resize", [&] { empty.resize(-5); }, errOutOfRange, "count out of range"},
        {"no feature takes part", [&] { (void)empty.principalRect(); }, errNoFeatures, "no features take part"},
        {"a zero scale",
         [&] {
             empty.setTransform(qmevo::Transform{0.0, 0.0, 0.0, 0.0});
         },
         qsys_errBadArgument, "bad argument"},
        {"more than the machine holds", [&] { qmevo::FeatureSet huge(INT32_MAX, INT32_MAX); }, qsys_errOutOfMemory,
         "out of memory"},
        {"an injected status", [&] { qmevo::check(kFail); }, kFail, "status 0xFFFF8889"},
    };
    fault::limitAllocation(uint64_t{1} << 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.op();
            ADD_FAILURE() << "no exception";
        } catch (const qmevo::Error& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_THROW(empty.alloc(-1, 0), qmevo::OutOfRangeError);
    EXPECT_THROW((void)empty.principalRect(true), qmevo::NoFeaturesError);
    // An empty set's boxes are the null boxes, not a failure.
    EXPECT_EQ(empty.boundingBox().width, 0);
    EXPECT_EQ(empty.boundingBoxExact(true).height, 0.0);
}

// Every status-returning service call of every wrapper operation fails in
// turn: the operation throws that status, and nothing leaks or is left
// half-built. What an operation makes is kept in `made` and destroyed after
// the injection is over, since a destructor cannot report a status.
TEST_F(CppInterface, EveryFailingServiceCallThrowsAndLeaksNothing) {
    struct Made {
        std::optional<qmevo::FeatureSet> set;
        std::optional<qmevo::ChainSet> chains;
    };
    struct Op {
        const char* what;
        std::function<void(qmevo::FeatureSet&, Made&)> run;
    };
    const std::vector<Op> ops = {
        {"construct and alloc", [](qmevo::FeatureSet&, Made& m) { m.set.emplace(4, 3); }},
        {"copy construct", [](qmevo::FeatureSet& src, Made& m) { m.set.emplace(src); }},
        {"copy assign over a filled set",
         [](qmevo::FeatureSet& src, Made& m) {
             fault::reset();
             m.set.emplace(2, 1);
             fault::reset();
             fault::inject(fault::kAnyService, injectAt(), kFail);
             try {
                 *m.set = src;
             } catch (const qmevo::Error&) {
                 EXPECT_EQ(m.set->numFeatures(), 0);  // cleared, never half-copied
                 EXPECT_EQ(m.set->numChains(), 0);
                 throw;
             }
         }},
        {"alloc", [](qmevo::FeatureSet& s, Made&) { s.alloc(11, 6); }},
        {"resize", [](qmevo::FeatureSet& s, Made&) { s.resize(3); }},
        {"clear", [](qmevo::FeatureSet& s, Made&) { s.clear(); }},
        {"set a transform",
         [](qmevo::FeatureSet& s, Made&) {
             s.setTransform(qmevo::Transform{3.0, 1.0, 0.0, 0.0});
         }},
        {"share and reset the transform",
         [](qmevo::FeatureSet& s, Made& m) {
             m.set.emplace();
             m.set->shareTransform(s);
             m.set->resetTransform();
         }},
        {"read the transform", [](qmevo::FeatureSet& s, Made&) { (void)s.transform(); }},
        {"convert", [](qmevo::FeatureSet& s, Made& m) { m.chains.emplace(s.convert()); }},
        {"convert into a reused chain set",
         [](qmevo::FeatureSet& s, Made& m) {
             m.chains.emplace();
             s.convert(*m.chains);
             s.convert(*m.chains);
         }},
        {"boxes", [](qmevo::FeatureSet& s, Made&) { (void)s.boundingBoxExact(true), (void)s.boundingBox(); }},
        {"principal rectangle", [](qmevo::FeatureSet& s, Made&) { (void)s.principalRect(); }},
        {"chain set views",
         [](qmevo::FeatureSet& s, Made& m) {
             m.chains.emplace(s.convert());
             (void)m.chains->featurelets(), (void)m.chains->chainStart(), (void)m.chains->chainLength(),
                 (void)m.chains->chainClosed();
         }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        int64_t calls = 0;
        {
            qmevo::FeatureSet set = makeSet(7);
            Made made;
            injectAt() = 0;
            fault::reset();
            op.run(set, made);
            calls = fault::statusCalls();
            fault::reset();
        }
        ASSERT_GT(calls, 0);
        for (int64_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE(k);
            qmevo::FeatureSet set = makeSet(7);
            Made made;
            injectAt() = k;
            fault::reset();
            fault::inject(fault::kAnyService, k, kFail);
            bool threw = false;
            try {
                op.run(set, made);
            } catch (const qmevo::Error& e) {
                threw = true;
                EXPECT_EQ(e.status(), kFail);
            }
            std::string failed;
            for (const auto& c : fault::calls()) {
                if (c.injected) failed = c.service;
            }
            fault::reset();
            // The cleanup service's status is never taken; every other failure surfaces.
            if (failed != "qsys_cleanupExecute_") {
                EXPECT_TRUE(threw) << failed;
            }
        }
    }
}

}  // namespace
