// Featurelets, growable vectors and the featurelet chain set.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qplatform_core.hpp"
#include "qxform_internal.hpp"

namespace qplatform::core {
namespace {

// One growable array of trivially copyable elements behind the three vector
// records, which differ only in their element type.
template <typename Vector, typename T>
int32_t vectorResize(Vector* vector, int64_t count) {
    if (vector == nullptr || count < 0) return qsys_errBadArgument;
    if (count > vector->capacity_) {
        if (static_cast<uint64_t>(count) > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(T)) {
            return qsys_errOutOfMemory;
        }
        // Grow geometrically so repeated conversions into one set settle quickly.
        int64_t capacity = vector->capacity_ > 0 ? vector->capacity_ : 0;
        capacity = capacity > (INT64_MAX / 2) ? count : capacity * 2;
        if (capacity < count) capacity = count;
        if (static_cast<uint64_t>(capacity) > static_cast<uint64_t>(PTRDIFF_MAX) / sizeof(T)) capacity = count;
        void* grown = systemRealloc(vector->data_, static_cast<std::size_t>(capacity) * sizeof(T));
        if (grown == nullptr) return qsys_errOutOfMemory;
        vector->data_ = static_cast<T*>(grown);
        vector->capacity_ = capacity;
    }
    if (count > vector->size_) {
        std::memset(static_cast<void*>(vector->data_ + vector->size_), 0,
                    static_cast<std::size_t>(count - vector->size_) * sizeof(T));
    }
    vector->size_ = count;
    return 0;
}

template <typename Vector>
int32_t vectorConstruct(Vector* vector) {
    if (vector == nullptr) return qsys_errBadArgument;
    vector->data_ = nullptr;
    vector->size_ = 0;
    vector->capacity_ = 0;
    return 0;
}

template <typename Vector>
int32_t vectorDestruct(Vector* vector) {
    if (vector == nullptr) return qsys_errBadArgument;
    systemFree(vector->data_);
    return vectorConstruct(vector);
}

template <typename Vector, typename T>
int32_t vectorGetBegin(Vector* vector, T** begin) {
    if (vector == nullptr || begin == nullptr) return qsys_errBadArgument;
    *begin = vector->data_;
    return 0;
}

template <typename Vector>
int64_t vectorGetSize(const Vector* vector) {
    return vector == nullptr ? 0 : vector->size_;
}

}  // namespace

int32_t qfeat_featurelet_init(qfeat_featurelet* featurelet) {
    if (featurelet == nullptr) return qsys_errBadArgument;
    *featurelet = qfeat_featurelet{};
    return 0;
}

int32_t qfeat_featurelet_setAngle(qfeat_featurelet* featurelet, double angle) {
    if (featurelet == nullptr) return qsys_errBadArgument;
    featurelet->angle = angle;
    return 0;
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.28318530717958647692;

// Beyond this many radians, a + rotation and the wrap by the rounded 2*pi
// lose the direction in proportion to |a|.
constexpr double kFastAngleLimit = 64.0;

// What the common path of the map never needs is kept out of line, so that
// the map saves no registers and spills nothing for it.
#if defined(__GNUC__) || defined(__clang__)
#define QPLATFORM_OUT_OF_LINE __attribute__((noinline))
#define QPLATFORM_RARE __attribute__((noinline, cold))
#else
#define QPLATFORM_OUT_OF_LINE
#define QPLATFORM_RARE
#endif

QPLATFORM_RARE double wrapFar(double v) {
    return std::remainder(v, kTwoPi);
}

// v, an angle within a few turns, wrapped into [-pi, pi]: one turn off by a
// subtraction, several by the remainder.
inline double wrap(double v) {
    v = v > kPi ? v - kTwoPi : (v < -kPi ? v + kTwoPi : v);
    return v > kPi || v < -kPi ? wrapFar(v) : v;
}

// Far outside a few turns, the angle of (cos a, sin a) first: sine and cosine
// reduce any finite argument accurately. Infinities and NaN give NaN.
QPLATFORM_RARE double rotateFar(double a, double rotation) {
    return wrap(std::atan2(std::sin(a), std::cos(a)) + rotation);
}

// A rotation with a uniform scale turns every direction by the same angle: no
// trigonometry per featurelet.
inline double rotate(double a, double rotation) {
    return std::fabs(a) <= kFastAngleLimit ? wrap(a + rotation) : rotateFar(a, rotation);
}

// Any other linear part: the angle of the mapped direction (cos a, sin a).
QPLATFORM_OUT_OF_LINE double mapDirection(const qxform_affine& m, double a) {
    const double ca = std::cos(a);
    const double sa = std::sin(a);
    return std::atan2(m.c * ca + m.d * sa, m.a * ca + m.b * sa);
}

}  // namespace

int32_t qfeat_featurelet_map(const qfeat_featurelet* source, const qstd_ptrhConst* xform,
                             qfeat_featurelet* destination) {
    if (source == nullptr || xform == nullptr || destination == nullptr) return qsys_errBadArgument;
    const AffineMap* t = nullptr;
    if (const int32_t status = lookupAffine(xform, &t); status < 0) return status;
    if (t == nullptr) {
        *destination = *source;
        return 0;
    }
    // Read everything first: source and destination may be the same featurelet.
    const qfeat_featurelet in = *source;
    const qxform_affine& m = t->m;
    destination->x = m.a * in.x + m.b * in.y + m.tx;
    destination->y = m.c * in.x + m.d * in.y + m.ty;
    destination->angle = t->kind == MapKind::Rotation ? rotate(in.angle, t->rotation) : mapDirection(m, in.angle);
    destination->magnitude = in.magnitude;
    destination->weight = in.weight;
    destination->flags = in.flags;
    destination->reserved_ = in.reserved_;
    return 0;
}

int32_t qstd_vector_qfeat_featurelet_construct(qstd_vector_qfeat_featurelet* vector) {
    return vectorConstruct(vector);
}
int32_t qstd_vector_qfeat_featurelet_destruct(qstd_vector_qfeat_featurelet* vector) {
    return vectorDestruct(vector);
}
int32_t qstd_vector_qfeat_featurelet_resize(qstd_vector_qfeat_featurelet* vector, int64_t count) {
    return vectorResize<qstd_vector_qfeat_featurelet, qfeat_featurelet>(vector, count);
}
int32_t qstd_vector_qfeat_featurelet_getBegin(qstd_vector_qfeat_featurelet* vector, qfeat_featurelet** begin) {
    return vectorGetBegin(vector, begin);
}
int64_t qstd_vector_qfeat_featurelet_getSize(const qstd_vector_qfeat_featurelet* vector) {
    return vectorGetSize(vector);
}

int32_t qstd_vectorb_construct(qstd_vectorb* vector) {
    return vectorConstruct(vector);
}
int32_t qstd_vectorb_destruct(qstd_vectorb* vector) {
    return vectorDestruct(vector);
}
int32_t qstd_vectorb_resize(qstd_vectorb* vector, int64_t count) {
    return vectorResize<qstd_vectorb, int32_t>(vector, count);
}
int32_t qstd_vectorb_getBegin(qstd_vectorb* vector, int32_t** begin) {
    return vectorGetBegin(vector, begin);
}
int64_t qstd_vectorb_getSize(const qstd_vectorb* vector) {
    return vectorGetSize(vector);
}

int32_t qstd_vector32s_construct(qstd_vector32s* vector) {
    return vectorConstruct(vector);
}
int32_t qstd_vector32s_destruct(qstd_vector32s* vector) {
    return vectorDestruct(vector);
}
int32_t qstd_vector32s_resize(qstd_vector32s* vector, int64_t count) {
    return vectorResize<qstd_vector32s, int32_t>(vector, count);
}
int32_t qstd_vector32s_getBegin(qstd_vector32s* vector, int32_t** begin) {
    return vectorGetBegin(vector, begin);
}
int64_t qstd_vector32s_getSize(const qstd_vector32s* vector) {
    return vectorGetSize(vector);
}

int32_t qfeat_featureletChainSet_construct(qfeat_featureletChainSet* set) {
    if (set == nullptr) return qsys_errBadArgument;
    set->numChains = 0;
    (void)vectorConstruct(&set->featurelets);
    (void)vectorConstruct(&set->chainClosed);
    (void)vectorConstruct(&set->chainStart);
    (void)vectorConstruct(&set->chainLength);
    return core::qstd_ptrhConst_construct(&set->clientFromImageXform_, nullptr);
}

int32_t qfeat_featureletChainSet_destruct(qfeat_featureletChainSet* set) {
    if (set == nullptr) return qsys_errBadArgument;
    set->numChains = 0;
    (void)vectorDestruct(&set->featurelets);
    (void)vectorDestruct(&set->chainClosed);
    (void)vectorDestruct(&set->chainStart);
    (void)vectorDestruct(&set->chainLength);
    return core::qstd_ptrhConst_destruct(&set->clientFromImageXform_);
}

int32_t qfeat_featureletChainSet_clear(qfeat_featureletChainSet* set) {
    if (set == nullptr) return qsys_errBadArgument;
    set->numChains = 0;
    // Shrinking never fails; capacity stays for the next fill.
    (void)core::qstd_vector_qfeat_featurelet_resize(&set->featurelets, 0);
    (void)core::qstd_vectorb_resize(&set->chainClosed, 0);
    (void)core::qstd_vector32s_resize(&set->chainStart, 0);
    (void)core::qstd_vector32s_resize(&set->chainLength, 0);
    return core::qstd_ptrhConst_assignShared(&set->clientFromImageXform_, nullptr);
}

int32_t qfeat_featureletChainSet_setClientFromImageXform(qfeat_featureletChainSet* set, const qstd_ptrhConst* xform) {
    if (set == nullptr || xform == nullptr) return qsys_errBadArgument;
    return core::qstd_ptrhConst_assign(&set->clientFromImageXform_, xform);
}

const qstd_ptrhConst* qfeat_featureletChainSet_getClientFromImageXform(const qfeat_featureletChainSet* set) {
    return set == nullptr ? nullptr : &set->clientFromImageXform_;
}

}  // namespace qplatform::core
