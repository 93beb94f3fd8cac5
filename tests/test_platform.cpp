// The platform library's own services, as the feature set library relies on them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qplatform/qfeat.h"
#include "qplatform/qgeom.h"
#include "qplatform/qsys.h"
#include "qplatform/qxform.h"

namespace {

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

TEST(PlatformMemory, ResizeFreeAndCopyFollowTheirContracts) {
    void* block = nullptr;
    ASSERT_EQ(qsys_memory_realloc_internal(64, &block), 0);
    ASSERT_NE(block, nullptr);
    static_cast<unsigned char*>(block)[63] = 7;
    void* const kept = block;
    for (const uint64_t huge : {UINT64_MAX, uint64_t{PTRDIFF_MAX} + 1, uint64_t{1} << 62}) {
        EXPECT_EQ(qsys_memory_realloc_internal(huge, &block), qsys_errOutOfMemory) << huge;
        EXPECT_EQ(block, kept);
    }
    EXPECT_EQ(static_cast<unsigned char*>(block)[63], 7);
    EXPECT_EQ(qsys_memory_realloc_internal(0, &block), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(qsys_memory_free_internal(&block), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(qsys_memory_realloc_internal(8, nullptr), qsys_errBadArgument);
    EXPECT_EQ(qsys_memory_free_internal(nullptr), qsys_errBadArgument);

    EXPECT_EQ(qsys_memory_copy(0, nullptr, nullptr), 0);
    int a = 5;
    int b = 0;
    EXPECT_EQ(qsys_memory_copy(sizeof a, &a, &b), 0);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(qsys_memory_copy(sizeof a, nullptr, &b), qsys_errBadArgument);
    EXPECT_LT(qsys_errOutOfMemory, 0);
    EXPECT_LT(qsys_errBadArgument, 0);
}

std::vector<int> g_order;
int32_t record(void* object) {
    g_order.push_back(*static_cast<int*>(object));
    return -1;  // a failing cleanup does not change the status
}

TEST(PlatformCleanup, RunsSelectedEntriesLastFirstOnlyOnFailure) {
    int ids[3] = {1, 2, 3};
    qsys_cleanupEntry entries[3] = {{0, 34, &ids[0], &record}, {1, 34, &ids[1], &record}, {2, 34, &ids[2], &record}};
    struct Case {
        int32_t status;
        int32_t mask;
        std::vector<int> expected;
    };
    for (const Case& c : {Case{5, -1, {}}, Case{-9, -1, {3, 2, 1}}, Case{-9, 0b101, {3, 1}}}) {
        g_order.clear();
        int32_t count = 3;
        int32_t status = c.status;
        EXPECT_EQ(qsys_cleanupExecute_(entries, &count, &status, c.mask), 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(g_order, c.expected);
    }
}

TEST(PlatformHandle, SharesOneTransformAndFreesItWithTheLastReference) {
    qstd_ptrhConst a;
    qstd_ptrhConst b;
    ASSERT_EQ(qstd_ptrhConst_construct(&a, nullptr), 0);
    ASSERT_EQ(qstd_ptrhConst_construct(&b, nullptr), 0);
    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initScaleRotateTranslate(&xf, 2.0, 0.0, 1.0, -1.0), 0);
    ASSERT_EQ(qxform_affine_share(&xf, &a), 0);
    EXPECT_EQ(qstd_ptrhConst_useCount(&a), 1);
    EXPECT_EQ(qstd_ptrhConst_assign(&b, &a), 0);
    EXPECT_EQ(qstd_ptrhConst_get(&b), qstd_ptrhConst_get(&a));
    EXPECT_EQ(qstd_ptrhConst_useCount(&a), 2);
    EXPECT_EQ(qstd_ptrhConst_assign(&b, &b), 0);  // self-assignment keeps the object alive
    EXPECT_EQ(qstd_ptrhConst_useCount(&a), 2);
    qxform_affine back;
    EXPECT_EQ(qxform_affine_fromHandle(&b, &back), 0);
    EXPECT_EQ(back.a, 2.0);
    EXPECT_EQ(back.ty, -1.0);
    EXPECT_EQ(qstd_ptrhConst_assignShared(&a, nullptr), 0);
    EXPECT_EQ(qstd_ptrhConst_get(&a), nullptr);
    EXPECT_EQ(qstd_ptrhConst_useCount(&b), 1);
    EXPECT_EQ(qxform_affine_fromHandle(&a, &back), 1);  // nothing behind it: the identity
    EXPECT_EQ(back.a, 1.0);
    EXPECT_EQ(back.tx, 0.0);
    EXPECT_EQ(qstd_ptrhConst_construct(&a, qstd_ptrhConst_get(&b)), 0);
    EXPECT_EQ(qstd_ptrhConst_useCount(&b), 2);
    EXPECT_EQ(qstd_ptrhConst_destruct(&a), 0);
    EXPECT_EQ(qstd_ptrhConst_destruct(&b), 0);  // frees the transform; LeakSanitizer checks it
}

TEST(PlatformTransform, RejectsDegenerateTransforms) {
    qxform_affine xf;
    EXPECT_EQ(qxform_affine_initScaleRotateTranslate(&xf, 0.0, 0.0, 0.0, 0.0), qsys_errBadArgument);
    EXPECT_EQ(qxform_affine_initScaleRotateTranslate(&xf, 1.0, NAN, 0.0, 0.0), qsys_errBadArgument);
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    const qxform_affine singular{1.0, 2.0, 0.0, 2.0, 4.0, 0.0};
    EXPECT_EQ(qxform_affine_share(&singular, &h), qsys_errBadArgument);
    const qxform_affine infinite{1.0, 0.0, INFINITY, 0.0, 1.0, 0.0};
    EXPECT_EQ(qxform_affine_share(&infinite, &h), qsys_errBadArgument);
    EXPECT_EQ(qstd_ptrhConst_get(&h), nullptr);
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

TEST(PlatformGeometry, FloorAndCeilSaturateAndFixNaN) {
    struct Case {
        float value;
        int32_t floor;
        int32_t ceil;
    };
    const Case cases[] = {
        {0.0f, 0, 0},
        {-0.0f, 0, 0},
        {1.5f, 1, 2},
        {-1.5f, -2, -1},
        {3.0f, 3, 3},
        {2147483520.0f, 2147483520, 2147483520},  // largest float below 2^31
        {2147483648.0f, INT32_MAX, INT32_MAX},    // 2^31
        {-2147483648.0f, INT32_MIN, INT32_MIN},   // -2^31 is representable
        {-2147483904.0f, INT32_MIN, INT32_MIN},   // next float below -2^31
        {1e30f, INT32_MAX, INT32_MAX},
        {-1e30f, INT32_MIN, INT32_MIN},
        {kInfF, INT32_MAX, INT32_MAX},
        {-kInfF, INT32_MIN, INT32_MIN},
        {kNaNF, 0, 0},
        {1e-45f, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qxf_iFFloor(c.value), c.floor) << c.value;
        EXPECT_EQ(qxf_iFCeil(c.value), c.ceil) << c.value;
    }
}

TEST(PlatformGeometry, AffineRectCornersRunAroundTheCentre) {
    qmath_shapeAffineRect r;
    const qmath_shapeAffineRect_centerArgs args{{10.0, 20.0}, 4.0, 2.0, 0.0, 0.0};
    ASSERT_EQ(qmath_shapeAffineRect_initCenter(&r, &args), 0);
    qmath_vect c[4];
    ASSERT_EQ(qmath_shapeAffineRect_getCorners(&r, c), 0);
    const double expected[4][2] = {{8, 19}, {12, 19}, {12, 21}, {8, 21}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(c[i].x, expected[i][0]) << i;
        EXPECT_DOUBLE_EQ(c[i].y, expected[i][1]) << i;
    }
    const qmath_shapeAffineRect_centerArgs negative{{0.0, 0.0}, -1.0, 2.0, 0.0, 0.0};
    EXPECT_EQ(qmath_shapeAffineRect_initCenter(&r, &negative), qsys_errBadArgument);
    EXPECT_EQ(qmath_shapeAffineRect_getXLength(&r), 4.0);
}

TEST(PlatformVectors, ResizeRefusesBadCountsAndKeepsTheVector) {
    qstd_vector32s v;
    ASSERT_EQ(qstd_vector32s_construct(&v), 0);
    ASSERT_EQ(qstd_vector32s_resize(&v, 3), 0);
    int32_t* begin = nullptr;
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    begin[2] = 42;
    for (const int64_t bad : {int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(qstd_vector32s_resize(&v, bad), qsys_errBadArgument);
    }
    EXPECT_EQ(qstd_vector32s_resize(&v, INT64_MAX), qsys_errOutOfMemory);
    EXPECT_EQ(qstd_vector32s_resize(&v, int64_t{1} << 61), qsys_errOutOfMemory);
    EXPECT_EQ(qstd_vector32s_getSize(&v), 3);
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    EXPECT_EQ(begin[2], 42);
    ASSERT_EQ(qstd_vector32s_resize(&v, 1), 0);
    ASSERT_EQ(qstd_vector32s_resize(&v, 3), 0);
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    EXPECT_EQ(begin[2], 0);  // grown elements start at 0
    EXPECT_EQ(qstd_vector32s_destruct(&v), 0);
}

TEST(PlatformFeaturelet, MapsPositionAndDirectionThroughTheTransform) {
    qfeat_featurelet src;
    ASSERT_EQ(qfeat_featurelet_init(&src), 0);
    src.x = 1.0;
    src.y = 2.0;
    src.magnitude = 3.0;
    src.weight = 0.5;
    src.flags = 3;
    ASSERT_EQ(qfeat_featurelet_setAngle(&src, 0.0), 0);

    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    qfeat_featurelet out;
    ASSERT_EQ(qfeat_featurelet_map(&src, &h, &out), 0);  // refers to nothing: identity
    EXPECT_EQ(out.x, 1.0);
    EXPECT_EQ(out.angle, 0.0);

    // Scale 2, a quarter turn, then (10, 20): (1, 2) -> (-4 + 10, 2 + 20).
    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initScaleRotateTranslate(&xf, 2.0, M_PI / 2, 10.0, 20.0), 0);
    ASSERT_EQ(qxform_affine_share(&xf, &h), 0);
    ASSERT_EQ(qfeat_featurelet_map(&src, &h, &out), 0);
    EXPECT_NEAR(out.x, 6.0, 1e-12);
    EXPECT_NEAR(out.y, 22.0, 1e-12);
    EXPECT_NEAR(out.angle, M_PI / 2, 1e-12);
    EXPECT_EQ(out.magnitude, 3.0);
    EXPECT_EQ(out.weight, 0.5);
    EXPECT_EQ(out.flags, 3u);
    EXPECT_EQ(src.x, 1.0);

    // A reflection turns the direction the other way.
    const qxform_affine mirror{1.0, 0.0, 0.0, 0.0, -1.0, 0.0};
    ASSERT_EQ(qxform_affine_share(&mirror, &h), 0);
    ASSERT_EQ(qfeat_featurelet_setAngle(&src, 0.5), 0);
    ASSERT_EQ(qfeat_featurelet_map(&src, &h, &out), 0);
    EXPECT_NEAR(out.angle, -0.5, 1e-15);
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

}  // namespace
