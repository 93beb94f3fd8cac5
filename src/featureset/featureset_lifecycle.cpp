// Construction, sizing, copying, clearing and destruction of a feature set.
// These are the only functions that write the counts and block pointers, and
// the only ones that obtain or release memory.
#include <cstdint>

#include "qmevo/synth_featureSet.h"
#include "qmevo_status.hpp"

namespace {

using qmevo::isFailure;

// Sizes come from a non-negative 32-bit count in 64-bit unsigned arithmetic,
// so every count a set can hold gives its exact byte size.
template <typename Record>
constexpr uint64_t blockSize(int32_t count) {
    return static_cast<uint64_t>(static_cast<uint32_t>(count)) * sizeof(Record);
}

// The memory services take a `void**`; going through a local keeps the
// record's typed pointer from being written through another pointer type.
template <typename Record>
int32_t resizeBlock(Record** block, uint64_t size) {
    void* raw = *block;
    const int32_t status = qsys_memory_realloc_internal(size, &raw);
    *block = static_cast<Record*>(raw);
    return status;
}

// Resizes a block to `newCount` records and, on success, sets its count.
// An unchanged count makes no call and gives `status` back as it was.
template <typename Record>
int32_t resizeCounted(Record** block, int32_t* count, int32_t newCount, int32_t status) {
    if (newCount == *count) return status;
    QMEVO_FORWARD_IF_ERROR(status, resizeBlock(block, blockSize<Record>(newCount)));
    *count = newCount;
    return status;
}

template <typename Record>
int32_t freeBlock(Record** block) {
    void* raw = *block;
    const int32_t status = qsys_memory_free_internal(&raw);
    *block = static_cast<Record*>(raw);
    return status;
}

// The cleanup stack calls back through `int32_t (*)(void*)`; calling the
// destructor through that type directly would be a mismatched function call.
int32_t destructEntry(void* object) {
    return qmevo_synth_featureSet_destruct(static_cast<qmevo_synth_featureSet*>(object));
}

constexpr int32_t kCleanupKindFeatureSet = 34;

// Steps shared by clear and destruct: counts first, so a failed release
// never leaves a count describing a block that may be gone.
int32_t releaseContents(qmevo_synth_featureSet* set) {
    set->numFeatures = 0;
    set->numChains = 0;
    int32_t status = 0;
    QMEVO_FORWARD_IF_ERROR(status, freeBlock(&set->features));
    QMEVO_FORWARD_IF_ERROR(status, freeBlock(&set->chains));
    return qstd_ptrhConst_assignShared(&set->clientFromImageXform, nullptr);
}

void resetBlocks(qmevo_synth_featureSet* set) {
    set->numFeatures = 0;
    set->features = nullptr;
    set->numChains = 0;
    set->chains = nullptr;
}

}  // namespace

extern "C" {

QMEVO_API int32_t qmevo_synth_featureSet_construct(qmevo_synth_featureSet* set) {
    resetBlocks(set);
    return qstd_ptrhConst_construct(&set->clientFromImageXform, nullptr);
}

QMEVO_API int32_t qmevo_synth_featureSet_constructCopy(qmevo_synth_featureSet* set,
                                                       const qmevo_synth_featureSet* source) {
    // A record that is its own source is constructed already; resetting it
    // first would lose its blocks.
    if (set == source) return 0;
    qsys_cleanupEntry entries[1];
    int32_t numEntries = 0;
    resetBlocks(set);
    int32_t status = qstd_ptrhConst_construct(&set->clientFromImageXform, nullptr);
    if (!isFailure(status)) {
        entries[numEntries] = qsys_cleanupEntry{0, kCleanupKindFeatureSet, set, &destructEntry};
        ++numEntries;
        status = qmevo_synth_featureSet_assign(set, source);
    }
    // Runs the registered destruct only when the status is a failure; its
    // own result is not the function's.
    (void)qsys_cleanupExecute_(entries, &numEntries, &status, -1);
    return status;
}

QMEVO_API int32_t qmevo_synth_featureSet_destruct(qmevo_synth_featureSet* set) {
    int32_t status = 0;
    QMEVO_FORWARD_IF_ERROR(status, releaseContents(set));
    QMEVO_FORWARD_IF_ERROR(status, qstd_rect32_initNull(&set->rect));
    return qstd_ptrhConst_destruct(&set->clientFromImageXform);
}

QMEVO_API int32_t qmevo_synth_featureSet_clear(qmevo_synth_featureSet* set) {
    int32_t status = 0;
    QMEVO_FORWARD_IF_ERROR(status, releaseContents(set));
    return qstd_rect32_initNull(&set->rect);
}

QMEVO_API int32_t qmevo_synth_featureSet_alloc(qmevo_synth_featureSet* set, int32_t numFeatures, int32_t numChains) {
    // Both counts are tested before anything is written.
    if (numFeatures < 0 || numChains < 0) return errOutOfRange;
    int32_t status = 0;
    QMEVO_FORWARD_IF_ERROR(status, resizeCounted(&set->features, &set->numFeatures, numFeatures, status));
    return resizeCounted(&set->chains, &set->numChains, numChains, status);
}

QMEVO_API int32_t qmevo_synth_featureSet_resize(qmevo_synth_featureSet* set, int32_t numFeatures) {
    // The chain count is already the set's, so alloc resizes the features only.
    return qmevo_synth_featureSet_alloc(set, numFeatures, set->numChains);
}

QMEVO_API int32_t qmevo_synth_featureSet_assign(qmevo_synth_featureSet* set, const qmevo_synth_featureSet* source) {
    if (set == source) return 0;
    // A negative count would ask for a block of some 2^37 bytes and copy it.
    if (source->numFeatures < 0 || source->numChains < 0) return errOutOfRange;
    // Both resizes and both copies run on every call, equal counts included;
    // each count is taken after its resize succeeded and before its copy.
    int32_t status = 0;
    const uint64_t featureBytes = blockSize<qmevo_synth_feature>(source->numFeatures);
    QMEVO_FORWARD_IF_ERROR(status, resizeBlock(&set->features, featureBytes));
    set->numFeatures = source->numFeatures;
    QMEVO_FORWARD_IF_ERROR(status, qsys_memory_copy(featureBytes, source->features, set->features));

    const uint64_t chainBytes = blockSize<qmevo_synth_chain>(source->numChains);
    QMEVO_FORWARD_IF_ERROR(status, resizeBlock(&set->chains, chainBytes));
    set->numChains = source->numChains;
    QMEVO_FORWARD_IF_ERROR(status, qsys_memory_copy(chainBytes, source->chains, set->chains));

    set->rect = source->rect;
    return qstd_ptrhConst_assign(&set->clientFromImageXform, &source->clientFromImageXform);
}

}  // extern "C"
