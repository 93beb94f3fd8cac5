// The platform's own blocks, which the fault platform's allocator counts and
// can fail: growth that fails keeps what the vector held, and every destruct
// gives its blocks back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "fault_fixture.hpp"
#include "qplatform/qfeat.h"
#include "qplatform/qsys.h"
#include "qplatform/qxform.h"

namespace {

namespace fault = qplatform::fault;

// The three vector types behind one interface, so each case runs on all.
template <typename V, typename T, int32_t (*Construct)(V*), int32_t (*Destruct)(V*), int32_t (*Resize)(V*, int64_t),
          int32_t (*GetBegin)(V*, T**), int64_t (*GetSize)(const V*)>
struct VectorOps {
    using Vector = V;
    using Element = T;
    static int32_t construct(V* v) { return Construct(v); }
    static int32_t destruct(V* v) { return Destruct(v); }
    static int32_t resize(V* v, int64_t n) { return Resize(v, n); }
    // A failed getBegin is reported without ending the test, so the caller carries on with
    // whatever b holds. It starts as null, never as an indeterminate pointer.
    static T* begin(V* v) {
        T* b = nullptr;
        EXPECT_EQ(GetBegin(v, &b), 0);
        return b;
    }
    static int64_t size(const V* v) { return GetSize(v); }
};

using FeatureletVector =
    VectorOps<qstd_vector_qfeat_featurelet, qfeat_featurelet, qstd_vector_qfeat_featurelet_construct,
              qstd_vector_qfeat_featurelet_destruct, qstd_vector_qfeat_featurelet_resize,
              qstd_vector_qfeat_featurelet_getBegin, qstd_vector_qfeat_featurelet_getSize>;
using BoolVector = VectorOps<qstd_vectorb, int32_t, qstd_vectorb_construct, qstd_vectorb_destruct, qstd_vectorb_resize,
                             qstd_vectorb_getBegin, qstd_vectorb_getSize>;
using IntVector = VectorOps<qstd_vector32s, int32_t, qstd_vector32s_construct, qstd_vector32s_destruct,
                            qstd_vector32s_resize, qstd_vector32s_getBegin, qstd_vector32s_getSize>;

// The body ignores its parameter. gtest needs a class template here so that it can instantiate the
// suite once for each type in the list, on top of the fault fixture.
template <typename Ops>
class PlatformVector : public qmevo::test::FaultPlatformTest {};
using VectorTypes = ::testing::Types<FeatureletVector, BoolVector, IntVector>;
// gtest calls GetName to put a word in the test name where it would otherwise put the type's
// index. BoolVector and IntVector share the element type int32_t, so the comparison has to be on
// the whole Ops type.
struct VectorNames {
    template <typename Ops>
    static std::string GetName(int) {
        if (std::is_same_v<Ops, FeatureletVector>) return "featurelets";
        return std::is_same_v<Ops, BoolVector> ? "booleans" : "int32";
    }
};
TYPED_TEST_SUITE(PlatformVector, VectorTypes, VectorNames);

TYPED_TEST(PlatformVector, GrowthThatTheAllocatorRefusesKeepsSizeAndContents) {
    using Ops = TypeParam;
    typename Ops::Vector v;
    ASSERT_EQ(Ops::construct(&v), 0);
    ASSERT_EQ(Ops::resize(&v, 5), 0);
    typename Ops::Element* before = Ops::begin(&v);
    // Filling raw bytes works for a record and for an int32_t alike, and it also covers any
    // padding, so the later memcmp compares only bytes that were set here.
    std::memset(static_cast<void*>(before), 0x5A, 5 * sizeof(typename Ops::Element));
    std::vector<unsigned char> contents(5 * sizeof(typename Ops::Element), 0x5A);

    fault::reset();
    // The refusal covers one allocation: the resize below fails, and the second resize to 100000
    // goes through with no reset in between.
    fault::failSystemAllocation(1);
    EXPECT_EQ(Ops::resize(&v, 100000), qsys_errOutOfMemory);
    EXPECT_EQ(Ops::size(&v), 5);
    // The same address must come back, so a pointer taken before a refused growth stays usable.
    EXPECT_EQ(Ops::begin(&v), before);
    EXPECT_EQ(std::memcmp(Ops::begin(&v), contents.data(), contents.size()), 0);

    // The next attempt gets its block; the first elements survive the move.
    ASSERT_EQ(Ops::resize(&v, 100000), 0);
    EXPECT_EQ(Ops::size(&v), 100000);
    // The address is fetched again because growth may have moved the block and left the earlier
    // pointer stale. Only the five old elements are compared; nothing is asserted about the 99995
    // new ones.
    EXPECT_EQ(std::memcmp(Ops::begin(&v), contents.data(), contents.size()), 0);
    EXPECT_EQ(Ops::destruct(&v), 0);
}

TYPED_TEST(PlatformVector, DestructGivesTheBlockBack) {
    using Ops = TypeParam;
    // Counts are taken relative to this baseline, so blocks that already exist when the test
    // starts do not matter.
    const int64_t live = fault::liveBlocks();
    typename Ops::Vector v;
    ASSERT_EQ(Ops::construct(&v), 0);
    EXPECT_EQ(fault::liveBlocks(), live);
    ASSERT_EQ(Ops::resize(&v, 1000), 0);
    ASSERT_EQ(Ops::resize(&v, 3000), 0);
    // Two growths leave one block more than the baseline, so the block for 1000 elements must not
    // outlive the move to 3000.
    EXPECT_EQ(fault::liveBlocks(), live + 1);
    ASSERT_EQ(Ops::destruct(&v), 0);
    EXPECT_EQ(fault::liveBlocks(), live);
    EXPECT_EQ(Ops::size(&v), 0);
    EXPECT_EQ(Ops::begin(&v), nullptr);
    EXPECT_EQ(Ops::destruct(&v), 0);  // again: nothing left to give
    EXPECT_EQ(fault::liveBlocks(), live);
}

class PlatformBlocks : public qmevo::test::FaultPlatformTest {};

TEST_F(PlatformBlocks, TheChainSetAndTheTransformGiveTheirBlocksBack) {
    const int64_t live = fault::liveBlocks();
    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initScaleRotateTranslate(&xf, 2.0, 0.5, 1.0, 1.0), 0);
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    ASSERT_EQ(qxform_affine_share(&xf, &h), 0);
    // The one new block comes from the share: the transform itself is a local, and neither its
    // init nor the construct of an empty handle may allocate.
    EXPECT_EQ(fault::liveBlocks(), live + 1);

    qfeat_featureletChainSet set;
    ASSERT_EQ(qfeat_featureletChainSet_construct(&set), 0);
    ASSERT_EQ(qfeat_featureletChainSet_setClientFromImageXform(&set, &h), 0);
    ASSERT_EQ(qstd_vector_qfeat_featurelet_resize(&set.featurelets, 10), 0);
    ASSERT_EQ(qstd_vectorb_resize(&set.chainClosed, 2), 0);
    ASSERT_EQ(qstd_vector32s_resize(&set.chainStart, 2), 0);
    ASSERT_EQ(qstd_vector32s_resize(&set.chainLength, 2), 0);
    // One block for the transform plus one for each of the four resized vectors makes five. Giving
    // the set the handle adds none, since both refer to the same block.
    EXPECT_EQ(fault::liveBlocks(), live + 5);
    ASSERT_EQ(qfeat_featureletChainSet_clear(&set), 0);  // keeps capacity for the next fill
    // This count cannot tell whether clear lets go of the transform, because h keeps that block
    // alive either way.
    EXPECT_EQ(fault::liveBlocks(), live + 5);
    ASSERT_EQ(qfeat_featureletChainSet_destruct(&set), 0);
    EXPECT_EQ(fault::liveBlocks(), live + 1);  // the handle still holds the transform
    ASSERT_EQ(qstd_ptrhConst_destruct(&h), 0);
    EXPECT_EQ(fault::liveBlocks(), live);
}

TEST_F(PlatformBlocks, ServicesWhoseBlockIsRefusedChangeNothing) {
    const int64_t live = fault::liveBlocks();
    void* block = nullptr;
    ASSERT_EQ(qsys_memory_realloc_internal(16, &block), 0);
    // A refused realloc must leave the caller's pointer as it was. If it were nulled, the 16-byte
    // block could no longer be freed and the last count would be off.
    void* const kept = block;
    fault::reset();
    fault::failSystemAllocation(1);
    EXPECT_EQ(qsys_memory_realloc_internal(1 << 20, &block), qsys_errOutOfMemory);
    EXPECT_EQ(block, kept);
    EXPECT_EQ(qsys_memory_free_internal(&block), 0);

    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initIdentity(&xf), 0);
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    ASSERT_EQ(qxform_affine_share(&xf, &h), 0);
    const void* shared = qstd_ptrhConst_get(&h);
    fault::reset();
    fault::failSystemAllocation(1);
    // The handle already holds a transform. The replacement has to get its block before the old
    // one is released, or a refusal would leave the handle empty. A use count of 1 shows that no
    // holder was added or dropped on the way.
    EXPECT_EQ(qxform_affine_share(&xf, &h), qsys_errOutOfMemory);
    EXPECT_EQ(qstd_ptrhConst_get(&h), shared);
    EXPECT_EQ(qstd_ptrhConst_useCount(&h), 1);
    ASSERT_EQ(qstd_ptrhConst_destruct(&h), 0);
    EXPECT_EQ(fault::liveBlocks(), live);
}

}  // namespace
