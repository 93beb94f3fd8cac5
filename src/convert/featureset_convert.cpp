// Conversion of a feature set into a featurelet chain set in client coordinates.
#include <cstdint>

#include "qmevo/synth_featureSet.h"
#include "qmevo_status.hpp"

#if defined(__GNUC__) || defined(__clang__)
#define QMEVO_NOINLINE __attribute__((noinline))
#else
#define QMEVO_NOINLINE
#endif

namespace {

uint32_t featureletFlags(const qmevo_synth_feature& feature) {
    const uint32_t flagBit = feature.flag != 0 ? 1U : 0U;
    // Written as "not <= 0" so that a NaN magnitude counts as positive.
    const uint32_t magnitudeBit = !(feature.magnitude <= 0.0f) ? 2U : 0U;
    return flagBit | magnitudeBit;
}

// Maps every feature into its featurelet, in array order, through one scratch
// featurelet. Out of line so that the loop has the callee-saved registers to
// itself: nothing it carries from one feature to the next is spilled across
// the two calls.
QMEVO_NOINLINE int32_t mapFeatures(const qmevo_synth_feature* f, const qmevo_synth_feature* const end,
                                   const qstd_ptrhConst* const xform, qstd_vector_qfeat_featurelet* featurelets) {
    int32_t status = 0;
    qfeat_featurelet scratch;
    QMEVO_FORWARD_IF_ERROR(status, qfeat_featurelet_init(&scratch));
    qfeat_featurelet* begin = nullptr;
    QMEVO_FORWARD_IF_ERROR(status, qstd_vector_qfeat_featurelet_getBegin(featurelets, &begin));
    // A copy whose address is never taken, so that it lives in a register.
    for (qfeat_featurelet* to = begin; f != end; ++f, ++to) {
        scratch.x = f->x;
        scratch.y = f->y;
        scratch.magnitude = static_cast<double>(f->magnitude);
        scratch.weight = static_cast<double>(f->weight);
        scratch.flags = featureletFlags(*f);
        QMEVO_FORWARD_IF_ERROR(status, qfeat_featurelet_setAngle(&scratch, static_cast<double>(f->angle)));
        QMEVO_FORWARD_IF_ERROR(status, qfeat_featurelet_map(&scratch, xform, to));
    }
    return status;
}

// Shares the transform, sizes the four vectors, maps every feature and copies
// every chain. Any failing call ends the fill with its status and the chain
// set still at numChains 0; the count is set only once everything is written.
int32_t fillChainSet(const qmevo_synth_featureSet* set, qfeat_featureletChainSet* chainSet) {
    chainSet->numChains = 0;
    int32_t status = 0;
    QMEVO_FORWARD_IF_ERROR(status,
                           qfeat_featureletChainSet_setClientFromImageXform(chainSet, &set->clientFromImageXform));

    QMEVO_FORWARD_IF_ERROR(status, qstd_vector_qfeat_featurelet_resize(&chainSet->featurelets, set->numFeatures));
    QMEVO_FORWARD_IF_ERROR(status, qstd_vectorb_resize(&chainSet->chainClosed, set->numChains));
    QMEVO_FORWARD_IF_ERROR(status, qstd_vector32s_resize(&chainSet->chainStart, set->numChains));
    QMEVO_FORWARD_IF_ERROR(status, qstd_vector32s_resize(&chainSet->chainLength, set->numChains));

    if (set->numFeatures > 0) {
        QMEVO_FORWARD_IF_ERROR(status, mapFeatures(set->features, set->features + set->numFeatures,
                                                   &set->clientFromImageXform, &chainSet->featurelets));
    }

    if (set->numChains > 0) {
        int32_t* closed = nullptr;
        int32_t* start = nullptr;
        int32_t* length = nullptr;
        QMEVO_FORWARD_IF_ERROR(status, qstd_vectorb_getBegin(&chainSet->chainClosed, &closed));
        QMEVO_FORWARD_IF_ERROR(status, qstd_vector32s_getBegin(&chainSet->chainStart, &start));
        QMEVO_FORWARD_IF_ERROR(status, qstd_vector32s_getBegin(&chainSet->chainLength, &length));
        const qmevo_synth_chain* chains = set->chains;
        for (int32_t j = 0; j < set->numChains; ++j) {
            closed[j] = chains[j].closed;
            start[j] = chains[j].start;
            length[j] = chains[j].length;
        }
    }

    chainSet->numChains = set->numChains;
    return status;
}

}  // namespace

extern "C" QMEVO_API int32_t qmevo_synth_featureSet_convert(const qmevo_synth_featureSet* set,
                                                            qfeat_featureletChainSet* chainSet) {
    const int32_t status = fillChainSet(set, chainSet);
    if (qmevo::isFailure(status)) {
        // No partial result survives; the clear's own status is not the result.
        (void)qfeat_featureletChainSet_clear(chainSet);
    }
    return status;
}
