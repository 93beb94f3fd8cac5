// Helpers shared by the tests: an owning wrapper for a feature set, builders
// for small feature clouds, and read access to the platform's vectors.
#ifndef QMEVO_FEATURESET_TEST_SUPPORT_HPP
#define QMEVO_FEATURESET_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "qmevo/synth_featureSet.h"
#include "qplatform/qfeat.h"
#include "qplatform/qxform.h"

namespace qmevo::test {

inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

struct Point {
    double x;
    double y;
    float weight = 1.0f;
};

// Owns a constructed feature set for the length of a test.
class OwnedSet {
public:
    OwnedSet() { EXPECT_GE(qmevo_synth_featureSet_construct(&set_), 0); }
    // Raw storage for the code under test to construct; adopt() it once it has.
    struct Raw {};
    explicit OwnedSet(Raw) : live_(false) {}
    explicit OwnedSet(const std::vector<Point>& points) : OwnedSet() { fill(points); }
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
    ~OwnedSet() {
        if (live_) {
            EXPECT_GE(qmevo_synth_featureSet_destruct(&set_), 0);
        }
    }

    void fill(const std::vector<Point>& points) {
        ASSERT_GE(qmevo_synth_featureSet_resize(&set_, static_cast<int32_t>(points.size())), 0);
        for (size_t i = 0; i < points.size(); ++i) {
            set_.features[i] = qmevo_synth_feature{points[i].x, points[i].y, 0.0f, points[i].weight, 1.0f, 0};
        }
    }

    // The record has been destructed (or never became constructed) by the code under test.
    void release() { live_ = false; }
    void adopt() { live_ = true; }

    qmevo_synth_featureSet* get() { return &set_; }
    qmevo_synth_featureSet* operator->() { return &set_; }

private:
    qmevo_synth_featureSet set_{};
    bool live_ = true;
};

// Puts a fresh transform behind the set's handle.
inline void setTransform(qmevo_synth_featureSet* set, double scale, double rotation, double tx, double ty) {
    qxform_affine xf;
    ASSERT_EQ(qxform_affine_initScaleRotateTranslate(&xf, scale, rotation, tx, ty), 0);
    ASSERT_EQ(qxform_affine_share(&xf, &set->clientFromImageXform), 0);
}

// The elements of a platform vector, read through its public services.
template <typename T>
struct Elements {
    T* data;
    int64_t size;
    template <typename Index>
    T& operator[](Index i) const {
        return data[i];
    }
    T* begin() const { return data; }
    T* end() const { return data + size; }
};

inline Elements<qfeat_featurelet> elements(qstd_vector_qfeat_featurelet& v) {
    qfeat_featurelet* begin = nullptr;
    EXPECT_GE(qstd_vector_qfeat_featurelet_getBegin(&v, &begin), 0);
    return {begin, qstd_vector_qfeat_featurelet_getSize(&v)};
}
inline Elements<int32_t> elements(qstd_vectorb& v) {
    int32_t* begin = nullptr;
    EXPECT_GE(qstd_vectorb_getBegin(&v, &begin), 0);
    return {begin, qstd_vectorb_getSize(&v)};
}
inline Elements<int32_t> elements(qstd_vector32s& v) {
    int32_t* begin = nullptr;
    EXPECT_GE(qstd_vector32s_getBegin(&v, &begin), 0);
    return {begin, qstd_vector32s_getSize(&v)};
}

}  // namespace qmevo::test

#endif
