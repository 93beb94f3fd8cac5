// Every service call of every exported function fails in turn, in every
// scenario that matters: the injected status comes back unchanged, the state
// left is a valid one, and destructing afterwards leaks nothing (LeakSanitizer
// and valgrind watch the process).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_fixture.hpp"
#include "featureset_test_support.hpp"
#include "qmevo/synth_featureSet.h"

namespace {

namespace fault = qplatform::fault;

using qmevo::test::setTransform;

constexpr int32_t kFailures[] = {-1, -0x5EED, INT32_MIN};

struct Shape {
    const char* name;
    int32_t numFeatures;
    int32_t numChains;
};

const Shape kShapes[] = {{"empty", 0, 0}, {"features only", 5, 0}, {"chains only", 0, 4}, {"both", 6, 3}};

// Builds a constructed set of the given shape with distinct contents.
void build(qmevo_synth_featureSet* s, const Shape& shape, int32_t base) {
    ASSERT_EQ(qmevo_synth_featureSet_construct(s), 0);
    ASSERT_EQ(qmevo_synth_featureSet_alloc(s, shape.numFeatures, shape.numChains), 0);
    for (int32_t i = 0; i < shape.numFeatures; ++i) {
        s->features[i] =
            qmevo_synth_feature{double(base + i), double(2 * i), 0.5f, float(i % 3) - 1.0f, float(i) - 2.0f, i % 2};
    }
    for (int32_t j = 0; j < shape.numChains; ++j) s->chains[j] = qmevo_synth_chain{base + j, j, j};
    s->rect = qstd_rect32{base, 1, 2, 3};
    setTransform(s, 1.5, 0.2, double(base), 0.0);
}

// What every state a failure leaves must satisfy.
void expectValid(const qmevo_synth_featureSet& s, const qmevo_synth_featureSet* other) {
    EXPECT_GE(s.numFeatures, 0);
    EXPECT_GE(s.numChains, 0);
    if (s.numFeatures > 0) {
        EXPECT_NE(s.features, nullptr);
    }
    if (s.numChains > 0) {
        EXPECT_NE(s.chains, nullptr);
    }
    // Each block is as large as its count: reading it all is clean under ASan.
    volatile double sink = 0.0;
    for (int32_t i = 0; i < s.numFeatures; ++i) sink = sink + s.features[i].x;
    volatile int32_t sinkChain = 0;
    for (int32_t j = 0; j < s.numChains; ++j) sinkChain = sinkChain ^ s.chains[j].start;
    if (other != nullptr) {
        if (s.features != nullptr) {
            EXPECT_NE(s.features, other->features);
        }
        if (s.chains != nullptr) {
            EXPECT_NE(s.chains, other->chains);
        }
    }
}

// Raw again: counts 0 and no blocks; the handle ended (null) unless it was
// never constructed, in which case its bytes are whatever the storage held.
void expectRaw(const qmevo_synth_featureSet& s, const std::string& failed) {
    EXPECT_EQ(s.numFeatures, 0);
    EXPECT_EQ(s.features, nullptr);
    EXPECT_EQ(s.numChains, 0);
    EXPECT_EQ(s.chains, nullptr);
    if (failed != "qstd_ptrhConst_construct") {
        EXPECT_EQ(s.clientFromImageXform.object, nullptr);
    }
}

struct World {
    qmevo_synth_featureSet src{};
    qmevo_synth_featureSet dst{};
    int32_t dstFeaturesBefore = 0;
    int32_t dstChainsBefore = 0;
    qfeat_featureletChainSet chains{};
    qstd_rect32 rect{};
    qstd_rectD rectExact{};
    qmath_shapeAffineRect affine{};
};

struct Operation {
    const char* name;
    bool constructsDst;  // dst starts raw and the operation constructs it
    std::function<int32_t(World&)> run;
    // Checks the state a failure of call number k (named `service`) left.
    std::function<void(World&, const std::string& service)> afterFailure;
};

std::vector<Operation> operations() {
    auto untouched = [](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            if (b[i] != 0xA5) return false;
        }
        return true;
    };
    return {
        {"construct", true, [](World& w) { return qmevo_synth_featureSet_construct(&w.dst); },
         [](World& w, const std::string& service) { expectRaw(w.dst, service); }},
        {"constructCopy", true, [](World& w) { return qmevo_synth_featureSet_constructCopy(&w.dst, &w.src); },
         [](World& w, const std::string& service) {
             expectRaw(w.dst, service);  // the cleanup stack destructed the half-built copy
             EXPECT_EQ(qstd_ptrhConst_useCount(&w.src.clientFromImageXform), 1);
         }},
        {"destruct", false, [](World& w) { return qmevo_synth_featureSet_destruct(&w.dst); },
         [](World& w, const std::string&) {
             EXPECT_EQ(w.dst.numFeatures, 0);
             EXPECT_EQ(w.dst.numChains, 0);
         }},
        {"clear", false, [](World& w) { return qmevo_synth_featureSet_clear(&w.dst); },
         [](World& w, const std::string&) {
             EXPECT_EQ(w.dst.numFeatures, 0);
             EXPECT_EQ(w.dst.numChains, 0);
         }},
        {"alloc", false,
         [](World& w) { return qmevo_synth_featureSet_alloc(&w.dst, w.src.numFeatures + 1, w.src.numChains + 2); },
         [](World& w, const std::string&) {
             // A failing chain resize leaves the features at the new count, the chains as they were.
             EXPECT_EQ(w.dst.numChains, w.dstChainsBefore);
             EXPECT_TRUE(w.dst.numFeatures == w.dstFeaturesBefore || w.dst.numFeatures == w.src.numFeatures + 1);
         }},
        {"resize", false, [](World& w) { return qmevo_synth_featureSet_resize(&w.dst, w.src.numFeatures + 7); },
         [](World& w, const std::string&) { EXPECT_EQ(w.dst.numFeatures, w.dstFeaturesBefore); }},
        {"assign", false, [](World& w) { return qmevo_synth_featureSet_assign(&w.dst, &w.src); },
         [](World& w, const std::string& service) {
             // The handle is shared last: until then dst keeps its own transform.
             if (service != "qstd_ptrhConst_assign") {
                 EXPECT_NE(w.dst.clientFromImageXform.object, w.src.clientFromImageXform.object);
             }
         }},
        {"convert", false, [](World& w) { return qmevo_synth_featureSet_convert(&w.src, &w.chains); },
         [](World& w, const std::string&) {
             EXPECT_EQ(w.chains.numChains, 0);
             EXPECT_EQ(qstd_vector_qfeat_featurelet_getSize(&w.chains.featurelets), 0);
             EXPECT_EQ(qstd_vectorb_getSize(&w.chains.chainClosed), 0);
             EXPECT_EQ(qstd_vector32s_getSize(&w.chains.chainStart), 0);
             EXPECT_EQ(qstd_vector32s_getSize(&w.chains.chainLength), 0);
         }},
        {"getImageBoundingBoxExact", false,
         [](World& w) { return qmevo_synth_featureSet_getImageBoundingBoxExact(&w.src, 1, &w.rect, &w.rectExact); },
         [untouched](World& w, const std::string&) { EXPECT_TRUE(untouched(&w.rectExact, sizeof w.rectExact)); }},
        {"getImageBoundingBox", false,
         [](World& w) { return qmevo_synth_featureSet_getImageBoundingBox(&w.src, &w.rect); },
         [untouched](World& w, const std::string&) { EXPECT_TRUE(untouched(&w.rect, sizeof w.rect)); }},
        {"getEncloseImagePrincipalRect", false,
         [](World& w) { return qmevo_synth_featureSet_getEncloseImagePrincipalRect(&w.src, 0, &w.affine); },
         [untouched](World& w, const std::string&) { EXPECT_TRUE(untouched(&w.affine, sizeof w.affine)); }},
    };
}

// Sets up source, destination and outputs for one run.
void prepare(World& w, const Shape& source, bool filledDst, bool constructsDst) {
    build(&w.src, source, 100);
    if (constructsDst) {
        std::memset(&w.dst, 0xA5, sizeof w.dst);
    } else if (filledDst) {
        build(&w.dst, Shape{"filled", 3, 2}, 500);
    } else {
        ASSERT_EQ(qmevo_synth_featureSet_construct(&w.dst), 0);
    }
    if (!constructsDst) {
        w.dstFeaturesBefore = w.dst.numFeatures;
        w.dstChainsBefore = w.dst.numChains;
    }
    ASSERT_EQ(qfeat_featureletChainSet_construct(&w.chains), 0);
    if (filledDst) {
        ASSERT_GE(qmevo_synth_featureSet_convert(&w.src, &w.chains), 0);  // an earlier result to clear
    }
    std::memset(&w.rect, 0xA5, sizeof w.rect);
    std::memset(&w.rectExact, 0xA5, sizeof w.rectExact);
    std::memset(&w.affine, 0xA5, sizeof w.affine);
}

void tearDown(World& w, bool dstLive) {
    fault::reset();
    // A failed destruct or clear leaves the set constructed; destruct may run again.
    if (dstLive) {
        EXPECT_EQ(qmevo_synth_featureSet_destruct(&w.dst), 0);
    }
    EXPECT_EQ(qfeat_featureletChainSet_destruct(&w.chains), 0);
    EXPECT_EQ(qmevo_synth_featureSet_destruct(&w.src), 0);
}

class FaultSweep : public qmevo::test::FaultPlatformTest {};

TEST_F(FaultSweep, EveryServiceCallOfEveryFunctionCanFail) {
    std::map<std::string, int64_t> swept;
    for (const Operation& op : operations()) {
        for (const Shape& shape : kShapes) {
            for (const bool filledDst : {false, true}) {
                if (op.constructsDst && filledDst) continue;  // constructing needs raw storage
                SCOPED_TRACE(testing::Message() << op.name << ", source " << shape.name
                                                << (filledDst ? ", filled destination" : ", fresh destination"));
                // A clean run: how many calls, which services, and the status.
                World clean;
                prepare(clean, shape, filledDst, op.constructsDst);
                fault::reset();
                const int32_t cleanStatus = op.run(clean);
                const auto cleanCalls = fault::calls();
                if (cleanStatus == errNoFeatures) {
                    EXPECT_TRUE(cleanCalls.empty());  // nothing to fail
                    tearDown(clean, true);
                    continue;
                }
                ASSERT_GE(cleanStatus, 0);
                const bool cleanDstLive = op.constructsDst || std::string(op.name) != "destruct";
                tearDown(clean, cleanDstLive);

                std::vector<std::string> statusServices;
                for (const auto& c : cleanCalls) {
                    if (c.returnsStatus) statusServices.emplace_back(c.service);
                }
                // Every negative status is a failure, the smallest included.
                for (size_t j = 0; j < statusServices.size() * std::size(kFailures); ++j) {
                    const size_t k = j / std::size(kFailures) + 1;
                    const int32_t failure = kFailures[j % std::size(kFailures)];
                    const std::string& service = statusServices[k - 1];
                    SCOPED_TRACE(testing::Message() << "call " << k << ": " << service << " gives " << failure);
                    World w;
                    prepare(w, shape, filledDst, op.constructsDst);
                    fault::reset();
                    fault::inject(fault::kAnyService, int64_t(k), failure);
                    const int32_t status = op.run(w);
                    ++swept[op.name];
                    if (service == "qsys_cleanupExecute_") {
                        // Its result is never taken; after a successful copy it has nothing to undo.
                        EXPECT_EQ(status, cleanStatus);
                        tearDown(w, true);
                        continue;
                    }
                    EXPECT_EQ(status, failure);
                    op.afterFailure(w, service);
                    const bool dstLive = !op.constructsDst;
                    if (dstLive) expectValid(w.dst, &w.src);
                    expectValid(w.src, nullptr);
                    tearDown(w, dstLive);
                }
            }
        }
    }
    for (const auto& [name, count] : swept)
        std::printf("failure points swept: %-30s %lld\n", name.c_str(), (long long)count);
}

}  // namespace
