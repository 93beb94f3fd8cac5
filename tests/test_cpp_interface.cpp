// The C++ interface over the C functions: results equal to the C calls,
// ownership and copies, and every failing service call thrown as an Error
// with nothing leaked (LeakSanitizer and valgrind watch the process).
#include <gtest/gtest.h>

#if defined(__GLIBC__) || __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fault_fixture.hpp"
#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.hpp"

namespace {

namespace fault = qplatform::fault;

// -30583, negative and therefore a failure. It has no text of its own in the status table, so its
// message is the bit pattern, 0xFFFF8889.
constexpr int32_t kFail = -0x7777;

// The call an operation that sets up its own object makes fail (0: none),
// and the status it then gives.
int64_t& injectAt() {
    // A function-local static handed out by reference: the sweep in
    // EveryFailingServiceCallThrowsAndLeaksNothing writes it before each run, and an operation
    // that arms its own injection reads it.
    static int64_t k = 0;
    return k;
}
// Companion of injectAt, set together with it so that both passes of the sweep, kFail and then -1,
// reach an operation that arms its own injection.
int32_t& injectStatus() {
    static int32_t status = kFail;
    return status;
}

// Fixture for the tests that count service calls and live blocks or make calls fail. Its makeSet
// gives every test the same kind of filled set, and several expected numbers below follow from its
// formulas.
class CppInterface : public qmevo::test::FaultPlatformTest {
protected:
    // Features along a tilted line with a few left out by weight, and two chains.
    static qmevo::FeatureSet makeSet(int32_t n) {
        qmevo::FeatureSet set(n, 2);
        int32_t i = 0;
        for (auto& f : set.features()) {
            // Every third feature, starting with the first, has weight 0 and drops out of weighted
            // queries. Feature 2 lies at (3, -2) with weight 1.
            f = qmevo_synth_feature{1.5 * i, 0.25 * i * i - 3.0, 0.1f * float(i), (i % 3 == 0) ? 0.0f : 1.0f, float(i),
                                    i % 2};
            ++i;
        }
        // The two chains cover all features without overlap, also for odd n: 9 splits into 4 and
        // 5, and 7 into 3 and 4. The second one is marked closed.
        set.chains()[0] = qmevo_synth_chain{0, n / 2, 0};
        set.chains()[1] = qmevo_synth_chain{n / 2, n - n / 2, 1};
        set.rect() = qstd_rect32{1, 2, 3, 4};
        // The set thus always holds a transform of its own, which the tests on sharing, use counts
        // and live blocks rely on.
        set.setTransform(qmevo::Transform{2.0, 0.5, 10.0, -4.0});
        return set;
    }
};

// Runs each query through the C function and through the wrapper on the same record and demands
// identical results, with no tolerance.
TEST_F(CppInterface, QueriesGiveTheCResultsBitForBit) {
    const qmevo::FeatureSet set = makeSet(9);
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        qstd_rect32 r;
        qstd_rectD d;
        ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(set.raw(), weighted, &r, &d), 0);
        const qmevo::Box box = set.boundingBoxExact(weighted);
        // Comparing the raw bytes works only while qmevo::Box has the same layout as qstd_rectD;
        // the same goes for IntBox and qstd_rect32 below.
        EXPECT_EQ(0, std::memcmp(&box, &d, sizeof d));
        const qmevo::IntBox ibox = set.boundingBox(weighted);
        EXPECT_EQ(0, std::memcmp(&ibox, &r, sizeof r));

        qmath_shapeAffineRect a;
        ASSERT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(set.raw(), weighted, &a), 0);
        qmath_vect corners[4];
        ASSERT_EQ(qmath_shapeAffineRect_getCorners(&a, corners), 0);
        // The wrapper gathers into one value what the C side gives through separate accessors, so
        // each field is checked against its own accessor.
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
    // Any status from zero up is a success, hence the comparison with >= and not with 0.
    ASSERT_GE(qmevo_synth_featureSet_convert(set.raw(), &cs), 0);
    const qmevo::ChainSet chains = set.convert();
    ASSERT_EQ(chains.featurelets().size(), 9u);
    EXPECT_EQ(0, std::memcmp(chains.featurelets().data(), qmevo::test::elements(cs.featurelets).data,
                             9 * sizeof(qfeat_featurelet)));
    EXPECT_EQ(chains.numChains(), 2);
    // Nine features split at 9 / 2 = 4, so the second chain starts at 4 and has 5 features.
    EXPECT_EQ(chains.chainStart()[1], 4);
    EXPECT_EQ(chains.chainLength()[1], 5);
    EXPECT_EQ(chains.chainClosed()[1], 1);
    ASSERT_EQ(qfeat_featureletChainSet_destruct(&cs), 0);
}

// What one set built from a chain's features alone gives, as a ChainResult.
template <typename T, typename Query>
qmevo::ChainResult<T> alone(const qmevo::FeatureSet& parent, const qmevo_synth_chain& c, Query query) {
    // The chain must lie inside the parent's features, since the copy below does no checking.
    // Callers sort out the chains that do not.
    qmevo::FeatureSet part(c.length, 0);
    std::copy(parent.features().begin() + c.start, parent.features().begin() + c.start + c.length,
              part.features().begin());
    qmevo::ChainResult<T> out;
    // The one-set query reports by exception, a per-chain query by status. Turning the exception
    // back into its status makes the two comparable.
    try {
        out.value = query(part);
        out.status = 0;
    } catch (const qmevo::Error& e) {
        out.status = e.status();
    }
    return out;
}

// Compares two chain results. The statuses must always match, but the value is compared only when
// both succeeded, because a failed result's value is not part of what is promised here. The chain
// index is there for the failure message.
template <typename T>
void expectSameBits(const qmevo::ChainResult<T>& got, const qmevo::ChainResult<T>& want, size_t chain) {
    EXPECT_EQ(got.status, want.status) << "chain " << chain;
    EXPECT_EQ(got.ok(), want.ok()) << "chain " << chain;
    if (got.ok() && want.ok()) {
        EXPECT_EQ(0, std::memcmp(&got.value, &want.value, sizeof(T))) << "chain " << chain;
    }
}

// Takes the per-chain queries through chains of every kind and compares each answer with the same
// query on a separate set that holds only that chain's features. The counts at the end make sure
// that each kind really occurred.
TEST_F(CppInterface, PerChainQueriesAreTheQueriesOnOneSetPerChainBitForBit) {
    qmevo::FeatureSet set = makeSet(23);
    // Feature 17 lies in the chains {0, 23} and {15, 5}, which are the two expected to fail.
    set.features()[17].x = std::numeric_limits<double>::quiet_NaN();
    // Features 12 to 14 are exactly the chain {12, 3}, so it has an answer when unweighted and no
    // features when weighted.
    for (size_t i = 12; i < 15; ++i) set.features()[i].weight = 0.0f;
    const std::vector<qmevo_synth_chain> chains = {
        {0, 23, 1}, {1, 6, 0},  {5, 1, 0},  {8, 0, 1},  {3, 11, 0}, {12, 3, 1},
        {15, 5, 0}, {23, 0, 0}, {-1, 2, 0}, {2, -1, 0}, {20, 4, 0}, {std::numeric_limits<int32_t>::max(), 1, 0},
    };
    // The set already has 23 features, and sizing to the same count keeps their contents, the NaN
    // and the zeroed weights included. Only the chain array grows, and all of it is then
    // overwritten.
    set.alloc(23, static_cast<int32_t>(chains.size()));
    std::copy(chains.begin(), chains.end(), set.chains().begin());
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        const auto boxes = set.chainBoxes(weighted);
        const auto exact = set.chainBoxesExact(weighted);
        const auto rects = set.chainPrincipalRects(weighted);
        ASSERT_EQ(boxes.size(), chains.size());
        ASSERT_EQ(exact.size(), chains.size());
        ASSERT_EQ(rects.size(), chains.size());
        int answered = 0, none = 0, outside = 0, failed = 0;
        for (size_t j = 0; j < chains.size(); ++j) {
            const qmevo_synth_chain& c = chains[j];
            // The sum is taken in 64 bits because the last chain starts at the largest int32_t,
            // where adding its length of 1 would overflow.
            if (c.start < 0 || c.length < 0 || int64_t{c.start} + c.length > 23) {
                // A chain outside the features gets this status from all three queries, and its
                // neighbours are answered as usual.
                for (const int32_t status : {boxes[j].status, exact[j].status, rects[j].status}) {
                    EXPECT_EQ(status, errOutOfRange) << "chain " << j;
                }
                ++outside;
                continue;
            }
            auto wantRect = alone<qmevo::PrincipalRect>(
                set, c, [&](const qmevo::FeatureSet& p) { return p.principalRect(weighted); });
            expectSameBits(rects[j], wantRect, j);
            // The one-set box succeeds with the null box where nothing takes part; per chain that is said.
            auto wantBox =
                alone<qmevo::IntBox>(set, c, [&](const qmevo::FeatureSet& p) { return p.boundingBox(weighted); });
            auto wantExact =
                alone<qmevo::Box>(set, c, [&](const qmevo::FeatureSet& p) { return p.boundingBoxExact(weighted); });
            // Only the rectangle query tells that nothing took part, so its status decides which
            // boxes are expected to say so too.
            if (wantRect.status == errNoFeatures) {
                wantBox.status = wantExact.status = errNoFeatures;
                ++none;
            } else {
                wantRect.ok() ? ++answered : ++failed;
            }
            expectSameBits(boxes[j], wantBox, j);
            expectSameBits(exact[j], wantExact, j);
        }
        EXPECT_EQ(outside, 4);
        // Unweighted, the chains {1, 6}, {5, 1}, {3, 11} and {12, 3} are answered. Weighted, the
        // last of these moves to the chains with no features.
        EXPECT_EQ(answered, weighted ? 3 : 4);
        EXPECT_EQ(none, weighted ? 3 : 2);  // the empty chains, and the zero weights when weighted
        EXPECT_EQ(failed, 2);               // the chains that hold the NaN: a bad argument, reported per chain
    }
    const qmevo::FeatureSet moved = std::move(set);
    EXPECT_TRUE(set.chainBoxes().empty());  // NOLINT(bugprone-use-after-move): moved-from sets answer as empty
    EXPECT_EQ(moved.chainPrincipalRects().size(), chains.size());
}

TEST_F(CppInterface, PerChainQueriesReportAFailingServiceOnItsChainOnly) {
    qmevo::FeatureSet set = makeSet(10);
    // The first initCenter is chain 0's: its failure is that chain's status, and chain 1 still answers.
    fault::reset();
    fault::inject("qmath_shapeAffineRect_initCenter", 1, kFail);
    // The call itself does not throw and still returns one result per chain.
    const auto rects = set.chainPrincipalRects();
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].status, kFail);
    EXPECT_FALSE(rects[0].ok());
    EXPECT_TRUE(rects[1].ok());
}

// forEachChain hands over every chain in order: a record that points into
// the set's own feature block at the chain's start, or null for a chain
// outside the features.
TEST_F(CppInterface, ForEachChainPointsIntoTheSetsFeaturesWithoutCopying) {
    qmevo::FeatureSet set = makeSet(8);
    // With 8 features, {8, 0} is an empty chain at the very end and counts as inside, while {5, 4}
    // would end at 9 and is outside.
    const std::vector<qmevo_synth_chain> chains = {{0, 8, 1}, {3, 2, 0}, {8, 0, 0}, {5, 4, 0}, {-1, 1, 0}, {2, 0, 1}};
    set.alloc(8, static_cast<int32_t>(chains.size()));
    std::copy(chains.begin(), chains.end(), set.chains().begin());
    std::vector<size_t> seen;
    // Going through a const reference shows that visiting the chains needs no write access to the
    // set.
    std::as_const(set).forEachChain([&](size_t j, const qmevo_synth_featureSet* part) {
        seen.push_back(j);
        const qmevo_synth_chain& c = chains[j];
        const bool inside = c.start >= 0 && c.length >= 0 && c.start + c.length <= 8;
        // An ASSERT in a lambda leaves only the lambda, so after a failure the visit goes on with
        // the next chain.
        ASSERT_EQ(part != nullptr, inside) << "chain " << j;
        if (part == nullptr) return;
        EXPECT_EQ(part->numFeatures, c.length) << "chain " << j;
        // For an empty chain only the count is fixed; where its feature pointer leads is left
        // open.
        if (c.length > 0) {
            EXPECT_EQ(part->features, set.features().data() + c.start) << "chain " << j;
        }
        // The record handed over describes features only: it carries neither the parent's chains
        // nor its transform.
        EXPECT_EQ(part->numChains, 0);
        EXPECT_EQ(qstd_ptrhConst_get(&part->clientFromImageXform), nullptr);
    });
    // Chains outside the features are visited too, with null, so the index runs through all six
    // without a gap.
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    qmevo::FeatureSet().forEachChain([&](size_t, const qmevo_synth_featureSet*) { ADD_FAILURE() << "no chains"; });
}

// Whatever status the query on a chain's features returns is that chain's,
// a success's positive status as much as a failure: one box or rectangle
// query per chain, so the k-th call of its service is chain k-1's.
TEST_F(CppInterface, PerChainQueriesPassEachChainsStatusOnUnchanged) {
    const qmevo::FeatureSet set = makeSet(10);
    // These reference results are taken before anything is injected.
    const auto plain = set.chainPrincipalRects();
    const auto plainBoxes = set.chainBoxes();
    const auto plainExact = set.chainBoxesExact();
    // Pairs a service with the query that calls it once per chain, reduced to the statuses so that
    // the three result types fit one table.
    struct Case {
        const char* service;
        std::function<std::vector<int32_t>(const qmevo::FeatureSet&)> statuses;
    };
    const auto statusesOf = [](const auto& results) {
        std::vector<int32_t> out;
        for (const auto& r : results) out.push_back(r.status);
        return out;
    };
    const std::vector<Case> cases = {
        {"qstd_rect32_initNull", [&](const qmevo::FeatureSet& s) { return statusesOf(s.chainBoxes()); }},
        {"qstd_rectD_initNull", [&](const qmevo::FeatureSet& s) { return statusesOf(s.chainBoxesExact()); }},
        {"qmath_shapeAffineRect_initCenter",
         [&](const qmevo::FeatureSet& s) { return statusesOf(s.chainPrincipalRects()); }},
    };
    for (const Case& c : cases) {
        for (const int32_t injected : {kFail, 5}) {
            SCOPED_TRACE(testing::Message() << c.service << " gives " << injected);
            fault::reset();
            // The second call belongs to chain 1, so chain 0 must keep status 0 and chain 1 must
            // show the injected value, whether that is the failure or the positive 5.
            fault::inject(c.service, 2, injected);
            EXPECT_EQ(c.statuses(set), (std::vector<int32_t>{0, injected}));
            fault::reset();
        }
    }
    // A positive status is a success: the chain keeps its value.
    fault::inject("qstd_rect32_initNull", 2, 5);
    const auto boxes = set.chainBoxes();
    fault::reset();
    fault::inject("qstd_rectD_initNull", 2, 5);
    const auto exact = set.chainBoxesExact();
    fault::reset();
    fault::inject("qmath_shapeAffineRect_initCenter", 2, 5);
    const auto rects = set.chainPrincipalRects();
    fault::reset();
    ASSERT_TRUE(boxes[1].ok() && exact[1].ok() && rects[1].ok());
    // Chain 1's value with status 5 must equal, byte for byte, the value from the undisturbed run.
    EXPECT_EQ(0, std::memcmp(&boxes[1].value, &plainBoxes[1].value, sizeof boxes[1].value));
    EXPECT_EQ(0, std::memcmp(&exact[1].value, &plainExact[1].value, sizeof exact[1].value));
    EXPECT_EQ(0, std::memcmp(&rects[1].value, &plain[1].value, sizeof rects[1].value));
}

// The rectangle's record is written and nothing beside it.
TEST_F(CppInterface, PrincipalRectOfWritesItsOutputRecordOnly) {
    const qmevo::FeatureSet set = makeSet(9);
    // The point follows the rectangle directly, so a write past the end of the rectangle would
    // change the values set in it.
    struct Guarded {
        qmevo::PrincipalRect rect;
        qmevo::Point after;
    } g;
    g.after = qmevo::Point{-123.0, 456.0};
    // principalRectOf takes the bare C record and returns the status instead of throwing.
    ASSERT_EQ(qmevo::FeatureSet::principalRectOf(*set.raw(), false, &g.rect), 0);
    EXPECT_EQ(g.after.x, -123.0);
    EXPECT_EQ(g.after.y, 456.0);
    const qmevo::PrincipalRect want = set.principalRect();
    EXPECT_EQ(0, std::memcmp(&g.rect, &want, sizeof want));
}

// Follows one feature block and one transform through copies and moves. A copy gets its own
// features but takes another reference on the transform, whereas a move hands over the very block
// and adds no reference.
TEST_F(CppInterface, CopiesAreDeepAndShareTheTransformMovesTransferOwnership) {
    qmevo::FeatureSet a = makeSet(5);
    qmevo::FeatureSet b(a);
    EXPECT_NE(b.features().data(), a.features().data());
    EXPECT_EQ(0, std::memcmp(b.features().data(), a.features().data(), 5 * sizeof(qmevo_synth_feature)));
    EXPECT_EQ(b.rect().width, 3);
    EXPECT_EQ(qstd_ptrhConst_get(&b.raw()->clientFromImageXform), qstd_ptrhConst_get(&a.raw()->clientFromImageXform));
    // Feature 0 of the source has x = 1.5 * 0 = 0 and must keep it when the copy is written to.
    b.features()[0].x = -99.0;
    EXPECT_EQ(a.features()[0].x, 0.0);

    qmevo::FeatureSet c;
    c = a;
    EXPECT_EQ(c.numFeatures(), 5);
    EXPECT_EQ(c.numChains(), 2);
    // The three holders are a, b and c, each with one reference on the same transform.
    EXPECT_EQ(qstd_ptrhConst_useCount(&a.raw()->clientFromImageXform), 3);

    // The address is noted before the moves; finding it again in d and then in c proves that the
    // features were handed over and not copied.
    const qmevo_synth_feature* block = a.features().data();
    qmevo::FeatureSet d(std::move(a));
    EXPECT_EQ(d.features().data(), block);
    c = std::move(d);
    EXPECT_EQ(c.features().data(), block);
    // The two left are b's reference and the one that went from a through d to c.
    EXPECT_EQ(qstd_ptrhConst_useCount(&c.raw()->clientFromImageXform), 2);  // c's old reference dropped
    qmevo::FeatureSet& alias = c;
    // An assignment that released the target before taking the source over would lose the block
    // here, because both are the same object.
    c = std::move(alias);  // self-move keeps the set
    EXPECT_EQ(c.features().data(), block);
    static_assert(std::is_nothrow_move_constructible_v<qmevo::FeatureSet>);
    static_assert(std::is_nothrow_move_assignable_v<qmevo::ChainSet>);
}

// Checks for each kind of failure that the exception carries both the status and its text, then
// that two of the statuses have exception types of their own.
TEST_F(CppInterface, FailuresThrowTheStatusWithItsName) {
    struct Case {
        const char* what;
        std::function<void()> op;
        int32_t status;
        const char* message;
    };
    // All operations share this set, and the checks after the loop still need it empty, so a
    // failing alloc, resize or setTransform must not add anything to it.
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
    // The limit of 1 GiB makes the huge request fail the same way on every machine, whatever
    // memory it has.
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

// Each operation asks its own service, by name, and throws that service's
// failure as it is.
TEST_F(CppInterface, EachOperationThrowsTheFailureOfTheServiceItNeeds) {
    // Names one service and an operation that needs it. The operation gets a set and a chain set
    // and may leave either unused.
    struct Case {
        const char* service;
        std::function<void(qmevo::FeatureSet&, qmevo::ChainSet&)> op;
    };
    // A full affine record goes through qxform_affine_share, whereas the four values of a
    // Transform go through qxform_affine_initScaleRotateTranslate, so each has its own row.
    const qxform_affine general{2.0, 0.0, 1.0, 0.0, 2.0, 1.0};
    // shareTransform takes its handle from this set, which has a transform from makeSet.
    const qmevo::FeatureSet other = makeSet(3);
    const std::vector<Case> cases = {
        {"qfeat_featureletChainSet_construct", [](qmevo::FeatureSet&, qmevo::ChainSet&) { qmevo::ChainSet fresh; }},
        {"qstd_vector_qfeat_featurelet_getBegin",
         [](qmevo::FeatureSet&, qmevo::ChainSet& c) { (void)c.featurelets(); }},
        {"qstd_vector32s_getBegin", [](qmevo::FeatureSet&, qmevo::ChainSet& c) { (void)c.chainStart(); }},
        {"qstd_vectorb_getBegin", [](qmevo::FeatureSet&, qmevo::ChainSet& c) { (void)c.chainClosed(); }},
        {"qxform_affine_initScaleRotateTranslate",
         [](qmevo::FeatureSet& s, qmevo::ChainSet&) {
             s.setTransform(qmevo::Transform{2.0, 0.1, 0.0, 0.0});
         }},
        {"qxform_affine_share", [&](qmevo::FeatureSet& s, qmevo::ChainSet&) { s.setTransform(general); }},
        {"qxform_affine_fromHandle", [](qmevo::FeatureSet& s, qmevo::ChainSet&) { (void)s.transform(); }},
        {"qstd_ptrhConst_assign", [&](qmevo::FeatureSet& s, qmevo::ChainSet&) { s.shareTransform(other); }},
        {"qstd_ptrhConst_assignShared", [](qmevo::FeatureSet& s, qmevo::ChainSet&) { s.resetTransform(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        // The objects are built anew for each case and before the injection, so that the first
        // call of the service is the one made by the operation itself.
        qmevo::FeatureSet set = makeSet(4);
        qmevo::ChainSet chains = set.convert();
        fault::reset();
        fault::inject(c.service, 1, kFail);
        try {
            c.op(set, chains);
            ADD_FAILURE() << "no exception";
        } catch (const qmevo::Error& e) {
            EXPECT_EQ(e.status(), kFail);
        }
        fault::reset();
    }
}

// Every status-returning service call of every wrapper operation fails in
// turn: the operation throws that status, and nothing leaks or is left
// half-built. What an operation makes is kept in `made` and destroyed after
// the injection is over, since a destructor cannot report a status.
TEST_F(CppInterface, EveryFailingServiceCallThrowsAndLeaksNothing) {
    struct Made {
        std::optional<qmevo::FeatureSet> set;
        std::optional<qmevo::ChainSet> chains;
        std::optional<qmevo::FeatureSet> taken;      // what a move took from the set under test
        std::optional<qmevo::ChainSet> takenChains;  // and from the chain set
    };
    // One operation under test. It gets a filled set and the place for whatever it creates, so
    // that no destructor of its own results runs while the injection is armed.
    struct Op {
        const char* what;
        std::function<void(qmevo::FeatureSet&, Made&)> run;
    };
    const std::vector<Op> ops = {
        {"construct and alloc", [](qmevo::FeatureSet&, Made& m) { m.set.emplace(4, 3); }},
        {"copy construct", [](qmevo::FeatureSet& src, Made& m) { m.set.emplace(src); }},
        {"copy assign over a filled set",
         [](qmevo::FeatureSet& src, Made& m) {
             // The target has to be filled before the assignment, and those calls must not fail or
             // be counted. The second reset therefore starts the count afresh, and the injection
             // is armed again from the shared position and status.
             fault::reset();
             m.set.emplace(2, 1);
             fault::reset();
             fault::inject(fault::kAnyService, injectAt(), injectStatus());
             try {
                 *m.set = src;
             } catch (const qmevo::Error&) {
                 // A failed copy assignment leaves the target empty, neither with its old contents
                 // nor with part of the new, and the error is passed on for the sweep to check.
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
             // The first conversion fills a new chain set and the second finds storage already
             // there, so the failures reach both paths.
             m.chains.emplace();
             s.convert(*m.chains);
             s.convert(*m.chains);
         }},
        {"boxes", [](qmevo::FeatureSet& s, Made&) { (void)s.boundingBoxExact(true), (void)s.boundingBox(); }},
        {"principal rectangle", [](qmevo::FeatureSet& s, Made&) { (void)s.principalRect(); }},
        {"copy assign into a moved-from set",
         [](qmevo::FeatureSet& s, Made& m) {
             // The set under test is emptied by the move and then used as the target, while its
             // former contents live on in taken.
             m.taken.emplace(std::move(s));
             s = *m.taken;
         }},
        {"alloc on a moved-from set",
         [](qmevo::FeatureSet& s, Made& m) {
             m.taken.emplace(std::move(s));
             s.alloc(5, 2);
         }},
        {"copy a moved-from set and give it a transform",
         [](qmevo::FeatureSet& s, Made& m) {
             m.taken.emplace(std::move(s));
             m.set.emplace(s);
             s.setTransform(qmevo::Transform{2.0, 0.0, 1.0, 1.0});
         }},
        {"convert into a moved-from chain set",
         [](qmevo::FeatureSet& s, Made& m) {
             m.chains.emplace();
             m.takenChains.emplace(std::move(*m.chains));
             s.convert(*m.chains);
         }},
        {"chain set views",
         [](qmevo::FeatureSet& s, Made& m) {
             m.chains.emplace(s.convert());
             (void)m.chains->featurelets(), (void)m.chains->chainStart(), (void)m.chains->chainLength(),
                 (void)m.chains->chainClosed();
         }},
    };
    // Each operation first runs undisturbed to count its status-returning calls, then once for
    // every call and failure status with that call failing.
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        int64_t calls = 0;
        const int64_t blocks = fault::liveBlocks();
        {
            qmevo::FeatureSet set = makeSet(7);
            Made made;
            // Position 0 matches no call, so the operation that arms its own injection also runs
            // undisturbed in this counting pass.
            injectAt() = 0;
            fault::reset();
            op.run(set, made);
            // The count is read before the scope ends, so the calls made by the destructors are
            // not part of it.
            calls = fault::statusCalls();
            fault::reset();
        }
        ASSERT_GT(calls, 0);
        EXPECT_EQ(fault::liveBlocks(), blocks);  // what the operation made is released with its owners
        // Any negative status is a failure, -1 as much as any other.
        for (int64_t at = 1; at <= 2 * calls; ++at) {
            // With 3 calls, at runs from 1 to 6 and k goes 1, 2, 3, 1, 2, 3; the first three runs
            // inject kFail and the last three -1.
            const int64_t k = (at - 1) % calls + 1;
            const int32_t failure = at <= calls ? kFail : -1;
            SCOPED_TRACE(testing::Message() << "call " << k << " gives " << failure);
            const int64_t before = fault::liveBlocks();
            // The optionals let the test choose when the destructors run: after the injection is
            // cleared and before the live blocks are compared.
            std::optional<qmevo::FeatureSet> owner(makeSet(7));
            qmevo::FeatureSet& set = *owner;
            std::optional<Made> owned(std::in_place);
            Made& made = *owned;
            // An operation that resets the injection during its setup takes position and status
            // from here; for the others the inject call below is enough.
            injectAt() = k;
            injectStatus() = failure;
            fault::reset();
            fault::inject(fault::kAnyService, k, failure);
            bool threw = false;
            try {
                op.run(set, made);
            } catch (const qmevo::Error& e) {
                threw = true;
                EXPECT_EQ(e.status(), failure);
            }
            // The name of the service that failed is looked up before the reset that follows,
            // while the call record still belongs to the operation.
            std::string failed;
            for (const auto& c : fault::calls()) {
                if (c.injected) failed = c.service;
            }
            fault::reset();
            // The cleanup service's status is never taken; every other failure surfaces.
            if (failed != "qsys_cleanupExecute_") {
                EXPECT_TRUE(threw) << failed;
            }
            owned.reset();
            owner.reset();
            // Compared with the count from before the set was built, so the set, the operation's
            // results and anything taken over by a move must all be gone.
            EXPECT_EQ(fault::liveBlocks(), before) << failed;  // nothing leaked, in any build
        }
    }
}

// A destructor cannot report a status: when the set's destruct fails, it
// destructs again, so that nothing the set held is left, whichever call
// failed and whatever negative status it gave.
TEST_F(CppInterface, DestructionReleasesEverythingWhenItsFirstDestructFails) {
    // As in the sweep above, an undisturbed run first counts the calls, here those of the
    // destructor alone.
    int64_t calls = 0;
    {
        std::optional<qmevo::FeatureSet> set(makeSet(6));
        fault::reset();
        set.reset();
        calls = fault::statusCalls();
        fault::reset();
    }
    ASSERT_GT(calls, 0);
    for (const int32_t failure : {kFail, int32_t{-1}}) {
        for (int64_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE(testing::Message() << "call " << k << " gives " << failure);
            const int64_t before = fault::liveBlocks();
            std::optional<qmevo::FeatureSet> set(makeSet(6));
            // This copy outlives the destroyed set and makes the transform's reference count
            // observable afterwards.
            qmevo::FeatureSet copy(*set);  // holds a second reference on the transform
            fault::reset();
            fault::inject(fault::kAnyService, k, failure);
            set.reset();
            fault::reset();
            // Exactly one reference must go. A count of 2 would mean that the destroyed set kept
            // its reference, and the retry must not release it a second time either.
            EXPECT_EQ(qstd_ptrhConst_useCount(&copy.raw()->clientFromImageXform), 1);
            EXPECT_EQ(fault::liveBlocks() - before, 3);  // the copy's two blocks and the shared transform
        }
    }
}

// A moved-from set or chain set holds nothing and is an empty set: every
// query answers as for an empty set, and every member that writes works.
TEST_F(CppInterface, MovedFromSetsAreValidEmptySets) {
    static_assert(std::is_nothrow_move_constructible_v<qmevo::FeatureSet>);
    static_assert(std::is_nothrow_move_assignable_v<qmevo::FeatureSet>);
    static_assert(std::is_nothrow_move_constructible_v<qmevo::ChainSet>);
    static_assert(std::is_nothrow_move_assignable_v<qmevo::ChainSet>);

    // What a freshly constructed set holds, byte for byte, is what a
    // moved-from one reads as.
    qmevo_synth_featureSet constructed{};
    // The record is zeroed before it is constructed, so the byte comparison further down does not
    // meet stray bytes that the construction left alone.
    ASSERT_EQ(qmevo_synth_featureSet_construct(&constructed), 0);
    qfeat_featureletChainSet constructedChains{};
    ASSERT_EQ(qfeat_featureletChainSet_construct(&constructedChains), 0);

    const qmevo::FeatureSet source = makeSet(6);
    // Makes a fresh moved-from set for each block below, by move assignment or by move
    // construction. In the second case the contents go into a temporary that is cleared at once.
    const auto movedFrom = [&](bool byAssignment) {
        qmevo::FeatureSet from(source);
        qmevo::FeatureSet to;
        if (byAssignment) {
            to = std::move(from);
        } else {
            qmevo::FeatureSet(std::move(from)).clear();
        }
        // Returning the emptied set may move it once more, which must again give an empty set.
        return from;  // NOLINT(bugprone-use-after-move): the moved-from state is under test
    };
    for (const bool byAssignment : {false, true}) {
        SCOPED_TRACE(byAssignment ? "move-assigned from" : "move-constructed from");
        {
            const qmevo::FeatureSet e = movedFrom(byAssignment);
            EXPECT_EQ(0, std::memcmp(e.raw(), &constructed, sizeof constructed));
            EXPECT_EQ(e.numFeatures(), 0);
            EXPECT_EQ(e.numChains(), 0);
            EXPECT_TRUE(e.features().empty());
            EXPECT_TRUE(e.chains().empty());
            EXPECT_EQ(e.rect().width, 0);
            EXPECT_FALSE(e.hasTransform());
            // Without a transform the accessor does not fail but gives the identity.
            const qxform_affine id = e.transform();
            EXPECT_EQ(id.a, 1.0);
            EXPECT_EQ(id.d, 1.0);
            EXPECT_EQ(id.tx, 0.0);
            const qmevo::IntBox box = e.boundingBox(true);
            EXPECT_EQ(box.x | box.y | box.width | box.height, 0);
            EXPECT_EQ(e.boundingBoxExact().width, 0.0);
            // The principal rectangle is the exception among the queries: an empty set has null
            // boxes but no rectangle.
            EXPECT_THROW((void)e.principalRect(), qmevo::NoFeaturesError);
            const qmevo::ChainSet converted = e.convert();
            EXPECT_EQ(converted.numChains(), 0);
            EXPECT_TRUE(converted.featurelets().empty());
            const qmevo::FeatureSet copy(e);
            EXPECT_EQ(copy.numFeatures(), 0);
            EXPECT_FALSE(copy.hasTransform());
        }
        {
            qmevo::FeatureSet e = movedFrom(byAssignment);
            e = source;  // the reported crash: assign into a null record
            EXPECT_EQ(e.numFeatures(), 6);
            EXPECT_EQ(e.numChains(), 2);
            EXPECT_EQ(0, std::memcmp(e.features().data(), source.features().data(), 6 * sizeof(qmevo_synth_feature)));
            // Assigning into the moved-from set also shares the source's transform, as assigning
            // into any other set does.
            EXPECT_EQ(qstd_ptrhConst_get(&e.raw()->clientFromImageXform),
                      qstd_ptrhConst_get(&source.raw()->clientFromImageXform));
        }
        {
            qmevo::FeatureSet e = movedFrom(byAssignment);
            e.alloc(3, 1);
            EXPECT_EQ(e.numFeatures(), 3);
            e.features().at(2).x = 7.0;
            // The added records are zero, so the x values are 0, 0 and 7 and the width is 7. Their
            // zero weights do not matter because the query is unweighted by default.
            EXPECT_EQ(e.boundingBox().width, 7);
        }
        {
            qmevo::FeatureSet e = movedFrom(byAssignment);
            e.resize(2);
            EXPECT_EQ(e.numFeatures(), 2);
        }
        {
            qmevo::FeatureSet e = movedFrom(byAssignment);
            // clear and resetTransform must accept a set that has nothing to give up, and sharing
            // must work straight after them.
            e.clear();
            e.resetTransform();
            e.shareTransform(source);
            EXPECT_TRUE(e.hasTransform());
        }
        {
            qmevo::FeatureSet e = movedFrom(byAssignment);
            e.rect() = qstd_rect32{5, 6, 7, 8};
            e.setTransform(qmevo::Transform{2.0, 0.0, 0.0, 0.0});
            EXPECT_EQ(e.rect().height, 8);
            EXPECT_EQ(e.transform().a, 2.0);
        }
    }

    qmevo::ChainSet chains = source.convert();
    qmevo::ChainSet taken(std::move(chains));
    EXPECT_EQ(0, std::memcmp(std::as_const(chains).raw(), &constructedChains, sizeof constructedChains));
    EXPECT_EQ(chains.numChains(), 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(chains.featurelets().empty());
    EXPECT_TRUE(chains.chainStart().empty() && chains.chainLength().empty() && chains.chainClosed().empty());
    source.convert(chains);
    EXPECT_EQ(chains.featurelets().size(), 6u);
    // Six features split at 3, so the second chain has 3.
    EXPECT_EQ(chains.chainLength()[1], 3);
    qmevo::ChainSet other;
    // The same chain set is emptied again, this time by move assignment, and must take a
    // conversion once more.
    other = std::move(chains);
    source.convert(chains);
    EXPECT_EQ(chains.numChains(), 2);

    // The two reference records were constructed through the C functions and have no owner, so
    // they are destructed by hand.
    ASSERT_EQ(qfeat_featureletChainSet_destruct(&constructedChains), 0);
    ASSERT_EQ(qmevo_synth_featureSet_destruct(&constructed), 0);
}

// Records that sizing adds are zero, whatever the allocator left in the
// block: freed blocks holding a pattern are there for the allocator to hand
// back, and glibc fills fresh blocks with a pattern of its own when asked
// (the sanitizers' allocators fill them with theirs).
TEST_F(CppInterface, GrowthAddsZeroRecords) {
#ifdef M_PERTURB
    (void)mallopt(M_PERTURB, 0x5A);
#endif
    // Allocates and frees blocks filled with 0xA7 in several sizes, so that the growth that
    // follows may be given memory that is not zero. The largest matches the 1000 features asked
    // for below.
    const auto dirtyTheHeap = [] {
        for (int32_t n : {16, 64, 100, 256, 1000}) {
            std::vector<unsigned char> block(size_t(n) * sizeof(qmevo_synth_feature), 0xA7);
            std::vector<unsigned char> chainBlock(size_t(n) * sizeof(qmevo_synth_chain), 0xA7);
        }
    };
    // Counts the records from the given index on that differ from a zero record in any byte. A
    // count, unlike a stop at the first, shows in the failure message how much was left unfilled.
    const auto zeroFrom = [](const auto& span, size_t from) {
        using Record = std::decay_t<decltype(span[0])>;
        const Record zero{};
        size_t nonZero = 0;
        for (size_t i = from; i < span.size(); ++i) nonZero += std::memcmp(&span[i], &zero, sizeof zero) != 0;
        return nonZero;
    };
    // One way to grow a set, with the number of leading records that must keep their contents;
    // zero checking starts after them.
    struct Growth {
        const char* what;
        std::function<void(qmevo::FeatureSet&)> grow;
        size_t keptFeatures, keptChains;  // records that keep the set's earlier contents
    };
    // Assigning a newly built set replaces everything, so nothing is kept there. The other two
    // keep the 10 features and 2 chains of makeSet(10).
    const std::vector<Growth> growths = {
        {"constructed sized", [](qmevo::FeatureSet& s) { s = qmevo::FeatureSet(1000, 256); }, 0, 0},
        {"alloc", [](qmevo::FeatureSet& s) { s.alloc(1000, 256); }, 10, 2},
        {"resize", [](qmevo::FeatureSet& s) { s.resize(1000); }, 10, 2},
    };
    for (const Growth& g : growths) {
        SCOPED_TRACE(g.what);
        // Which freed block the allocator hands back is not under the test's control, so several
        // rounds give it more chances to be a dirty one.
        for (int round = 0; round < 4; ++round) {
            qmevo::FeatureSet set = makeSet(10);
            // Copied out beforehand because growing may move the features to another block, which
            // would leave a pointer to the old one dangling.
            const std::vector<qmevo_synth_feature> kept(set.features().begin(), set.features().end());
            dirtyTheHeap();
            g.grow(set);
            ASSERT_EQ(set.numFeatures(), 1000);
            EXPECT_EQ(zeroFrom(set.features(), g.keptFeatures), 0u);
            EXPECT_EQ(zeroFrom(set.chains(), g.keptChains), 0u);
            EXPECT_EQ(0, std::memcmp(set.features().data(), kept.data(), g.keptFeatures * sizeof(qmevo_synth_feature)));
        }
    }
#ifdef M_PERTURB
    (void)mallopt(M_PERTURB, 0);
#endif
}

// Pins the two ways into a span: at throws for an index outside it, while the brackets do no check
// and are noexcept.
TEST(CppSpan, AtChecksTheIndexOperatorBracketsDoNot) {
    int values[3] = {4, 5, 6};
    const qmevo::Span<int> span(values, 3);
    // The span itself is const but its elements are not, so the write reaches the array
    // underneath.
    span.at(2) = 9;
    EXPECT_EQ(values[2], 9);
    EXPECT_EQ(&span.at(0), &span[0]);
    // 3 is the first index past the end, and SIZE_MAX would wrap round in a check that adds 1 to
    // the index.
    for (const size_t bad : {size_t{3}, size_t{1000}, SIZE_MAX}) {
        EXPECT_THROW((void)span.at(bad), std::out_of_range) << bad;
    }
    EXPECT_THROW((void)qmevo::Span<const int>{}.at(0), std::out_of_range);
    static_assert(noexcept(span[0]));
}

// The README's call: four values in braces are a Transform (scale, rotation,
// translation), not the six-coefficient affine record.
TEST_F(CppInterface, BracedTransformIsScaleRotationTranslation) {
    qmevo::FeatureSet set(1, 0);
    set.features()[0] = qmevo_synth_feature{2.0, 4.0, 0.0f, 1.0f, 1.0f, 0};
    set.setTransform({0.5, 0.0, 10.0, 20.0});
    const qxform_affine xf = set.transform();
    EXPECT_EQ(xf.a, 0.5);
    EXPECT_EQ(xf.b, 0.0);
    EXPECT_EQ(xf.c, 0.0);
    EXPECT_EQ(xf.d, 0.5);
    EXPECT_EQ(xf.tx, 10.0);
    EXPECT_EQ(xf.ty, 20.0);
    const qmevo::ChainSet chains = set.convert();
    // Scale 0.5 without rotation maps the feature (2, 4) to 0.5 * 2 + 10 = 11 and 0.5 * 4 + 20 =
    // 22.
    EXPECT_EQ(chains.featurelets()[0].x, 11.0);
    EXPECT_EQ(chains.featurelets()[0].y, 22.0);

    // The general record goes in as itself: x' = a x + b y + tx, y' = c x + d y + ty.
    const qxform_affine general{2.0, 0.5, 3.0, -1.0, 4.0, 5.0};
    set.setTransform(general);
    const qxform_affine back = set.transform();
    EXPECT_EQ(0, std::memcmp(&back, &general, sizeof general));
    const qmevo::ChainSet mapped = set.convert();
    // Worked out, the feature (2, 4) goes to x = 4 + 2 + 3 = 9 and y = -2 + 16 + 5 = 19. The
    // unequal off-diagonal terms would reveal swapped b and c.
    EXPECT_EQ(mapped.featurelets()[0].x, 2.0 * 2.0 + 0.5 * 4.0 + 3.0);
    EXPECT_EQ(mapped.featurelets()[0].y, -1.0 * 2.0 + 4.0 * 4.0 + 5.0);
}

// Sharing gives the other set's transform, also when it has none: the
// set's own is then dropped, and conversion maps as the identity.
TEST_F(CppInterface, SharingATransformTakesWhatTheOtherSetHas) {
    qmevo::FeatureSet with(1, 0), without(1, 0);
    with.features()[0] = without.features()[0] = qmevo_synth_feature{2.0, 4.0, 0.0f, 1.0f, 1.0f, 0};
    with.setTransform(qmevo::Transform{3.0, 0.0, 1.0, 1.0});

    qmevo::FeatureSet target(1, 0);
    target.features()[0] = with.features()[0];
    target.shareTransform(with);
    EXPECT_EQ(qstd_ptrhConst_get(&target.raw()->clientFromImageXform),
              qstd_ptrhConst_get(&with.raw()->clientFromImageXform));
    // Scale 3 and translation 1 take x = 2 to 3 * 2 + 1 = 7, so the shared transform really is
    // used in the conversion.
    EXPECT_EQ(target.convert().featurelets()[0].x, 7.0);

    target.shareTransform(without);
    EXPECT_FALSE(target.hasTransform());
    EXPECT_EQ(target.transform().a, 1.0);
    EXPECT_EQ(target.convert().featurelets()[0].x, 2.0);
    EXPECT_TRUE(with.hasTransform());  // the other set keeps its own
    // Only its own reference is left, so target gave its one back when it took over the lack of a
    // transform.
    EXPECT_EQ(qstd_ptrhConst_useCount(&with.raw()->clientFromImageXform), 1);

    target.shareTransform(with);
    target.resetTransform();
    EXPECT_FALSE(target.hasTransform());
    // After the reset the y of 4 comes through unchanged, where the shared transform would have
    // given 3 * 4 + 1 = 13.
    EXPECT_EQ(target.convert().featurelets()[0].y, 4.0);
}

// Converting again into the same chain set reuses its storage, and gives
// what a fresh conversion gives.
TEST_F(CppInterface, ConvertingIntoAReusedChainSetKeepsItsStorage) {
    // Both conversions take the same 50 features, so the second needs no more room than the first
    // left behind.
    const qmevo::FeatureSet set = makeSet(50);
    qmevo::ChainSet chains;
    set.convert(chains);
    const qfeat_featurelet* storage = chains.featurelets().data();
    const int64_t blocks = fault::liveBlocks();
    set.convert(chains);
    EXPECT_EQ(chains.featurelets().data(), storage);
    // The same address alone would not rule out other allocations, so the number of live blocks
    // must stay the same as well.
    EXPECT_EQ(fault::liveBlocks(), blocks);
    const qmevo::ChainSet fresh = set.convert();
    ASSERT_EQ(chains.featurelets().size(), fresh.featurelets().size());
    EXPECT_EQ(0, std::memcmp(chains.featurelets().data(), fresh.featurelets().data(),
                             fresh.featurelets().size() * sizeof(qfeat_featurelet)));
}

TEST(CppStatus, OneTableOfStatusText) {
    struct Case {
        int32_t status;
        const char* text;
    };
    // Every status from zero up reads as ok, here 0 and 7. A negative status without an entry is
    // shown as its 32-bit pattern in hexadecimal.
    for (const Case& c : {Case{0, "ok"}, Case{7, "ok"}, Case{errNoFeatures, "no features take part"},
                          Case{errOutOfRange, "count out of range"}, Case{qsys_errOutOfMemory, "out of memory"},
                          Case{qsys_errBadArgument, "bad argument"}, Case{-0x7777, "status 0xFFFF8889"}}) {
        EXPECT_EQ(qmevo::statusMessage(c.status), c.text) << c.status;
    }
}

}  // namespace
