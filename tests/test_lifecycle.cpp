// Lifecycle and storage: call order, which status becomes the result, and the
// state that every failing step leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.h"
#include "qplat_seam.hpp"

namespace {

using qmevo_test::setTransform;
using ::testing::ElementsAre;

constexpr int32_t kFail = -0x12345;  // an injected failure, distinct from every real status
constexpr uint64_t kFeatureBytes = sizeof(qmevo_synth_feature);
constexpr uint64_t kChainBytes = sizeof(qmevo_synth_chain);

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { qplat_seam::reset(); }
    void TearDown() override { qplat_seam::reset(); }

    // A constructed set with `nf` features and `nc` chains whose records are
    // numbered from `base`, rect `r` and a fresh transform.
    static void makeFilled(qmevo_synth_featureSet* s, int32_t nf, int32_t nc, int32_t base, qstd_rect32 r) {
        ASSERT_EQ(qmevo_synth_featureSet_construct(s), 0);
        ASSERT_EQ(qmevo_synth_featureSet_alloc(s, nf, nc), 0);
        for (int32_t i = 0; i < nf; ++i) {
            s->features[i] = qmevo_synth_feature{double(base + i), double(-i), 0.5f, 1.0f, 2.0f, i};
        }
        for (int32_t j = 0; j < nc; ++j) s->chains[j] = qmevo_synth_chain{base + j, j, j % 2};
        s->rect = r;
        setTransform(s, 2.0, 0.25, double(base), 1.0);
    }

    static const void* object(const qmevo_synth_featureSet& s) { return s.clientFromImageXform.object; }
};

TEST_F(Lifecycle, ConstructGivesEmptySetAndTheHandleStatus) {
    qmevo_synth_featureSet s;
    std::memset(&s, 0xAB, sizeof s);
    qplat_seam::inject("qstd_ptrhConst_construct", 1, 7);
    EXPECT_EQ(qmevo_synth_featureSet_construct(&s), 7);
    EXPECT_EQ(s.numFeatures, 0);
    EXPECT_EQ(s.features, nullptr);
    EXPECT_EQ(s.numChains, 0);
    EXPECT_EQ(s.chains, nullptr);
    EXPECT_EQ(s.clientFromImageXform.object, nullptr);
    EXPECT_THAT(qplat_seam::services(), ElementsAre("qstd_ptrhConst_construct"));

    qplat_seam::reset();
    qplat_seam::inject("qstd_ptrhConst_destruct", 1, 9);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&s), 9);
    EXPECT_THAT(qplat_seam::services(),
                ElementsAre("qsys_memory_free_internal", "qsys_memory_free_internal", "qstd_ptrhConst_assignShared",
                            "qstd_rect32_initNull", "qstd_ptrhConst_destruct"));
}

TEST_F(Lifecycle, AllocAndResizeCallOnlyForChangedCounts) {
    qmevo_synth_featureSet s;
    ASSERT_EQ(qmevo_synth_featureSet_construct(&s), 0);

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
        qplat_seam::reset();
        // The result is the status of the last resize made, or 0 with none.
        for (size_t k = 1; k <= step.sizes.size(); ++k) {
            qplat_seam::inject("qsys_memory_realloc_internal", int64_t(k), int32_t(10 + k));
        }
        const int32_t expected = step.sizes.empty() ? 0 : int32_t(10 + step.sizes.size());
        EXPECT_EQ(step.op(), expected);
        std::vector<uint64_t> sizes;
        for (const auto& c : qplat_seam::calls()) {
            EXPECT_EQ(c.service, "qsys_memory_realloc_internal");
            sizes.push_back(c.detail);
        }
        EXPECT_EQ(sizes, step.sizes);
        EXPECT_EQ(s.numFeatures, step.numFeatures);
        EXPECT_EQ(s.numChains, step.numChains);
    }
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&s), 0);
}

TEST_F(Lifecycle, NegativeCountsChangeNothing) {
    qmevo_synth_featureSet s;
    makeFilled(&s, 3, 2, 100, {1, 2, 3, 4});
    const qmevo_synth_feature* features = s.features;
    const qmevo_synth_chain* chains = s.chains;
    struct Case {
        const char* what;
        std::function<int32_t()> op;
    };
    const std::vector<Case> cases = {
        {"alloc(-1, 5)", [&] { return qmevo_synth_featureSet_alloc(&s, -1, 5); }},
        {"alloc(5, -1)", [&] { return qmevo_synth_featureSet_alloc(&s, 5, -1); }},
        {"alloc(INT32_MIN, INT32_MIN)", [&] { return qmevo_synth_featureSet_alloc(&s, INT32_MIN, INT32_MIN); }},
        {"resize(-1)", [&] { return qmevo_synth_featureSet_resize(&s, -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qplat_seam::reset();
        EXPECT_EQ(c.op(), errOutOfRange);
        EXPECT_TRUE(qplat_seam::calls().empty());
        EXPECT_EQ(s.numFeatures, 3);
        EXPECT_EQ(s.features, features);
        EXPECT_EQ(s.numChains, 2);
        EXPECT_EQ(s.chains, chains);
    }
    EXPECT_LT(errOutOfRange, 0);
    EXPECT_LT(errNoFeatures, 0);
    EXPECT_EQ(static_cast<uint32_t>(errOutOfRange), 0x80000461u);
    EXPECT_EQ(static_cast<uint32_t>(errNoFeatures), 0x80000582u);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&s), 0);
}

TEST_F(Lifecycle, SizesTheMachineCannotHoldFailAndChangeNothing) {
    qmevo_synth_featureSet s;
    makeFilled(&s, 3, 2, 100, {1, 2, 3, 4});
    const qmevo_synth_feature* features = s.features;
    qplat_seam::reset();
    qplat_seam::limitAllocation(uint64_t{1} << 30);
    EXPECT_EQ(qmevo_synth_featureSet_alloc(&s, INT32_MAX, 2), qsys_errOutOfMemory);
    EXPECT_EQ(qmevo_synth_featureSet_resize(&s, INT32_MAX), qsys_errOutOfMemory);
    ASSERT_EQ(qplat_seam::calls().size(), 2u);
    EXPECT_EQ(qplat_seam::calls()[0].detail, uint64_t{INT32_MAX} * kFeatureBytes);
    EXPECT_EQ(s.numFeatures, 3);
    EXPECT_EQ(s.features, features);
    EXPECT_EQ(s.features[2].x, 102.0);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&s), 0);
}

TEST_F(Lifecycle, AssignMakesItsFiveCallsAndCopiesDeepWithSharedTransform) {
    qmevo_synth_featureSet src;
    qmevo_synth_featureSet dst;
    makeFilled(&src, 5, 4, 200, {9, 8, 7, 6});
    makeFilled(&dst, 5, 4, 100, {1, 2, 3, 4});  // equal counts: still resized and copied
    const void* srcObject = object(src);
    qplat_seam::reset();
    qplat_seam::inject("qstd_ptrhConst_assign", 1, 21);
    qplat_seam::inject("qsys_memory_copy", 2, 22);
    EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &src), 21);
    const auto calls = qplat_seam::calls();
    ASSERT_EQ(calls.size(), 5u);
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
    EXPECT_NE(dst.features, src.features);
    EXPECT_NE(dst.chains, src.chains);
    EXPECT_EQ(0, std::memcmp(dst.features, src.features, 5 * kFeatureBytes));
    EXPECT_EQ(0, std::memcmp(dst.chains, src.chains, 4 * kChainBytes));
    EXPECT_EQ(dst.rect.x, 9);
    EXPECT_EQ(dst.rect.height, 6);
    EXPECT_EQ(object(dst), srcObject);
    EXPECT_EQ(qstd_ptrhConst_useCount(&src.clientFromImageXform), 2);

    // Changing one set leaves the other as it was.
    dst.features[0].x = -1.0;
    dst.chains[0].closed = 42;
    EXPECT_EQ(src.features[0].x, 200.0);
    EXPECT_EQ(src.chains[0].closed, 0);

    qplat_seam::reset();
    EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &dst), 0);
    EXPECT_TRUE(qplat_seam::calls().empty());

    EXPECT_EQ(qmevo_synth_featureSet_destruct(&src), 0);
    EXPECT_EQ(qstd_ptrhConst_useCount(&dst.clientFromImageXform), 1);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&dst), 0);
}

TEST_F(Lifecycle, AssignFromEmptySourceEmptiesTheDestination) {
    qmevo_synth_featureSet src;
    qmevo_synth_featureSet dst;
    ASSERT_EQ(qmevo_synth_featureSet_construct(&src), 0);
    src.rect = qstd_rect32{5, 6, 7, 8};
    makeFilled(&dst, 3, 2, 100, {1, 2, 3, 4});
    qplat_seam::reset();
    EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &src), 0);
    const auto calls = qplat_seam::calls();
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].detail, 0u) << i;
    EXPECT_EQ(dst.numFeatures, 0);
    EXPECT_EQ(dst.numChains, 0);
    EXPECT_EQ(dst.rect.x, 5);
    EXPECT_EQ(object(dst), nullptr);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&src), 0);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&dst), 0);
}

// Sizes are formed in 64 bits: from 2^26 features on a 32-bit product would
// overflow. The seam refuses the allocation, so no gigabytes are held.
TEST_F(Lifecycle, AssignAsksForTheExactSizeOfHugeCounts) {
    for (const int32_t count : {int32_t{1} << 26, INT32_MAX}) {
        SCOPED_TRACE(count);
        qmevo_synth_featureSet dst;
        makeFilled(&dst, 3, 2, 100, {1, 2, 3, 4});
        qmevo_synth_featureSet src = dst;  // a record that is only read up to the failing resize
        src.numFeatures = count;
        src.features = nullptr;
        qplat_seam::reset();
        qplat_seam::limitAllocation(uint64_t{1} << 30);
        EXPECT_EQ(qmevo_synth_featureSet_assign(&dst, &src), qsys_errOutOfMemory);
        ASSERT_EQ(qplat_seam::calls().size(), 1u);
        EXPECT_EQ(qplat_seam::calls()[0].detail, uint64_t(count) * kFeatureBytes);
        EXPECT_EQ(dst.numFeatures, 3);
        qplat_seam::reset();
        EXPECT_EQ(qmevo_synth_featureSet_destruct(&dst), 0);
    }
}

TEST_F(Lifecycle, ConstructCopyReturnsTheAssignStatusNotTheCleanupStatus) {
    qmevo_synth_featureSet src;
    makeFilled(&src, 3, 2, 100, {1, 2, 3, 4});
    qmevo_synth_featureSet copy;
    qplat_seam::reset();
    qplat_seam::inject("qstd_ptrhConst_assign", 1, 31);
    qplat_seam::inject("qsys_cleanupExecute_", 1, 32);
    EXPECT_EQ(qmevo_synth_featureSet_constructCopy(&copy, &src), 31);
    EXPECT_THAT(qplat_seam::services(),
                ElementsAre("qstd_ptrhConst_construct", "qsys_memory_realloc_internal", "qsys_memory_copy",
                            "qsys_memory_realloc_internal", "qsys_memory_copy", "qstd_ptrhConst_assign",
                            "qsys_cleanupExecute_"));
    EXPECT_EQ(qplat_seam::calls().back().detail, 1u);  // one entry registered
    EXPECT_EQ(copy.numFeatures, 3);
    EXPECT_EQ(copy.features[1].x, 101.0);
    EXPECT_EQ(copy.chains[1].start, 101);
    EXPECT_EQ(object(copy), object(src));
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&copy), 0);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&src), 0);
}

// One row per failing step of the failure table: the status comes back
// unchanged and the state left is the documented one.
TEST_F(Lifecycle, EveryFailingStepLeavesTheDocumentedState) {
    struct Sets {
        qmevo_synth_featureSet dst;
        qmevo_synth_featureSet src;
        const void* dstObject;
        const void* srcObject;
        qmevo_synth_feature* dstFeatures;
        qmevo_synth_chain* dstChains;
    };
    enum class After { Destruct, DestructAgain, Raw };
    struct Row {
        const char* what;
        std::function<int32_t(Sets&)> op;
        const char* service;
        int64_t k;
        std::function<void(Sets&)> check;
        After after;
    };
    auto isNullRect = [](const qstd_rect32& r) { return r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0; };
    auto construct = [](Sets& s) {
        std::memset(&s.dst, 0xAB, sizeof s.dst);
        return qmevo_synth_featureSet_construct(&s.dst);
    };
    auto copy = [](Sets& s) {
        std::memset(&s.dst, 0xAB, sizeof s.dst);
        return qmevo_synth_featureSet_constructCopy(&s.dst, &s.src);
    };
    auto clear = [](Sets& s) { return qmevo_synth_featureSet_clear(&s.dst); };
    auto destruct = [](Sets& s) { return qmevo_synth_featureSet_destruct(&s.dst); };
    auto alloc = [](Sets& s) { return qmevo_synth_featureSet_alloc(&s.dst, 6, 7); };
    auto resize = [](Sets& s) { return qmevo_synth_featureSet_resize(&s.dst, 6); };
    auto assign = [](Sets& s) { return qmevo_synth_featureSet_assign(&s.dst, &s.src); };
    auto emptyRaw = [](Sets& s) {
        EXPECT_EQ(s.dst.numFeatures, 0);
        EXPECT_EQ(s.dst.features, nullptr);
        EXPECT_EQ(s.dst.numChains, 0);
        EXPECT_EQ(s.dst.chains, nullptr);
    };
    auto destructedByCleanup = [&](Sets& s) {
        emptyRaw(s);
        EXPECT_EQ(s.dst.clientFromImageXform.object, nullptr);
        const auto names = qplat_seam::services();
        ASSERT_GE(names.size(), 6u);
        EXPECT_THAT(std::vector<std::string>(names.end() - 6, names.end()),
                    ElementsAre("qsys_cleanupExecute_", "qsys_memory_free_internal", "qsys_memory_free_internal",
                                "qstd_ptrhConst_assignShared", "qstd_rect32_initNull", "qstd_ptrhConst_destruct"));
        EXPECT_EQ(qstd_ptrhConst_useCount(&s.src.clientFromImageXform), 1);
    };
    auto unchangedDst = [](Sets& s) {
        EXPECT_EQ(s.dst.numFeatures, 3);
        EXPECT_EQ(s.dst.features, s.dstFeatures);
        EXPECT_EQ(s.dst.numChains, 2);
        EXPECT_EQ(s.dst.chains, s.dstChains);
        EXPECT_EQ(s.dst.rect.x, 1);
        EXPECT_EQ(s.dst.clientFromImageXform.object, s.dstObject);
    };
    auto featuresCopied = [](Sets& s) {
        EXPECT_EQ(s.dst.numFeatures, 5);
        EXPECT_EQ(s.dst.features[4].x, 204.0);
    };

    const std::vector<Row> rows = {
        {"construct: handle construction", construct, "qstd_ptrhConst_construct", 1, emptyRaw, After::Raw},
        {"constructCopy: handle construction", copy, "qstd_ptrhConst_construct", 1,
         [&](Sets& s) {
             emptyRaw(s);
             EXPECT_EQ(qplat_seam::services().back(), "qsys_cleanupExecute_");
             EXPECT_EQ(qplat_seam::calls().back().detail, 0u);  // nothing registered, nothing run
         },
         After::Raw},
        {"constructCopy: feature resize", copy, "qsys_memory_realloc_internal", 1, destructedByCleanup, After::Raw},
        {"constructCopy: feature copy", copy, "qsys_memory_copy", 1, destructedByCleanup, After::Raw},
        {"constructCopy: chain resize", copy, "qsys_memory_realloc_internal", 2, destructedByCleanup, After::Raw},
        {"constructCopy: chain copy", copy, "qsys_memory_copy", 2, destructedByCleanup, After::Raw},
        {"constructCopy: handle assignment", copy, "qstd_ptrhConst_assign", 1, destructedByCleanup, After::Raw},
        {"clear: feature release", clear, "qsys_memory_free_internal", 1,
         [&](Sets& s) {
             EXPECT_EQ(s.dst.numFeatures, 0);
             EXPECT_EQ(s.dst.numChains, 0);
             EXPECT_EQ(s.dst.features, s.dstFeatures);
             EXPECT_EQ(s.dst.chains, s.dstChains);
             EXPECT_EQ(s.dst.rect.x, 1);
             EXPECT_EQ(s.dst.clientFromImageXform.object, s.dstObject);
         },
         After::Destruct},
        {"clear: chain release", clear, "qsys_memory_free_internal", 2,
         [&](Sets& s) {
             EXPECT_EQ(s.dst.numFeatures, 0);
             EXPECT_EQ(s.dst.features, nullptr);
             EXPECT_EQ(s.dst.chains, s.dstChains);
             EXPECT_EQ(s.dst.rect.x, 1);
             EXPECT_EQ(s.dst.clientFromImageXform.object, s.dstObject);
         },
         After::Destruct},
        {"clear: emptying the handle", clear, "qstd_ptrhConst_assignShared", 1,
         [&](Sets& s) {
             emptyRaw(s);
             EXPECT_EQ(s.dst.rect.x, 1);
         },
         After::Destruct},
        {"clear: null rectangle", clear, "qstd_rect32_initNull", 1,
         [&](Sets& s) {
             emptyRaw(s);
             EXPECT_EQ(s.dst.clientFromImageXform.object, nullptr);
         },
         After::Destruct},
        {"destruct: feature release", destruct, "qsys_memory_free_internal", 1,
         [&](Sets& s) {
             EXPECT_EQ(s.dst.numFeatures, 0);
             EXPECT_EQ(s.dst.features, s.dstFeatures);
             EXPECT_EQ(s.dst.clientFromImageXform.object, s.dstObject);
         },
         After::DestructAgain},
        {"destruct: chain release", destruct, "qsys_memory_free_internal", 2,
         [&](Sets& s) {
             EXPECT_EQ(s.dst.features, nullptr);
             EXPECT_EQ(s.dst.chains, s.dstChains);
         },
         After::DestructAgain},
        {"destruct: emptying the handle", destruct, "qstd_ptrhConst_assignShared", 1,
         [&](Sets& s) {
             emptyRaw(s);
             EXPECT_EQ(s.dst.rect.x, 1);
         },
         After::DestructAgain},
        {"destruct: null rectangle", destruct, "qstd_rect32_initNull", 1,
         [&](Sets& s) {
             emptyRaw(s);
             EXPECT_EQ(s.dst.clientFromImageXform.object, nullptr);
         },
         After::DestructAgain},
        {"destruct: ending the handle", destruct, "qstd_ptrhConst_destruct", 1,
         [&](Sets& s) {
             emptyRaw(s);
             EXPECT_TRUE(isNullRect(s.dst.rect));
         },
         After::DestructAgain},
        {"alloc: feature resize", alloc, "qsys_memory_realloc_internal", 1, unchangedDst, After::Destruct},
        {"alloc: chain resize", alloc, "qsys_memory_realloc_internal", 2,
         [&](Sets& s) {
             EXPECT_EQ(s.dst.numFeatures, 6);
             EXPECT_EQ(s.dst.numChains, 2);
             EXPECT_EQ(s.dst.chains, s.dstChains);
         },
         After::Destruct},
        {"resize: the resize", resize, "qsys_memory_realloc_internal", 1, unchangedDst, After::Destruct},
        {"assign: feature resize", assign, "qsys_memory_realloc_internal", 1, unchangedDst, After::Destruct},
        {"assign: feature copy", assign, "qsys_memory_copy", 1,
         [&](Sets& s) {
             EXPECT_EQ(s.dst.numFeatures, 5);
             EXPECT_EQ(s.dst.numChains, 2);
             EXPECT_EQ(s.dst.chains, s.dstChains);
             EXPECT_EQ(s.dst.rect.x, 1);
             EXPECT_EQ(s.dst.clientFromImageXform.object, s.dstObject);
         },
         After::Destruct},
        {"assign: chain resize", assign, "qsys_memory_realloc_internal", 2,
         [&](Sets& s) {
             featuresCopied(s);
             EXPECT_EQ(s.dst.numChains, 2);
             EXPECT_EQ(s.dst.chains, s.dstChains);
             EXPECT_EQ(s.dst.rect.x, 1);
         },
         After::Destruct},
        {"assign: chain copy", assign, "qsys_memory_copy", 2,
         [&](Sets& s) {
             featuresCopied(s);
             EXPECT_EQ(s.dst.numChains, 4);
             EXPECT_EQ(s.dst.rect.x, 1);
             EXPECT_EQ(s.dst.clientFromImageXform.object, s.dstObject);
         },
         After::Destruct},
        {"assign: handle assignment", assign, "qstd_ptrhConst_assign", 1,
         [&](Sets& s) {
             featuresCopied(s);
             EXPECT_EQ(s.dst.chains[3].start, 203);
             EXPECT_EQ(s.dst.rect.x, 9);
             EXPECT_EQ(s.dst.clientFromImageXform.object, s.dstObject);
         },
         After::Destruct},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Sets s{};
        makeFilled(&s.src, 5, 4, 200, {9, 8, 7, 6});
        makeFilled(&s.dst, 3, 2, 100, {1, 2, 3, 4});
        s.dstObject = object(s.dst);
        s.srcObject = object(s.src);
        s.dstFeatures = s.dst.features;
        s.dstChains = s.dst.chains;
        if (row.after == After::Raw) {
            // These rows construct over dst; release what it held first.
            ASSERT_EQ(qmevo_synth_featureSet_destruct(&s.dst), 0);
        }
        qplat_seam::reset();
        qplat_seam::inject(row.service, row.k, kFail);
        EXPECT_EQ(row.op(s), kFail);
        row.check(s);
        qplat_seam::reset();
        if (row.after != After::Raw) {
            EXPECT_EQ(qmevo_synth_featureSet_destruct(&s.dst), 0);
        }
        EXPECT_EQ(qmevo_synth_featureSet_destruct(&s.src), 0);
    }
}

TEST_F(Lifecycle, ClearKeepsTheSetUsable) {
    qmevo_synth_featureSet s;
    ASSERT_EQ(qmevo_synth_featureSet_construct(&s), 0);
    s.rect = qstd_rect32{1, 2, 3, 4};
    qplat_seam::reset();
    qplat_seam::inject("qstd_rect32_initNull", 1, 41);
    EXPECT_EQ(qmevo_synth_featureSet_clear(&s), 41);
    EXPECT_THAT(qplat_seam::services(), ElementsAre("qsys_memory_free_internal", "qsys_memory_free_internal",
                                                    "qstd_ptrhConst_assignShared", "qstd_rect32_initNull"));
    EXPECT_EQ(s.rect.x, 0);
    EXPECT_EQ(s.rect.width, 0);
    EXPECT_EQ(qmevo_synth_featureSet_alloc(&s, 2, 1), 0);
    EXPECT_EQ(s.numFeatures, 2);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&s), 0);
}

}  // namespace
