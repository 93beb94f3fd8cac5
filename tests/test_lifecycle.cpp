// Lifecycle and storage: call order, which status becomes the result, and the
// state that every failing step leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_fixture.hpp"
#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.h"

namespace {

namespace fault = qplatform::fault;

using qmevo::test::OwnedSet;
using qmevo::test::setTransform;
using ::testing::ElementsAre;

// Runs construction, copying, resizing, clearing and destruction on a platform that records
// service calls and can make the k-th call of a service return a chosen status. A test prepares
// its sets, resets the record, injects statuses, runs one operation, then checks the result, the
// calls and the members left behind. The reset has to come after the preparation, or its calls
// would be counted too. Positive injected statuses let the operation finish and show which call
// supplies the result; the negative kFail stops it midway.
constexpr int32_t kFail = -0x12345;  // an injected failure, distinct from every real status
// Held in 64 bits so that the products with counts below are formed in 64 bits too, even for
// INT32_MAX records.
constexpr uint64_t kFeatureBytes = sizeof(qmevo_synth_feature);
constexpr uint64_t kChainBytes = sizeof(qmevo_synth_chain);

class Lifecycle : public qmevo::test::FaultPlatformTest {
protected:
    // Gives a constructed set `nf` features and `nc` chains whose records are
    // numbered from `base`, rect `r` and a fresh transform.
    static void makeFilled(qmevo_synth_featureSet* s, int32_t nf, int32_t nc, int32_t base, qstd_rect32 r) {
        // A failed assertion leaves only this helper, and the calling test goes on.
        ASSERT_EQ(qmevo_synth_featureSet_alloc(s, nf, nc), 0);
        for (int32_t i = 0; i < nf; ++i) {
            // With base 100, feature 2 has x = 102 and chain 1 starts at 101. Sets filled from 100
            // and 200 therefore cannot be mistaken for each other.
            s->features[i] = qmevo_synth_feature{double(base + i), double(-i), 0.5f, 1.0f, 2.0f, i};
        }
        for (int32_t j = 0; j < nc; ++j) s->chains[j] = qmevo_synth_chain{base + j, j, j % 2};
        s->rect = r;
        // Each filled set gets its own transform object, so comparing object pointers shows
        // whether a handle was kept, shared or emptied.
        setTransform(s, 2.0, 0.25, double(base), 1.0);
    }

    static const void* object(const qmevo_synth_featureSet& s) { return s.clientFromImageXform.object; }
    static bool isNullRect(const qstd_rect32& r) { return r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0; }
};

TEST_F(Lifecycle, ConstructGivesEmptySetAndTheHandleStatus) {
    qmevo_synth_featureSet s;
    // The pattern makes every member nonzero beforehand, so the zeros and nulls below prove that
    // construct wrote them.
    std::memset(&s, 0xAB, sizeof s);
    fault::inject("qstd_ptrhConst_construct", 1, 7);
    // The injected 7 is positive: construction completes, and the status still reaches the caller.
    EXPECT_EQ(qmevo_synth_featureSet_construct(&s), 7);
    EXPECT_EQ(s.numFeatures, 0);
    EXPECT_EQ(s.features, nullptr);
    EXPECT_EQ(s.numChains, 0);
    EXPECT_EQ(s.chains, nullptr);
    EXPECT_EQ(s.clientFromImageXform.object, nullptr);
    EXPECT_THAT(fault::services(), ElementsAre("qstd_ptrhConst_construct"));

    // The record and the call counters start again here, so the list below holds the calls of
    // destruct alone.
    fault::reset();
    fault::inject("qstd_ptrhConst_destruct", 1, 9);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&s), 9);
    // The first four calls are the ones that clear makes, in the same order; destruct then ends
    // the handle, and its status 9 is the result.
    EXPECT_THAT(fault::services(),
                ElementsAre("qsys_memory_free_internal", "qsys_memory_free_internal", "qstd_ptrhConst_assignShared",
                            "qstd_rect32_initNull", "qstd_ptrhConst_destruct"));
}

TEST_F(Lifecycle, AllocAndResizeCallOnlyForChangedCounts) {
    OwnedSet owned;
    qmevo_synth_featureSet& s = *owned.get();

    // The steps share one set and each starts from the counts the previous one left, so their
    // order is part of the test.
    struct Step {
        const char* what;
        std::function<int32_t()> op;
        std::vector<uint64_t> sizes;  // sizes asked of the memory service, in order
        int32_t numFeatures;
        int32_t numChains;
    };
    const std::vector<Step> steps = {
        {"alloc(0,0) on a fresh set", [&] { return qmevo_synth_featureSet_alloc(&s, 0, 0); }, {}, 0, 0},
        {"alloc(3,2)",
         [&] { return qmevo_synth_featureSet_alloc(&s, 3, 2); },
         {3 * kFeatureBytes, 2 * kChainBytes},
         3,
         2},
        {"alloc(3,2) again", [&] { return qmevo_synth_featureSet_alloc(&s, 3, 2); }, {}, 3, 2},
        {"alloc(3,5) resizes only the chains",
         [&] { return qmevo_synth_featureSet_alloc(&s, 3, 5); },
         {5 * kChainBytes},
         3,
         5},
        {"alloc(4,5) resizes only the features",
         [&] { return qmevo_synth_featureSet_alloc(&s, 4, 5); },
         {4 * kFeatureBytes},
         4,
         5},
        {"resize to the current count", [&] { return qmevo_synth_featureSet_resize(&s, 4); }, {}, 4, 5},
        {"resize never touches the chains",
         [&] { return qmevo_synth_featureSet_resize(&s, 9); },
         {9 * kFeatureBytes},
         9,
         5},
        {"resize to 0 asks for 0 bytes", [&] { return qmevo_synth_featureSet_resize(&s, 0); }, {0}, 0, 5},
        {"alloc to 0 chains asks for 0 bytes", [&] { return qmevo_synth_featureSet_alloc(&s, 0, 0); }, {0}, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        fault::reset();
        // The result is the status of the last resize made, or 0 with none.
        for (size_t k = 1; k <= step.sizes.size(); ++k) {
            // The k-th resize returns 10 + k. For alloc(3,2) the calls give 11 and 12 and the
            // result must be 12; being positive, the 11 does not keep the chains from being
            // resized.
            fault::inject("qsys_memory_realloc_internal", int64_t(k), int32_t(10 + k));
        }
        const int32_t expected = step.sizes.empty() ? 0 : int32_t(10 + step.sizes.size());
        EXPECT_EQ(step.op(), expected);
        std::vector<uint64_t> sizes;
        for (const auto& c : fault::calls()) {
            EXPECT_EQ(c.service, "qsys_memory_realloc_internal");
            sizes.push_back(c.detail);
        }
        // Comparing the whole list also catches an extra resize, a missing one and a swapped
        // order.
        EXPECT_EQ(sizes, step.sizes);
        EXPECT_EQ(s.numFeatures, step.numFeatures);
        EXPECT_EQ(s.numChains, step.numChains);
    }
}

TEST_F(Lifecycle, NegativeCountsChangeNothing) {
    OwnedSet owned;
    qmevo_synth_featureSet& s = *owned.get();
    makeFilled(&s, 3, 2, 100, {1, 2, 3, 4});
    // The addresses are kept because a resize to the same count could move a block without
    // changing any number.
    const qmevo_synth_feature* features = s.features;
    const qmevo_synth_chain* chains = s.chains;
    // Sources whose counts no set holds, as a caller's stray write makes them.
    OwnedSet ownedBad;
    qmevo_synth_featureSet& bad = *ownedBad.get();
    makeFilled(&bad, 3, 2, 100, {1, 2, 3, 4});
    // Puts false counts into the source for one call and restores the true ones before returning,
    // so that its owner later destructs a consistent set.
    auto assignFrom = [&](int32_t numFeatures, int32_t numChains) {
        const int32_t keptFeatures = bad.numFeatures;
        const int32_t keptChains = bad.numChains;
        bad.numFeatures = numFeatures;
        bad.numChains = numChains;
        const int32_t status = qmevo_synth_featureSet_assign(&s, &bad);
        bad.numFeatures = keptFeatures;
        bad.numChains = keptChains;
        return status;
    };
    struct Case {
        const char* what;
        std::function<int32_t()> op;
    };
    const std::vector<Case> cases = {
        {"assign from 1 feature, -1 chains", [&] { return assignFrom(1, -1); }},
        {"assign from INT32_MIN features", [&] { return assignFrom(INT32_MIN, 2); }},
        {"alloc(-1, 5)", [&] { return qmevo_synth_featureSet_alloc(&s, -1, 5); }},
        {"alloc(5, -1)", [&] { return qmevo_synth_featureSet_alloc(&s, 5, -1); }},
        {"alloc(INT32_MIN, INT32_MIN)", [&] { return qmevo_synth_featureSet_alloc(&s, INT32_MIN, INT32_MIN); }},
        {"resize(-1)", [&] { return qmevo_synth_featureSet_resize(&s, -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::reset();
        EXPECT_EQ(c.op(), errOutOfRange);
        // No recorded call means that both counts were checked before the first resize. In
        // alloc(5, -1) the valid feature count must not take effect before the chain count is
        // refused.
        EXPECT_TRUE(fault::calls().empty());
        EXPECT_EQ(s.numFeatures, 3);
        EXPECT_EQ(s.features, features);
        EXPECT_EQ(s.numChains, 2);
        EXPECT_EQ(s.chains, chains);
    }
    EXPECT_LT(errOutOfRange, 0);
    EXPECT_LT(errNoFeatures, 0);
    // The statuses are signed; the cast shows the top bit that makes them negative and so
    // failures.
    EXPECT_EQ(static_cast<uint32_t>(errOutOfRange), 0x80000461u);
    EXPECT_EQ(static_cast<uint32_t>(errNoFeatures), 0x80000582u);
}

TEST_F(Lifecycle, SizesTheMachineCannotHoldFailAndChangeNothing) {
    OwnedSet owned;
    qmevo_synth_featureSet& s = *owned.get();
    makeFilled(&s, 3, 2, 100, {1, 2, 3, 4});
    const qmevo_synth_feature* features = s.features;
    fault::reset();
    // The limit is 2^30 bytes. The two doubles of a feature alone take 16 bytes, so INT32_MAX
    // features ask for more than 34 GB and are refused.
    fault::limitAllocation(uint64_t{1} << 30);
    EXPECT_EQ(qmevo_synth_featureSet_alloc(&s, INT32_MAX, 2), qsys_errOutOfMemory);
    EXPECT_EQ(qmevo_synth_featureSet_resize(&s, INT32_MAX), qsys_errOutOfMemory);
    // One call for each operation: alloc stops at the refused feature resize and does not go on to
    // the chains.
    ASSERT_EQ(fault::calls().size(), 2u);
    EXPECT_EQ(fault::calls()[0].detail, uint64_t{INT32_MAX} * kFeatureBytes);
    EXPECT_EQ(s.numFeatures, 3);
    EXPECT_EQ(s.features, features);
    // The old block is still readable and holds its contents, 100 + 2 for this record.
    EXPECT_EQ(s.features[2].x, 102.0);
}

TEST_F(Lifecycle, AssignMakesItsFiveCallsAndCopiesDeepWithSharedTransform) {
    OwnedSet ownedSrc;
    OwnedSet ownedDst;
    qmevo_synth_featureSet& src = *ownedSrc.get();
    qmevo_synth_featureSet& dst = *ownedDst.get();
    makeFilled(&src, 5, 4, 200, {9, 8, 7, 6});
    makeFilled(&dst, 5, 4, 100, {1, 2, 3, 4});  // equal counts: still resized and copied
    const void* srcObject = object(src);
    fault::reset();
    // The handle assignment is the last call, so its 21 is the result. The 22 of the second copy
    // comes earlier, is positive, and neither stops the operation nor reaches the caller.
    fault::inject("qstd_ptrhConst_assign", 1, 21);
    fault::inject("qsys_memory_copy", 2, 22);
    EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &src), 21);
    const auto calls = fault::calls();
    ASSERT_EQ(calls.size(), 5u);
    // Features are resized and copied before chains, and the handle comes last. A failure
    // therefore leaves the later parts of the destination as they were, which the table of failing
    // steps relies on.
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"qsys_memory_realloc_internal", 5 * kFeatureBytes},
        {"qsys_memory_copy", 5 * kFeatureBytes},
        {"qsys_memory_realloc_internal", 4 * kChainBytes},
        {"qsys_memory_copy", 4 * kChainBytes},
        {"qstd_ptrhConst_assign", 0},
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].service, expected[i].first) << i;
        EXPECT_EQ(calls[i].detail, expected[i].second) << i;
    }
    // Different addresses with equal bytes show that the records were copied and not shared.
    EXPECT_NE(dst.features, src.features);
    EXPECT_NE(dst.chains, src.chains);
    EXPECT_EQ(0, std::memcmp(dst.features, src.features, 5 * kFeatureBytes));
    EXPECT_EQ(0, std::memcmp(dst.chains, src.chains, 4 * kChainBytes));
    EXPECT_EQ(dst.rect.x, 9);
    EXPECT_EQ(dst.rect.height, 6);
    // The transform is the one part that is shared: both handles hold the same object, so its use
    // count is 2.
    EXPECT_EQ(object(dst), srcObject);
    EXPECT_EQ(qstd_ptrhConst_useCount(&src.clientFromImageXform), 2);

    // Changing one set leaves the other as it was.
    dst.features[0].x = -1.0;
    dst.chains[0].closed = 42;
    EXPECT_EQ(src.features[0].x, 200.0);
    EXPECT_EQ(src.chains[0].closed, 0);

    fault::reset();
    // Assigning a set to itself must return before the first service call.
    EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &dst), 0);
    EXPECT_TRUE(fault::calls().empty());

    // The source is destructed by hand to watch the count fall to 1, and release then keeps its
    // owner from doing it a second time.
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&src), 0);
    ownedSrc.release();
    EXPECT_EQ(qstd_ptrhConst_useCount(&dst.clientFromImageXform), 1);
}

TEST_F(Lifecycle, AssignFromEmptySourceEmptiesTheDestination) {
    OwnedSet ownedSrc;
    OwnedSet ownedDst;
    qmevo_synth_featureSet& src = *ownedSrc.get();
    qmevo_synth_featureSet& dst = *ownedDst.get();
    // The rectangle is set although the source has no records, to show that it is copied for an
    // empty source too.
    src.rect = qstd_rect32{5, 6, 7, 8};
    makeFilled(&dst, 3, 2, 100, {1, 2, 3, 4});
    fault::reset();
    EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &src), 0);
    const auto calls = fault::calls();
    ASSERT_EQ(calls.size(), 5u);
    // The two resizes and two copies are still made, each with size 0; the fifth call assigns the
    // handle.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].detail, 0u) << i;
    EXPECT_EQ(dst.numFeatures, 0);
    EXPECT_EQ(dst.numChains, 0);
    EXPECT_EQ(dst.rect.x, 5);
    // The source was not given a transform, so the destination loses its own.
    EXPECT_EQ(object(dst), nullptr);
}

// Sizes are formed in 64 bits: from 2^26 features on a 32-bit product would
// overflow. The fault platform refuses the allocation, so no gigabytes are held.
TEST_F(Lifecycle, AssignAsksForTheExactSizeOfHugeCounts) {
    for (const int32_t count : {int32_t{1} << 26, INT32_MAX}) {
        SCOPED_TRACE(count);
        OwnedSet ownedDst;
        qmevo_synth_featureSet& dst = *ownedDst.get();
        makeFilled(&dst, 3, 2, 100, {1, 2, 3, 4});
        qmevo_synth_featureSet src = dst;  // a record that is only read up to the failing resize
        src.numFeatures = count;
        src.features = nullptr;
        fault::reset();
        fault::limitAllocation(uint64_t{1} << 30);
        EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &src), qsys_errOutOfMemory);
        // The single call is the refused resize. No copy follows it, so the null feature pointer
        // of the source is not read.
        ASSERT_EQ(fault::calls().size(), 1u);
        EXPECT_EQ(fault::calls()[0].detail, uint64_t(count) * kFeatureBytes);
        EXPECT_EQ(dst.numFeatures, 3);
        fault::reset();
    }
}

TEST_F(Lifecycle, ConstructCopyReturnsTheAssignStatusNotTheCleanupStatus) {
    OwnedSet ownedSrc;
    qmevo_synth_featureSet& src = *ownedSrc.get();
    makeFilled(&src, 3, 2, 100, {1, 2, 3, 4});
    // Starts as raw storage, because constructCopy must be the one to construct it. Once that has
    // worked, adopt hands the set to the owner, which destructs it at the end.
    OwnedSet ownedCopy{OwnedSet::Raw{}};
    qmevo_synth_featureSet& copy = *ownedCopy.get();
    fault::reset();
    fault::inject("qstd_ptrhConst_assign", 1, 31);
    // The cleanup runs after the assignment, and its 32 must not replace the 31 that the
    // assignment returned.
    fault::inject("qsys_cleanupExecute_", 1, 32);
    EXPECT_EQ(qmevo_synth_featureSet_constructCopy(&copy, &src), 31);
    ownedCopy.adopt();
    EXPECT_THAT(fault::services(), ElementsAre("qstd_ptrhConst_construct", "qsys_memory_realloc_internal",
                                               "qsys_memory_copy", "qsys_memory_realloc_internal", "qsys_memory_copy",
                                               "qstd_ptrhConst_assign", "qsys_cleanupExecute_"));
    EXPECT_EQ(fault::calls().back().detail, 1u);  // one entry registered
    EXPECT_EQ(copy.numFeatures, 3);
    EXPECT_EQ(copy.features[1].x, 101.0);
    EXPECT_EQ(copy.chains[1].start, 101);
    EXPECT_EQ(object(copy), object(src));
}

TEST_F(Lifecycle, ConstructCopyOfItselfChangesNothing) {
    OwnedSet owned;
    qmevo_synth_featureSet& s = *owned.get();
    makeFilled(&s, 3, 2, 100, {1, 2, 3, 4});
    const qmevo_synth_feature* features = s.features;
    const void* transform = object(s);
    fault::reset();
    // Constructing over a live set would overwrite the pointers to its blocks. The empty call
    // record shows that the self-copy returns before any construction.
    EXPECT_EQ(qmevo_synth_featureSet_constructCopy(&s, &s), 0);
    EXPECT_TRUE(fault::calls().empty());
    EXPECT_EQ(s.numFeatures, 3);
    EXPECT_EQ(s.features, features);
    EXPECT_EQ(s.features[2].x, 102.0);
    EXPECT_EQ(s.numChains, 2);
    EXPECT_EQ(object(s), transform);
}

// What a failing step leaves in each part of the destination, column by
// column as the header states it. The destination starts with 3 features and
// 2 chains, rect x 1 and its own transform; the source has 5 and 4, rect x 9
// and another transform; alloc and resize ask for 6 features and 7 chains.
namespace left {
// The order of these values is the order of the counts array in expectSide, which is indexed by
// them; change both together.
enum class Count { Kept, Zero, Source, New };
enum class Block { Kept, Null, Sized, Copied };  // Sized: non-null, contents not fixed
// Unwritten means that the rectangle still holds the fill pattern put there before the operation.
enum class Rect { Kept, Null, Source, Unwritten };
enum class Handle { Kept, Null, Unconstructed };
// RanNothing means that the cleanup was called with no entry registered, and RanDestruct that it
// went through all the calls of a destruct.
enum class Cleanup { NotCalled, RanNothing, RanDestruct };
struct Side {
    Count count;
    Block block;
};
}  // namespace left

TEST_F(Lifecycle, EveryFailingStepLeavesTheDocumentedState) {
    using namespace left;
    struct Sets {
        qmevo_synth_featureSet& dst;
        qmevo_synth_featureSet& src;
    };
    struct Op {
        // The lambdas capture nothing and so convert to a plain function pointer; they reach the
        // sets through the argument.
        int32_t (*run)(Sets&);
        bool constructs;  // the destination starts raw, and a failure leaves it raw
    };
    const Op construct{[](Sets& s) { return qmevo_synth_featureSet_construct(&s.dst); }, true};
    const Op copy{[](Sets& s) { return qmevo_synth_featureSet_constructCopy(&s.dst, &s.src); }, true};
    const Op clear{[](Sets& s) { return qmevo_synth_featureSet_clear(&s.dst); }, false};
    const Op destruct{[](Sets& s) { return qmevo_synth_featureSet_destruct(&s.dst); }, false};
    const Op alloc{[](Sets& s) { return qmevo_synth_featureSet_alloc(&s.dst, 6, 7); }, false};
    const Op resize{[](Sets& s) { return qmevo_synth_featureSet_resize(&s.dst, 6); }, false};
    const Op assign{[](Sets& s) { return qmevo_synth_featureSet_assign(&s.dst, &s.src); }, false};
    constexpr const char* kRealloc = "qsys_memory_realloc_internal";
    constexpr const char* kFree = "qsys_memory_free_internal";
    constexpr const char* kCopy = "qsys_memory_copy";

    // The service and k name the call that fails, counted from the reset just before the
    // operation; the remaining members say what must be found afterwards. In "alloc: chain resize"
    // the second resize fails, so the features already have the new count 6 while the chains keep
    // their count 2 and their block.
    struct Row {
        const char* what;
        Op op;
        const char* service;
        int64_t k;
        Side features;
        Side chains;
        Rect rect;
        Handle handle;
        Cleanup cleanup;
    };
    const Side kept{Count::Kept, Block::Kept};
    const Side none{Count::Zero, Block::Null};
    const Side copied{Count::Source, Block::Copied};
    // clang-format off
    const std::vector<Row> rows = {
        {"construct: handle construction",      construct, "qstd_ptrhConst_construct",    1, none, none, Rect::Unwritten, Handle::Unconstructed, Cleanup::NotCalled},
        {"constructCopy: handle construction",  copy, "qstd_ptrhConst_construct",         1, none, none, Rect::Unwritten, Handle::Unconstructed, Cleanup::RanNothing},
        {"constructCopy: feature resize",       copy, kRealloc,                           1, none, none, Rect::Null, Handle::Null, Cleanup::RanDestruct},
        {"constructCopy: feature copy",         copy, kCopy,                              1, none, none, Rect::Null, Handle::Null, Cleanup::RanDestruct},
        {"constructCopy: chain resize",         copy, kRealloc,                           2, none, none, Rect::Null, Handle::Null, Cleanup::RanDestruct},
        {"constructCopy: chain copy",           copy, kCopy,                              2, none, none, Rect::Null, Handle::Null, Cleanup::RanDestruct},
        {"constructCopy: handle assignment",    copy, "qstd_ptrhConst_assign",            1, none, none, Rect::Null, Handle::Null, Cleanup::RanDestruct},
        {"clear: feature release",              clear, kFree,                             1, {Count::Zero, Block::Kept}, {Count::Zero, Block::Kept}, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"clear: chain release",                clear, kFree,                             2, none, {Count::Zero, Block::Kept}, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"clear: emptying the handle",          clear, "qstd_ptrhConst_assignShared",     1, none, none, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"clear: null rectangle",               clear, "qstd_rect32_initNull",            1, none, none, Rect::Kept, Handle::Null, Cleanup::NotCalled},
        {"destruct: feature release",           destruct, kFree,                          1, {Count::Zero, Block::Kept}, {Count::Zero, Block::Kept}, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"destruct: chain release",             destruct, kFree,                          2, none, {Count::Zero, Block::Kept}, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"destruct: emptying the handle",       destruct, "qstd_ptrhConst_assignShared",  1, none, none, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"destruct: null rectangle",            destruct, "qstd_rect32_initNull",         1, none, none, Rect::Kept, Handle::Null, Cleanup::NotCalled},
        {"destruct: ending the handle",         destruct, "qstd_ptrhConst_destruct",      1, none, none, Rect::Null, Handle::Null, Cleanup::NotCalled},
        {"alloc: feature resize",               alloc, kRealloc,                          1, kept, kept, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"alloc: chain resize",                 alloc, kRealloc,                          2, {Count::New, Block::Sized}, kept, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"resize: the resize",                  resize, kRealloc,                         1, kept, kept, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"assign: feature resize",              assign, kRealloc,                         1, kept, kept, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"assign: feature copy",                assign, kCopy,                            1, {Count::Source, Block::Sized}, kept, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"assign: chain resize",                assign, kRealloc,                         2, copied, kept, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"assign: chain copy",                  assign, kCopy,                            2, copied, {Count::Source, Block::Sized}, Rect::Kept, Handle::Kept, Cleanup::NotCalled},
        {"assign: handle assignment",           assign, "qstd_ptrhConst_assign",          1, copied, copied, Rect::Source, Handle::Kept, Cleanup::NotCalled},
    };
    // clang-format on

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OwnedSet ownedSrc;
        OwnedSet ownedDst;
        Sets s{*ownedDst.get(), *ownedSrc.get()};
        makeFilled(&s.src, 5, 4, 200, {9, 8, 7, 6});
        makeFilled(&s.dst, 3, 2, 100, {1, 2, 3, 4});
        // A plain copy of the members, used to compare counts and addresses. Its pointers must not
        // be followed after the operation, which may have released the blocks.
        const qmevo_synth_featureSet before = s.dst;
        if (row.op.constructs) {
            // These rows construct over dst, and a failure leaves it raw again.
            ASSERT_EQ(qmevo_synth_featureSet_destruct(&s.dst), 0);
            ownedDst.release();
            std::memset(&s.dst, 0xAB, sizeof s.dst);
        }
        // Taken after the fill, so for a constructing row it holds the pattern that untouched
        // members must still show.
        const qmevo_synth_featureSet raw = s.dst;
        fault::reset();
        // The status is negative, so the operation has to stop at this call and return it
        // unchanged.
        fault::inject(row.service, row.k, kFail);
        EXPECT_EQ(row.op.run(s), kFail);

        auto expectSide = [](const char* side, const Side& want, int32_t count, const void* block, int32_t keptCount,
                             const void* keptBlock, int32_t sourceCount, const void* sourceBlock, int32_t newCount,
                             size_t recordBytes) {
            SCOPED_TRACE(side);
            const int32_t counts[] = {keptCount, 0, sourceCount, newCount};
            EXPECT_EQ(count, counts[static_cast<int>(want.count)]);
            switch (want.block) {
                case Block::Kept:
                    EXPECT_EQ(block, keptBlock);
                    break;
                case Block::Null:
                    EXPECT_EQ(block, nullptr);
                    break;
                case Block::Sized:
                    EXPECT_NE(block, nullptr);
                    break;
                case Block::Copied:
                    // In a lambda this returns from the lambda alone, which is enough to keep
                    // memcmp away from a null block.
                    ASSERT_NE(block, nullptr);
                    EXPECT_NE(block, sourceBlock);
                    EXPECT_EQ(0, std::memcmp(block, sourceBlock, size_t(sourceCount) * recordBytes));
                    break;
            }
        };
        // The 6 here and the 7 for the chains repeat the counts that the alloc and resize
        // operations ask for, and must change with them.
        expectSide("features", row.features, s.dst.numFeatures, s.dst.features, before.numFeatures, before.features,
                   s.src.numFeatures, s.src.features, 6, kFeatureBytes);
        expectSide("chains", row.chains, s.dst.numChains, s.dst.chains, before.numChains, before.chains,
                   s.src.numChains, s.src.chains, 7, kChainBytes);
        switch (row.rect) {
            case Rect::Kept:
                // One coordinate is enough, since the destination starts with x = 1 and the source
                // with x = 9.
                EXPECT_EQ(s.dst.rect.x, before.rect.x);
                break;
            case Rect::Null:
                EXPECT_TRUE(isNullRect(s.dst.rect));
                break;
            case Rect::Source:
                EXPECT_EQ(s.dst.rect.x, s.src.rect.x);
                break;
            case Rect::Unwritten:
                // The rectangle holds fill bytes and no real value, so it is compared as bytes.
                EXPECT_EQ(0, std::memcmp(&s.dst.rect, &raw.rect, sizeof raw.rect));
                break;
        }
        switch (row.handle) {
            case Handle::Kept:
                EXPECT_EQ(object(s.dst), object(before));
                break;
            case Handle::Null:
                EXPECT_EQ(object(s.dst), nullptr);
                break;
            case Handle::Unconstructed:
                // The handle was not constructed, so its object pointer must still be the fill
                // pattern.
                EXPECT_EQ(object(s.dst), object(raw));
                break;
        }
        const auto names = fault::services();
        switch (row.cleanup) {
            case Cleanup::NotCalled:
                EXPECT_THAT(names, ::testing::Not(::testing::Contains("qsys_cleanupExecute_")));
                break;
            case Cleanup::RanNothing:
                EXPECT_EQ(names.back(), "qsys_cleanupExecute_");
                EXPECT_EQ(fault::calls().back().detail, 0u);  // nothing registered
                break;
            case Cleanup::RanDestruct:
                // The six names are the cleanup and the five calls of destruct. The size is
                // checked first because names.end() - 6 is not valid on a shorter list.
                ASSERT_GE(names.size(), 6u);
                EXPECT_THAT(std::vector<std::string>(names.end() - 6, names.end()),
                            ElementsAre("qsys_cleanupExecute_", kFree, kFree, "qstd_ptrhConst_assignShared",
                                        "qstd_rect32_initNull", "qstd_ptrhConst_destruct"));
                // Only the source still holds the transform: a share taken by the copy before the
                // failure has been given back.
                EXPECT_EQ(qstd_ptrhConst_useCount(&s.src.clientFromImageXform), 1);
                break;
        }

        // A failed destruct or clear leaves the set constructed: the owner's
        // destruct runs again.
        fault::reset();
    }
}

TEST_F(Lifecycle, ClearKeepsTheSetUsable) {
    OwnedSet owned;
    qmevo_synth_featureSet& s = *owned.get();
    s.rect = qstd_rect32{1, 2, 3, 4};
    fault::reset();
    // The null rectangle is the last step of clear, so its positive status is the result, and the
    // members are emptied all the same.
    fault::inject("qstd_rect32_initNull", 1, 41);
    EXPECT_EQ(qmevo_synth_featureSet_clear(&s), 41);
    EXPECT_THAT(fault::services(), ElementsAre("qsys_memory_free_internal", "qsys_memory_free_internal",
                                               "qstd_ptrhConst_assignShared", "qstd_rect32_initNull"));
    EXPECT_EQ(s.rect.x, 0);
    EXPECT_EQ(s.rect.width, 0);
    // The handle was emptied but not ended, so the set takes new records without another
    // construct.
    EXPECT_EQ(qmevo_synth_featureSet_alloc(&s, 2, 1), 0);
    EXPECT_EQ(s.numFeatures, 2);
}

}  // namespace
