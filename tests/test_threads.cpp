// Many threads, each on its own sets, all sharing one transform through their
// handles. Run under ThreadSanitizer in CI: no data race, and the transform is
// freed exactly once, by the last handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qmevo/synth_featureSet.h"
#include "qplatform/qxform.h"

namespace {

void worker(const qstd_ptrhConst* shared, int id, std::atomic<int>* failures) {
    auto check = [failures](bool ok) {
        if (!ok) failures->fetch_add(1);
    };
    for (int round = 0; round < 50; ++round) {
        qmevo_synth_featureSet set;
        check(qmevo_synth_featureSet_construct(&set) >= 0);
        check(qstd_ptrhConst_assign(&set.clientFromImageXform, shared) >= 0);
        check(qmevo_synth_featureSet_alloc(&set, 64 + id, 3) >= 0);
        for (int32_t i = 0; i < set.numFeatures; ++i) {
            set.features[i] = qmevo_synth_feature{double(i + id), double(round - i), 0.1f, 1.0f, 2.0f, 1};
        }
        for (int32_t j = 0; j < set.numChains; ++j) set.chains[j] = qmevo_synth_chain{j, 1, 0};

        qmevo_synth_featureSet copy;
        check(qmevo_synth_featureSet_constructCopy(&copy, &set) >= 0);
        qfeat_featureletChainSet chains;
        check(qfeat_featureletChainSet_construct(&chains) >= 0);
        check(qmevo_synth_featureSet_convert(&copy, &chains) >= 0);
        check(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets) == set.numFeatures);
        qmath_shapeAffineRect rect;
        check(qmevo_synth_featureSet_getEncloseImagePrincipalRect(&copy, 1, &rect) >= 0);
        qstd_rect32 box;
        check(qmevo_synth_featureSet_getImageBoundingBox(&set, &box) >= 0);
        check(box.x == id);
        check(qmevo_synth_featureSet_clear(&set) >= 0);
        check(qfeat_featureletChainSet_destruct(&chains) >= 0);
        check(qmevo_synth_featureSet_destruct(&copy) >= 0);
        check(qmevo_synth_featureSet_destruct(&set) >= 0);
    }
}

TEST(Threads, SetsOnManyThreadsShareOneTransform) {
    qstd_ptrhConst shared;
    ASSERT_EQ(qstd_ptrhConst_construct(&shared, nullptr), 0);
    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initScaleRotateTranslate(&xf, 0.5, 0.25, 3.0, 4.0), 0);
    ASSERT_EQ(qxform_affine_share(&xf, &shared), 0);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const int count = 8;
    for (int t = 0; t < count; ++t) threads.emplace_back(worker, &shared, t, &failures);
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    // Every set released its reference: only ours is left, and destructing it
    // frees the transform (LeakSanitizer in the address build sees it go).
    EXPECT_EQ(qstd_ptrhConst_useCount(&shared), 1);
    EXPECT_EQ(qstd_ptrhConst_destruct(&shared), 0);
    EXPECT_EQ(qstd_ptrhConst_get(&shared), nullptr);
}

}  // namespace
