// The platform library's own services, as the feature set library relies on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "qmevo_trig.hpp"
#include "qplatform/qfeat.h"
#include "qplatform/qgeom.h"
#include "qplatform/qsys.h"
#include "qplatform/qxform.h"
#include "qplatform_core.hpp"  // the shared-object header, to forge objects of another kind

namespace {

// Exercises the platform services directly: memory blocks, cleanup lists, counted handles, affine
// maps, rounding, rectangles, vectors, featurelets and chain sets. The services report through
// return values and write results through pointers, so many tests preset an output and check that
// a refused call left it alone. Objects go through construct, use and destruct, and the use counts
// of handles are followed along the way. The one piece of mutable global state is g_order, which
// the cleanup callback fills and its test clears before each case.
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

TEST(PlatformMemory, ResizeFreeAndCopyFollowTheirContracts) {
    void* block = nullptr;
    ASSERT_EQ(qsys_memory_realloc_internal(64, &block), 0);
    ASSERT_NE(block, nullptr);
    // Marks the last byte of the 64, which proves that the whole block is usable and later that
    // refused resizes kept its contents.
    static_cast<unsigned char*>(block)[63] = 7;
    void* const kept = block;
    // The first two sizes lie above PTRDIFF_MAX. 2^62 does not, yet it is far more memory than can
    // be had, so it must fail as well.
    for (const uint64_t huge : {UINT64_MAX, uint64_t{PTRDIFF_MAX} + 1, uint64_t{1} << 62}) {
        EXPECT_EQ(qsys_memory_realloc_internal(huge, &block), qsys_errOutOfMemory) << huge;
        // A failed resize must leave the old pointer in place, or the caller would lose the only
        // address of a block it still owns.
        EXPECT_EQ(block, kept);
    }
    EXPECT_EQ(static_cast<unsigned char*>(block)[63], 7);
    // A size of 0 releases the block and sets the caller's pointer to null.
    EXPECT_EQ(qsys_memory_realloc_internal(0, &block), 0);
    EXPECT_EQ(block, nullptr);
    // Freeing a pointer that is already null succeeds, so a cleanup may follow an earlier release
    // without a test of its own.
    EXPECT_EQ(qsys_memory_free_internal(&block), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(qsys_memory_realloc_internal(8, nullptr), qsys_errBadArgument);
    EXPECT_EQ(qsys_memory_free_internal(nullptr), qsys_errBadArgument);

    // With nothing to copy the addresses are not needed; with a size above 0 a null source is
    // refused, as below.
    EXPECT_EQ(qsys_memory_copy(0, nullptr, nullptr), 0);
    int a = 5;
    int b = 0;
    EXPECT_EQ(qsys_memory_copy(sizeof a, &a, &b), 0);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(qsys_memory_copy(sizeof a, nullptr, &b), qsys_errBadArgument);
    // Errors must be negative, since callers tell failure by the sign: the cleanup below runs for
    // -9 but not for 5.
    EXPECT_LT(qsys_errOutOfMemory, 0);
    EXPECT_LT(qsys_errBadArgument, 0);
}

// Global because the callback receives only the object pointer and has nowhere else to record the
// order of calls.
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
    // Status 5 is positive and so no failure: nothing runs. Mask -1 has every bit set and selects
    // all three entries, while 0b101 has bits 0 and 2 and selects ids 3 and 1, again from the last
    // entry back.
    for (const Case& c : {Case{5, -1, {}}, Case{-9, -1, {3, 2, 1}}, Case{-9, 0b101, {3, 1}}}) {
        g_order.clear();
        // Set afresh for each case, because the call writes through both pointers and leaves the
        // count at 0.
        int32_t count = 3;
        int32_t status = c.status;
        EXPECT_EQ(qsys_cleanupExecute_(entries, &count, &status, c.mask), 0);
        // The callback returned -1, yet the status that started the cleanup must survive, so that
        // the caller reports the first failure.
        EXPECT_EQ(status, c.status);
        // The count drops to 0 even when no entry ran, so executing the same list again would find
        // nothing to do.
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
    // share puts the transform into a counted object and makes the handle its first holder, hence
    // the count of 1.
    ASSERT_EQ(qxform_affine_share(&xf, &a), 0);
    EXPECT_EQ(qstd_ptrhConst_useCount(&a), 1);
    EXPECT_EQ(qstd_ptrhConst_assign(&b, &a), 0);
    // Assigning a handle shares the object and does not duplicate it: both handles give the same
    // address, and either one reports the count of 2.
    EXPECT_EQ(qstd_ptrhConst_get(&b), qstd_ptrhConst_get(&a));
    EXPECT_EQ(qstd_ptrhConst_useCount(&a), 2);
    EXPECT_EQ(qstd_ptrhConst_assign(&b, &b), 0);  // self-assignment keeps the object alive
    EXPECT_EQ(qstd_ptrhConst_useCount(&a), 2);
    qxform_affine back;
    EXPECT_EQ(qxform_affine_fromHandle(&b, &back), 0);
    EXPECT_EQ(back.a, 2.0);
    EXPECT_EQ(back.ty, -1.0);
    // Assigning null gives up a's reference only; b becomes the sole holder and the transform
    // stays alive.
    EXPECT_EQ(qstd_ptrhConst_assignShared(&a, nullptr), 0);
    EXPECT_EQ(qstd_ptrhConst_get(&a), nullptr);
    EXPECT_EQ(qstd_ptrhConst_useCount(&b), 1);
    // Status 1 is neither an error nor plain success: the output is written, but with the identity
    // and not with a stored transform.
    EXPECT_EQ(qxform_affine_fromHandle(&a, &back), 1);  // nothing behind it: the identity
    EXPECT_EQ(back.a, 1.0);
    EXPECT_EQ(back.tx, 0.0);
    // Constructing a again without destructing it loses no reference, since it refers to nothing
    // by now. Built from the shared address, it becomes a second holder.
    EXPECT_EQ(qstd_ptrhConst_construct(&a, qstd_ptrhConst_get(&b)), 0);
    EXPECT_EQ(qstd_ptrhConst_useCount(&b), 2);
    EXPECT_EQ(qstd_ptrhConst_destruct(&a), 0);
    EXPECT_EQ(qstd_ptrhConst_destruct(&b), 0);  // frees the transform; LeakSanitizer checks it
}

TEST(PlatformTransform, RejectsDegenerateTransforms) {
    qxform_affine xf;
    // Starting from the identity gives the checks in the loop known values: a is 1 and tx is 0
    // unless a refused call wrote to xf.
    ASSERT_EQ(qxform_affine_initIdentity(&xf), 0);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Each row holds scale, rotation, x shift and y shift. A scale of 0, of either sign, would
    // flatten the plane to a point; the other rows put a NaN or an infinity in one of the four
    // places.
    const double bad[][4] = {{0.0, 0.0, 0.0, 0.0},   {-0.0, 0.0, 0.0, 0.0}, {kInf, 0.0, 0.0, 0.0},
                             {-kInf, 0.0, 0.0, 0.0}, {NAN, 0.0, 0.0, 0.0},  {1.0, NAN, 0.0, 0.0},
                             {1.0, kInf, 0.0, 0.0},  {1.0, 0.0, kInf, 0.0}, {1.0, 0.0, 0.0, NAN}};
    for (const auto& v : bad) {
        SCOPED_TRACE(testing::Message() << v[0] << " " << v[1] << " " << v[2] << " " << v[3]);
        EXPECT_EQ(qxform_affine_initScaleRotateTranslate(&xf, v[0], v[1], v[2], v[3]), qsys_errBadArgument);
        EXPECT_EQ(xf.a, 1.0);  // untouched
        EXPECT_EQ(xf.tx, 0.0);
    }
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    // The coefficients run a, b, tx, c, d, ty, so the determinant is 1 * 4 - 2 * 2 = 0 and the map
    // cannot be inverted.
    const qxform_affine singular{1.0, 2.0, 0.0, 2.0, 4.0, 0.0};
    EXPECT_EQ(qxform_affine_share(&singular, &h), qsys_errBadArgument);
    // The linear part here is the identity, with determinant 1, so only a check that also covers
    // the shift can refuse it.
    const qxform_affine infinite{1.0, 0.0, INFINITY, 0.0, 1.0, 0.0};
    EXPECT_EQ(qxform_affine_share(&infinite, &h), qsys_errBadArgument);
    // Neither refusal may leave a half-made object behind in the handle.
    EXPECT_EQ(qstd_ptrhConst_get(&h), nullptr);
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

TEST(PlatformGeometry, FloorAndCeilSaturateAndFixNaN) {
    struct Case {
        float value;
        int32_t floor;
        int32_t ceil;
    };
    // Converting a float outside the range of int32_t is undefined in C++, so the functions have
    // to clamp before they convert. Floats just below 2^31 lie 128 apart, which gives 2147483520;
    // beyond -2^31 they lie 256 apart, which gives -2147483904. The last row, a subnormal, must
    // not be taken for 0: its ceiling is 1.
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
    // Centre (10, 20) with side lengths 4 and 2 and both angles 0, so the corners lie 2 away in x
    // and 1 away in y.
    const qmath_shapeAffineRect_centerArgs args{{10.0, 20.0}, 4.0, 2.0, 0.0, 0.0};
    ASSERT_EQ(qmath_shapeAffineRect_initCenter(&r, &args), 0);
    qmath_vect c[4];
    ASSERT_EQ(qmath_shapeAffineRect_getCorners(&r, c), 0);
    // The order matters as much as the values: from the corner with the lowest x and y, first
    // along the x side, then round the rectangle.
    const double expected[4][2] = {{8, 19}, {12, 19}, {12, 21}, {8, 21}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(c[i].x, expected[i][0]) << i;
        EXPECT_DOUBLE_EQ(c[i].y, expected[i][1]) << i;
    }
    const qmath_shapeAffineRect_centerArgs negative{{0.0, 0.0}, -1.0, 2.0, 0.0, 0.0};
    EXPECT_EQ(qmath_shapeAffineRect_initCenter(&r, &negative), qsys_errBadArgument);
    // The refused initialisation left the earlier rectangle in place, so its x length is still 4.
    EXPECT_EQ(qmath_shapeAffineRect_getXLength(&r), 4.0);
}

TEST(PlatformVectors, ResizeRefusesBadCountsAndKeepsTheVector) {
    qstd_vector32s v;
    ASSERT_EQ(qstd_vector32s_construct(&v), 0);
    ASSERT_EQ(qstd_vector32s_resize(&v, 3), 0);
    int32_t* begin = nullptr;
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    // A marker in the last element, to show that the refused resizes below neither moved nor
    // cleared the contents.
    begin[2] = 42;
    // A negative count is a bad argument, while a count too large to hold is reported as out of
    // memory; callers can tell the two apart.
    for (const int64_t bad : {int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(qstd_vector32s_resize(&v, bad), qsys_errBadArgument);
    }
    EXPECT_EQ(qstd_vector32s_resize(&v, INT64_MAX), qsys_errOutOfMemory);
    // 2^61 elements of 4 bytes make 2^63 bytes, one more than PTRDIFF_MAX.
    EXPECT_EQ(qstd_vector32s_resize(&v, int64_t{1} << 61), qsys_errOutOfMemory);
    EXPECT_EQ(qstd_vector32s_getSize(&v), 3);
    // The start is fetched again after each round of resizing, because a resize may move the
    // elements and leave the old pointer dangling.
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    EXPECT_EQ(begin[2], 42);
    // Shrinking to 1 and growing back to 3 brings the third slot into use again. The 42 it held
    // must not reappear, so growth has to clear elements even where no new block is needed.
    ASSERT_EQ(qstd_vector32s_resize(&v, 1), 0);
    ASSERT_EQ(qstd_vector32s_resize(&v, 3), 0);
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    EXPECT_EQ(begin[2], 0);  // grown elements start at 0
    // Emptied, then grown past its capacity: a new block, still all zeros,
    // never the old contents; then grown again, keeping what it holds.
    for (int i = 0; i < 3; ++i) begin[i] = -7;
    ASSERT_EQ(qstd_vector32s_resize(&v, 0), 0);
    ASSERT_EQ(qstd_vector32s_resize(&v, 1000), 0);
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    EXPECT_EQ(std::count(begin, begin + 1000, 0), 1000);
    // Written to the last of the 1000 elements, so growing to 5000 must carry over the full old
    // length and clear only the 4000 behind it.
    begin[999] = 5;
    ASSERT_EQ(qstd_vector32s_resize(&v, 5000), 0);
    ASSERT_EQ(qstd_vector32s_getBegin(&v, &begin), 0);
    EXPECT_EQ(begin[999], 5);
    EXPECT_EQ(std::count(begin + 1000, begin + 5000, 0), 4000);
    EXPECT_EQ(qstd_vector32s_destruct(&v), 0);
}

// The operations of one vector type, for the checks that all three share.
template <typename Vector, typename T>
struct VectorOps {
    const char* name;
    // The interface has a separate set of functions for each element type; holding their addresses
    // lets one template run the same checks on all of them.
    int32_t (*construct)(Vector*);
    int32_t (*resize)(Vector*, int64_t);
    int32_t (*getBegin)(Vector*, T**);
    int64_t (*getSize)(const Vector*);
    int32_t (*destruct)(Vector*);
};

// Counts whose size in bytes passes 2^64 and wraps to less than one element,
// and the first count past PTRDIFF_MAX bytes: an overflow check that
// multiplied where it must divide would take the wrapping ones for small
// blocks. Refused whether the vector is empty (a fresh block) or holds
// elements (a grown one), and the vector is kept.
template <typename Vector, typename T>
void expectCountsBeyondTheAddressSpaceRefused(const VectorOps<Vector, T>& ops) {
    SCOPED_TRACE(ops.name);
    // For 4-byte elements this is 2^62: times 4 it gives 2^64, which wraps to 0 bytes. One more
    // wraps to 4 bytes, which looks like a request for a single element.
    const int64_t wraps = static_cast<int64_t>(UINT64_MAX / sizeof(T) + 1);  // wraps * sizeof(T) - 2^64 < sizeof(T)
    // For 4-byte elements this is 2^61, or 2^63 bytes: no wrap in 64 bits, but one byte past
    // PTRDIFF_MAX.
    const int64_t justOver = static_cast<int64_t>(uint64_t{PTRDIFF_MAX} / sizeof(T) + 1);
    for (const int64_t held : {int64_t{0}, int64_t{3}}) {
        SCOPED_TRACE(held);
        Vector v;
        ASSERT_EQ(ops.construct(&v), 0);
        ASSERT_EQ(ops.resize(&v, held), 0);
        for (const int64_t count : {wraps, wraps + 1, justOver}) {
            ASSERT_EQ(ops.resize(&v, count), qsys_errOutOfMemory) << count;  // a vector that took it is broken
            // The size must not be raised before the block is secured, or the vector would claim
            // elements that it does not have.
            EXPECT_EQ(ops.getSize(&v), held);
        }
        T* begin = nullptr;
        ASSERT_EQ(ops.getBegin(&v, &begin), 0);
        // An empty vector has a null start, so this also shows that the refused calls attached no
        // block to it.
        EXPECT_EQ(begin == nullptr, held == 0);
        EXPECT_EQ(ops.destruct(&v), 0);
    }
}

TEST(PlatformVectors, ResizeRefusesCountsWhoseBytesWrapAround) {
    // A fatal assertion inside the helper ends only that call, so the other vector types are still
    // checked after a failure here.
    expectCountsBeyondTheAddressSpaceRefused(VectorOps<qstd_vector32s, int32_t>{
        "vector32s", &qstd_vector32s_construct, &qstd_vector32s_resize, &qstd_vector32s_getBegin,
        &qstd_vector32s_getSize, &qstd_vector32s_destruct});
    expectCountsBeyondTheAddressSpaceRefused(
        VectorOps<qstd_vectorb, int32_t>{"vectorb", &qstd_vectorb_construct, &qstd_vectorb_resize,
                                         &qstd_vectorb_getBegin, &qstd_vectorb_getSize, &qstd_vectorb_destruct});
    // A featurelet holds several doubles and is larger than the 4-byte elements above, so the
    // helper derives different limit counts for it.
    expectCountsBeyondTheAddressSpaceRefused(VectorOps<qstd_vector_qfeat_featurelet, qfeat_featurelet>{
        "vector_qfeat_featurelet", &qstd_vector_qfeat_featurelet_construct, &qstd_vector_qfeat_featurelet_resize,
        &qstd_vector_qfeat_featurelet_getBegin, &qstd_vector_qfeat_featurelet_getSize,
        &qstd_vector_qfeat_featurelet_destruct});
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
    // Mapping through an empty handle reports 0, where qxform_affine_fromHandle reports 1 for the
    // same handle; both act as the identity.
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
    // Only position and direction are mapped: the magnitude stays 3 although the transform scales
    // by 2, and the weight and flags are carried over.
    EXPECT_EQ(out.magnitude, 3.0);
    EXPECT_EQ(out.weight, 0.5);
    EXPECT_EQ(out.flags, 3u);
    // With a separate destination the source must stay as it was.
    EXPECT_EQ(src.x, 1.0);

    // A reflection turns the direction the other way.
    const qxform_affine mirror{1.0, 0.0, 0.0, 0.0, -1.0, 0.0};
    // h already refers to the turn by a quarter; sharing into it replaces that transform, and the
    // next map uses the mirror alone.
    ASSERT_EQ(qxform_affine_share(&mirror, &h), 0);
    ASSERT_EQ(qfeat_featurelet_setAngle(&src, 0.5), 0);
    ASSERT_EQ(qfeat_featurelet_map(&src, &h, &out), 0);
    // The direction (cos 0.5, sin 0.5) becomes (cos 0.5, -sin 0.5), which is the angle -0.5.
    // Adding a fixed rotation to the angle could not give this for every input.
    EXPECT_NEAR(out.angle, -0.5, 1e-15);
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

TEST(PlatformTransform, MapsPointsAsTheAffineFormula) {
    const qxform_affine m{2.0, -3.0, 5.0, 0.5, 4.0, -7.0};
    const qmath_vect in{1.5, -2.0};
    qmath_vect out{0.0, 0.0};
    ASSERT_EQ(qxform_affine_mapPoint(&m, &in, &out), 0);
    // Exact comparison is sound here, because the inputs, products and sums are all exact in
    // binary: 3 + 6 + 5 = 14, and 0.75 - 8 - 7 = -14.25.
    EXPECT_EQ(out.x, 2.0 * 1.5 + -3.0 * -2.0 + 5.0);  // 14
    EXPECT_EQ(out.y, 0.5 * 1.5 + 4.0 * -2.0 + -7.0);  // -14.25
    qmath_vect same = in;
    // Input and output are one object, so both results must be computed before either is stored.
    // Writing x first would give y = 0.5 * 14 - 8 - 7 = -8.
    ASSERT_EQ(qxform_affine_mapPoint(&m, &same, &same), 0);  // in place
    EXPECT_EQ(same.x, 14.0);
    EXPECT_EQ(same.y, -14.25);
}

// The smallest difference of two angles, wrapped into [-pi, pi].
double angleBetween(double a, double b) {
    // std::remainder takes off the nearest whole number of turns, so pi and -pi count as equal: 2
    // pi less one turn is 0. A plain difference would fail for results on either side of that
    // seam.
    return std::remainder(a - b, 2.0 * M_PI);
}

TEST(PlatformFeaturelet, MapsAnAngleAsTheDirectionItStandsFor) {
    // The angle of the mapped direction: atan2 of the linear part applied to
    // (cos a, sin a), computed here in long double.
    auto expected = [](const qxform_affine& m, double a) {
        const long double c = std::cos(static_cast<long double>(a));
        const long double s = std::sin(static_cast<long double>(a));
        // The second row of the matrix, c and d, gives the y part and the first row, a and b, the
        // x part. The shifts are left out, since a direction has no position.
        return static_cast<double>(std::atan2(m.c * c + m.d * s, m.a * c + m.b * s));
    };
    // A rotation by 3 lies just below pi, so small angles already force a wrap: 3 + 0.5 = 3.5
    // becomes about -2.78, and 3 - 7 = -4 becomes about 2.28.
    qxform_affine rotation3;
    ASSERT_EQ(qxform_affine_initScaleRotateTranslate(&rotation3, 1.5, 3.0, 1.0, 2.0), 0);
    // The cases go from general matrices to large angles, where whole turns must come off without
    // losing the direction; the tolerance is wider for those.
    const struct {
        const char* name;
        qxform_affine m;
        double angle;
        double tolerance;
    } cases[] = {
        {"general", {2.0, 1.0, 0.0, -0.5, 3.0, 0.0}, 0.7, 1e-15},
        {"general, obtuse", {2.0, 1.0, 0.0, -0.5, 3.0, 0.0}, -2.9, 1e-15},
        {"shear", {1.0, 2.0, 0.0, 0.0, 1.0, 0.0}, 2.0, 1e-15},
        {"shear in y", {1.0, 0.0, 0.0, 0.75, 1.0, 0.0}, -1.0, 1e-15},
        {"rotation 3 + 0.5 wraps below pi", rotation3, 0.5, 1e-14},
        {"rotation 3 - 7 wraps above -pi", rotation3, -7.0, 1e-14},
        {"rotation 3 + 50, turns in the fast range", rotation3, 50.0, 1e-13},
        {"rotation 3 - 50, turns in the fast range", rotation3, -50.0, 1e-13},
        {"rotation 3 + 100", rotation3, 100.0, 1e-13},
        {"rotation 3 - 100", rotation3, -100.0, 1e-13},
        {"rotation 3 + 1e6", rotation3, 1e6, 1e-13},
        {"rotation 3 - 1e10", rotation3, -1e10, 1e-13},
        {"rotation 3 + 1e30", rotation3, 1e30, 1e-13},
        {"rotation 3 - 1e30", rotation3, -1e30, 1e-13},
        {"reflection 1e10", {1.0, 0.0, 0.0, 0.0, -1.0, 0.0}, 1e10, 1e-13},
    };
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(qxform_affine_share(&c.m, &h), 0);
        qfeat_featurelet f;
        ASSERT_EQ(qfeat_featurelet_init(&f), 0);
        ASSERT_EQ(qfeat_featurelet_setAngle(&f, c.angle), 0);
        // Source and destination are the same featurelet, so the mapping must also work in place.
        ASSERT_EQ(qfeat_featurelet_map(&f, &h, &f), 0);
        // The range needs checks of its own: angleBetween ignores whole turns, so a result that is
        // 2 pi too large would pass the comparison below.
        EXPECT_GE(f.angle, -M_PI);
        EXPECT_LE(f.angle, M_PI);
        EXPECT_NEAR(angleBetween(f.angle, expected(c.m, c.angle)), 0.0, c.tolerance) << f.angle;
    }
    // 3 + 0.5 is one wrap: exactly (0.5 + rotation) - 2 pi.
    qxform_affine back;
    ASSERT_EQ(qxform_affine_share(&rotation3, &h), 0);
    // The coefficients are read back from the handle so that the expected angle starts from the
    // stored values and not from the 3 passed in.
    ASSERT_EQ(qxform_affine_fromHandle(&h, &back), 0);
    qfeat_featurelet f;
    ASSERT_EQ(qfeat_featurelet_init(&f), 0);
    ASSERT_EQ(qfeat_featurelet_setAngle(&f, 0.5), 0);
    ASSERT_EQ(qfeat_featurelet_map(&f, &h, &f), 0);
    // The first column, a and c, is the image of the x axis, and atan2 of it gives the rotation,
    // as the scale of 1.5 cancels out. Equality is exact, so the same atan2 and the same order of
    // additions are needed; another grouping could round differently.
    EXPECT_EQ(f.angle, (0.5 + qmevo::trig::atan2(back.c, back.a)) - qmevo::trig::kTwoPi);
    // Angles that stand for no direction give NaN, on both paths.
    const qxform_affine shear{1.0, 2.0, 0.0, 0.0, 1.0, 0.0};
    // The rotation keeps the angles between directions and the shear does not, so the pair covers
    // both kinds of linear part.
    for (const qxform_affine& m : {rotation3, shear}) {
        ASSERT_EQ(qxform_affine_share(&m, &h), 0);
        for (const double a : {INFINITY, -INFINITY, NAN}) {
            ASSERT_EQ(qfeat_featurelet_setAngle(&f, a), 0);
            // A NaN direction is a result and not a refusal: the status stays 0 and the caller has
            // to look at the angle.
            ASSERT_EQ(qfeat_featurelet_map(&f, &h, &f), 0);
            EXPECT_TRUE(std::isnan(f.angle)) << a;
        }
    }
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

TEST(PlatformHandle, RefusesWhatIsNotALiveSharedTransform) {
    qxform_affine raw;
    ASSERT_EQ(qxform_affine_initScaleRotateTranslate(&raw, 2.0, 0.5, 1.0, 1.0), 0);
    // A copy for the byte comparisons below. Taking raw for a counted object would mean changing a
    // count somewhere inside its coefficients.
    const qxform_affine kept = raw;
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    ASSERT_EQ(qxform_affine_share(&raw, &h), 0);
    const void* shared = qstd_ptrhConst_get(&h);

    // A raw transform is not a shared object: refused, the caller's
    // coefficients and the handle unchanged.
    EXPECT_EQ(qstd_ptrhConst_assignShared(&h, &raw), qsys_errBadArgument);
    EXPECT_EQ(std::memcmp(&raw, &kept, sizeof raw), 0);
    EXPECT_EQ(qstd_ptrhConst_get(&h), shared);
    EXPECT_EQ(qstd_ptrhConst_useCount(&h), 1);
    qstd_ptrhConst other;
    // A refused construction must still leave a usable empty handle; the assignment to other
    // further down relies on it, with no second construct.
    EXPECT_EQ(qstd_ptrhConst_construct(&other, &raw), qsys_errBadArgument);
    EXPECT_EQ(qstd_ptrhConst_get(&other), nullptr);  // constructed, referring to nothing
    EXPECT_EQ(std::memcmp(&raw, &kept, sizeof raw), 0);

    // A live shared object of another kind is no transform.
    qstd_sharedObject foreign{qplatform::core::kSharedMark, {1}, 99, nullptr};
    // The handle accepts any object that carries the shared mark; the kind is checked only where a
    // transform is read from it.
    ASSERT_EQ(qstd_ptrhConst_assignShared(&other, &foreign), 0);
    EXPECT_EQ(foreign.refs.load(), 2);
    qxform_affine out = kept;
    EXPECT_EQ(qxform_affine_fromHandle(&other, &out), qsys_errBadArgument);
    qfeat_featurelet f;
    ASSERT_EQ(qfeat_featurelet_init(&f), 0);
    qfeat_featurelet mapped = f;
    // A value that no mapping of the zeroed featurelet f would leave here by chance, so a write by
    // the refused call would show.
    mapped.x = 5.0;
    EXPECT_EQ(qfeat_featurelet_map(&f, &other, &mapped), qsys_errBadArgument);
    EXPECT_EQ(mapped.x, 5.0);  // untouched
    qfeat_featureletChainSet chains;
    ASSERT_EQ(qfeat_featureletChainSet_construct(&chains), 0);
    EXPECT_EQ(qfeat_featureletChainSet_setClientFromImageXform(&chains, &other), 0);  // sharing needs no kind
    // The chain set took a reference of its own, so it has to be destructed, like the handle,
    // before the count can be back at 1.
    EXPECT_EQ(qfeat_featureletChainSet_destruct(&chains), 0);
    EXPECT_EQ(qstd_ptrhConst_destruct(&other), 0);
    EXPECT_EQ(foreign.refs.load(), 1);  // the forged object is never destroyed
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

TEST(PlatformFeaturelet, InitWritesEveryMember) {
    qfeat_featurelet f;
    // Filled with a non-zero pattern first, so a byte that the initialisation skips shows up,
    // padding included. The check by bytes works because a double of 0.0 consists of zero bytes.
    std::memset(&f, 0xA5, sizeof f);
    ASSERT_EQ(qfeat_featurelet_init(&f), 0);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&f);
    for (size_t i = 0; i < sizeof f; ++i) EXPECT_EQ(bytes[i], 0u) << "byte " << i;
}

TEST(PlatformChainSet, ConstructAndClearLeaveNoChains) {
    qfeat_featureletChainSet set;
    // Construct gets memory full of junk and must not read it, for example as pointers to release.
    std::memset(&set, 0xA5, sizeof set);
    ASSERT_EQ(qfeat_featureletChainSet_construct(&set), 0);
    EXPECT_EQ(set.numChains, 0);
    EXPECT_EQ(qstd_vector_qfeat_featurelet_getSize(&set.featurelets), 0);
    EXPECT_EQ(qstd_vectorb_getSize(&set.chainClosed), 0);
    EXPECT_EQ(qstd_vector32s_getSize(&set.chainStart), 0);
    EXPECT_EQ(qstd_vector32s_getSize(&set.chainLength), 0);
    EXPECT_EQ(qstd_ptrhConst_get(qfeat_featureletChainSet_getClientFromImageXform(&set)), nullptr);

    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initIdentity(&xf), 0);
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    ASSERT_EQ(qxform_affine_share(&xf, &h), 0);
    ASSERT_EQ(qfeat_featureletChainSet_setClientFromImageXform(&set, &h), 0);
    // Set by hand and out of step with the arrays: two chain starts, five featurelets and no
    // lengths. Clearing must reset each part without relying on their agreement.
    set.numChains = 2;
    ASSERT_EQ(qstd_vector32s_resize(&set.chainStart, 2), 0);
    ASSERT_EQ(qstd_vector_qfeat_featurelet_resize(&set.featurelets, 5), 0);
    ASSERT_EQ(qfeat_featureletChainSet_clear(&set), 0);
    EXPECT_EQ(set.numChains, 0);
    EXPECT_EQ(qstd_vector32s_getSize(&set.chainStart), 0);
    EXPECT_EQ(qstd_vector_qfeat_featurelet_getSize(&set.featurelets), 0);
    EXPECT_EQ(qstd_ptrhConst_get(qfeat_featureletChainSet_getClientFromImageXform(&set)), nullptr);
    // With the chain set's reference still held, the count would be 2 here.
    EXPECT_EQ(qstd_ptrhConst_useCount(&h), 1);  // the chain set's reference is gone
    EXPECT_EQ(qfeat_featureletChainSet_destruct(&set), 0);
    // Only the chain set's contents are released; the struct is a local variable, so its count of
    // chains can still be read.
    EXPECT_EQ(set.numChains, 0);
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

// Every service given a null address where one is required: the documented
// result, and no crash.
TEST(PlatformContracts, EveryRequiredAddressThatIsNullIsRefused) {
    // 64 bits wide like the results of the table's functions, which return both 32-bit statuses
    // and 64-bit sizes.
    constexpr int64_t kBad = qsys_errBadArgument;
    void* block = nullptr;
    int one = 1;
    int32_t count = 1;
    // A failing status, so the cleanup calls in the table have a reason to run, and only their
    // null argument can stop them.
    int32_t status = -1;
    qsys_cleanupEntry entry{0, 0, nullptr, nullptr};
    qstd_ptrhConst h;
    ASSERT_EQ(qstd_ptrhConst_construct(&h, nullptr), 0);
    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initIdentity(&xf), 0);
    qmath_vect v{1.0, 2.0};
    const double angle = 0.5;
    qmath_shapeAffineRect rect;
    const qmath_shapeAffineRect_centerArgs args{{0.0, 0.0}, 1.0, 1.0, 0.0, 0.0};
    // The objects are made valid before the table runs, so that in each row the null address named
    // in the label is the only cause for refusal.
    ASSERT_EQ(qmath_shapeAffineRect_initCenter(&rect, &args), 0);
    qmath_vect corners[4];
    qfeat_featurelet f;
    ASSERT_EQ(qfeat_featurelet_init(&f), 0);
    qstd_vector_qfeat_featurelet vf;
    qstd_vectorb vb;
    qstd_vector32s vs;
    ASSERT_EQ(qstd_vector_qfeat_featurelet_construct(&vf), 0);
    ASSERT_EQ(qstd_vectorb_construct(&vb), 0);
    ASSERT_EQ(qstd_vector32s_construct(&vs), 0);
    qfeat_featurelet* fBegin = nullptr;
    int32_t* iBegin = nullptr;
    qfeat_featureletChainSet chains;
    ASSERT_EQ(qfeat_featureletChainSet_construct(&chains), 0);

    // Functions with a status must give the error. Getters have none to give, so their rows return
    // 0 when the getter gives its neutral value, such as null, 0.0 or size 0, and 1 otherwise.
    const struct {
        const char* call;
        std::function<int64_t()> run;
        int64_t expected;
    } cases[] = {
        {"memory_realloc(block)", [&] { return qsys_memory_realloc_internal(8, nullptr); }, kBad},
        {"memory_free(block)", [&] { return qsys_memory_free_internal(nullptr); }, kBad},
        {"memory_copy(source)", [&] { return qsys_memory_copy(sizeof one, nullptr, &one); }, kBad},
        {"memory_copy(destination)", [&] { return qsys_memory_copy(sizeof one, &one, nullptr); }, kBad},
        {"memory_copy(0 bytes, both)", [&] { return qsys_memory_copy(0, nullptr, nullptr); }, 0},
        {"cleanupExecute(count)", [&] { return qsys_cleanupExecute_(&entry, nullptr, &status, -1); }, kBad},
        {"cleanupExecute(status)", [&] { return qsys_cleanupExecute_(&entry, &count, nullptr, -1); }, kBad},
        {"cleanupExecute(entries, count 1)", [&] { return qsys_cleanupExecute_(nullptr, &count, &status, -1); }, kBad},
        {"ptrhConst_construct(handle)", [&] { return qstd_ptrhConst_construct(nullptr, nullptr); }, kBad},
        {"ptrhConst_assign(destination)", [&] { return qstd_ptrhConst_assign(nullptr, &h); }, kBad},
        {"ptrhConst_assign(source)", [&] { return qstd_ptrhConst_assign(&h, nullptr); }, kBad},
        {"ptrhConst_assignShared(handle)", [&] { return qstd_ptrhConst_assignShared(nullptr, nullptr); }, kBad},
        {"ptrhConst_destruct(handle)", [&] { return qstd_ptrhConst_destruct(nullptr); }, kBad},
        {"ptrhConst_get(handle)", [&] { return qstd_ptrhConst_get(nullptr) == nullptr ? 0 : 1; }, 0},
        {"ptrhConst_useCount(handle)", [&] { return qstd_ptrhConst_useCount(nullptr); }, 0},
        {"affine_initIdentity(xform)", [&] { return qxform_affine_initIdentity(nullptr); }, kBad},
        {"affine_initScaleRotateTranslate(xform)",
         [&] { return qxform_affine_initScaleRotateTranslate(nullptr, 1.0, 0.0, 0.0, 0.0); }, kBad},
        {"affine_mapPoint(xform)", [&] { return qxform_affine_mapPoint(nullptr, &v, &v); }, kBad},
        {"affine_mapPoint(in)", [&] { return qxform_affine_mapPoint(&xf, nullptr, &v); }, kBad},
        {"affine_mapPoint(out)", [&] { return qxform_affine_mapPoint(&xf, &v, nullptr); }, kBad},
        {"affine_share(xform)", [&] { return qxform_affine_share(nullptr, &h); }, kBad},
        {"affine_share(handle)", [&] { return qxform_affine_share(&xf, nullptr); }, kBad},
        {"affine_fromHandle(handle)", [&] { return qxform_affine_fromHandle(nullptr, &xf); }, kBad},
        {"affine_fromHandle(out)", [&] { return qxform_affine_fromHandle(&h, nullptr); }, kBad},
        {"rect32_initNull(rect)", [&] { return qstd_rect32_initNull(nullptr); }, kBad},
        {"rectD_initNull(rect)", [&] { return qstd_rectD_initNull(nullptr); }, kBad},
        {"vect_initLengthAngle(out)", [&] { return qmath_vect_initLengthAngle(nullptr, 1.0, &angle); }, kBad},
        {"vect_initLengthAngle(angle)", [&] { return qmath_vect_initLengthAngle(&v, 1.0, nullptr); }, kBad},
        {"vect_initMultiply(out)", [&] { return qmath_vect_initMultiply(nullptr, &v, 2.0); }, kBad},
        {"vect_initMultiply(vector)", [&] { return qmath_vect_initMultiply(&v, nullptr, 2.0); }, kBad},
        {"vect_initAdd(out)", [&] { return qmath_vect_initAdd(nullptr, &v, &v); }, kBad},
        {"vect_initAdd(first)", [&] { return qmath_vect_initAdd(&v, nullptr, &v); }, kBad},
        {"vect_initAdd(second)", [&] { return qmath_vect_initAdd(&v, &v, nullptr); }, kBad},
        {"shapeAffineRect_initCenter(rect)", [&] { return qmath_shapeAffineRect_initCenter(nullptr, &args); }, kBad},
        {"shapeAffineRect_initCenter(args)", [&] { return qmath_shapeAffineRect_initCenter(&rect, nullptr); }, kBad},
        {"shapeAffineRect_getCenter(rect)",
         [&] {
             // The centre comes back by value, so a null rectangle can only be answered with a
             // point, here the origin.
             const qmath_vect c = qmath_shapeAffineRect_getCenter(nullptr);
             return c.x == 0.0 && c.y == 0.0 ? 0 : 1;
         },
         0},
        {"shapeAffineRect_getXLength(rect)", [&] { return qmath_shapeAffineRect_getXLength(nullptr) == 0.0 ? 0 : 1; },
         0},
        {"shapeAffineRect_getYLength(rect)", [&] { return qmath_shapeAffineRect_getYLength(nullptr) == 0.0 ? 0 : 1; },
         0},
        {"shapeAffineRect_getXRotation(rect)",
         [&] { return qmath_shapeAffineRect_getXRotation(nullptr) == 0.0 ? 0 : 1; }, 0},
        {"shapeAffineRect_getYRotation(rect)",
         [&] { return qmath_shapeAffineRect_getYRotation(nullptr) == 0.0 ? 0 : 1; }, 0},
        {"shapeAffineRect_getCorners(rect)", [&] { return qmath_shapeAffineRect_getCorners(nullptr, corners); }, kBad},
        {"shapeAffineRect_getCorners(corners)", [&] { return qmath_shapeAffineRect_getCorners(&rect, nullptr); }, kBad},
        {"featurelet_init(featurelet)", [&] { return qfeat_featurelet_init(nullptr); }, kBad},
        {"featurelet_setAngle(featurelet)", [&] { return qfeat_featurelet_setAngle(nullptr, 1.0); }, kBad},
        {"featurelet_map(source)", [&] { return qfeat_featurelet_map(nullptr, &h, &f); }, kBad},
        {"featurelet_map(xform)", [&] { return qfeat_featurelet_map(&f, nullptr, &f); }, kBad},
        {"featurelet_map(destination)", [&] { return qfeat_featurelet_map(&f, &h, nullptr); }, kBad},
        {"vector_featurelet_construct", [&] { return qstd_vector_qfeat_featurelet_construct(nullptr); }, kBad},
        {"vector_featurelet_destruct", [&] { return qstd_vector_qfeat_featurelet_destruct(nullptr); }, kBad},
        {"vector_featurelet_resize", [&] { return qstd_vector_qfeat_featurelet_resize(nullptr, 1); }, kBad},
        {"vector_featurelet_getBegin(vector)", [&] { return qstd_vector_qfeat_featurelet_getBegin(nullptr, &fBegin); },
         kBad},
        {"vector_featurelet_getBegin(begin)", [&] { return qstd_vector_qfeat_featurelet_getBegin(&vf, nullptr); },
         kBad},
        {"vector_featurelet_getSize", [&] { return qstd_vector_qfeat_featurelet_getSize(nullptr); }, 0},
        {"vectorb_construct", [&] { return qstd_vectorb_construct(nullptr); }, kBad},
        {"vectorb_destruct", [&] { return qstd_vectorb_destruct(nullptr); }, kBad},
        {"vectorb_resize", [&] { return qstd_vectorb_resize(nullptr, 1); }, kBad},
        {"vectorb_getBegin(vector)", [&] { return qstd_vectorb_getBegin(nullptr, &iBegin); }, kBad},
        {"vectorb_getBegin(begin)", [&] { return qstd_vectorb_getBegin(&vb, nullptr); }, kBad},
        {"vectorb_getSize", [&] { return qstd_vectorb_getSize(nullptr); }, 0},
        {"vector32s_construct", [&] { return qstd_vector32s_construct(nullptr); }, kBad},
        {"vector32s_destruct", [&] { return qstd_vector32s_destruct(nullptr); }, kBad},
        {"vector32s_resize", [&] { return qstd_vector32s_resize(nullptr, 1); }, kBad},
        {"vector32s_getBegin(vector)", [&] { return qstd_vector32s_getBegin(nullptr, &iBegin); }, kBad},
        {"vector32s_getBegin(begin)", [&] { return qstd_vector32s_getBegin(&vs, nullptr); }, kBad},
        {"vector32s_getSize", [&] { return qstd_vector32s_getSize(nullptr); }, 0},
        {"chainSet_construct", [&] { return qfeat_featureletChainSet_construct(nullptr); }, kBad},
        {"chainSet_destruct", [&] { return qfeat_featureletChainSet_destruct(nullptr); }, kBad},
        {"chainSet_clear", [&] { return qfeat_featureletChainSet_clear(nullptr); }, kBad},
        {"chainSet_setClientFromImageXform(set)",
         [&] { return qfeat_featureletChainSet_setClientFromImageXform(nullptr, &h); }, kBad},
        {"chainSet_setClientFromImageXform(xform)",
         [&] { return qfeat_featureletChainSet_setClientFromImageXform(&chains, nullptr); }, kBad},
        {"chainSet_getClientFromImageXform",
         [&] { return qfeat_featureletChainSet_getClientFromImageXform(nullptr) == nullptr ? 0 : 1; }, 0},
    };
    // EXPECT lets the remaining rows run after a failure, and the label names the call that went
    // wrong.
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(count, 1);  // refused calls leave their other arguments alone

    // The destruct rows of the table were given null and touched none of these objects, so each
    // one is still live and is released here once.
    EXPECT_EQ(qfeat_featureletChainSet_destruct(&chains), 0);
    EXPECT_EQ(qstd_vector_qfeat_featurelet_destruct(&vf), 0);
    EXPECT_EQ(qstd_vectorb_destruct(&vb), 0);
    EXPECT_EQ(qstd_vector32s_destruct(&vs), 0);
    EXPECT_EQ(qstd_ptrhConst_destruct(&h), 0);
}

}  // namespace
