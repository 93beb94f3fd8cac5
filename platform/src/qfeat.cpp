// Featurelets, growable vectors and the featurelet chain set.
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qmevo_trig.hpp"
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
        const std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(T);
        if (vector->size_ == 0) {
            // Nothing to keep: a zeroed block, which for a large one costs no
            // pass over memory that comes zeroed from the system anyway.
            void* fresh = systemAllocZeroed(bytes);
            if (fresh == nullptr) return qsys_errOutOfMemory;
            systemFree(vector->data_);
            vector->data_ = static_cast<T*>(fresh);
            vector->capacity_ = capacity;
            vector->size_ = count;
            return 0;
        }
        void* grown = systemRealloc(vector->data_, bytes);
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

using qmevo::trig::kPi;
using qmevo::trig::kTwoPi;

// Beyond this many radians, a + rotation and the wrap by the rounded 2*pi
// lose the direction in proportion to |a|.
constexpr double kFastAngleLimit = 64.0;

// The map's rare paths are out of line and reached by tail calls, so that the
// common path saves no registers and spills nothing for them.
#if defined(__GNUC__) || defined(__clang__)
#define QPLATFORM_NOINLINE __attribute__((noinline))
#define QPLATFORM_RARE __attribute__((noinline, cold))
#else
#define QPLATFORM_NOINLINE
#define QPLATFORM_RARE
#endif

// The caller has usually just written the source's members one by one, so
// each is read on its own at its own width: a wider load spanning two of
// those stores, or a narrower store under a wider load, cannot be served
// from the store buffer and stalls the processor. Volatile keeps the
// compiler from merging the loads.
template <typename T>
inline T loadMember(const T& member) {
    return *static_cast<const volatile T*>(&member);
}

// The copied members are stored one by one too, at their own widths, so that
// the compiler does not gather them through vector registers.
template <typename T>
inline void storeMember(T& member, T value) {
    *static_cast<volatile T*>(&member) = value;
}

// Every member but the angle. Each member is read before the destination is
// written: the two may be the same featurelet.
inline void writeAllButAngle(const qfeat_featurelet* source, const AffineMap& t, qfeat_featurelet* destination) {
    const double x = loadMember(source->x);
    const double y = loadMember(source->y);
    const double magnitude = loadMember(source->magnitude);
    const double weight = loadMember(source->weight);
    const uint32_t flags = loadMember(source->flags);
    const uint32_t reserved = loadMember(source->reserved_);
    // x' = a*x + b*y + tx and y' = c*x + d*y + ty, side by side.
    destination->x = t.ac[0] * x + t.bd[0] * y + t.txy[0];
    destination->y = t.ac[1] * x + t.bd[1] * y + t.txy[1];
    storeMember(destination->magnitude, magnitude);
    storeMember(destination->weight, weight);
    storeMember(destination->flags, flags);
    storeMember(destination->reserved_, reserved);
}

// A rotation by r of an angle a outside [-pi, pi]. Beyond a few turns, the
// angle of (cos a, sin a) first: sine and cosine reduce any finite argument
// accurately, where a + r and the rounded 2*pi would lose the direction.
// Infinities and NaN give NaN. A sum several turns out is wrapped by the
// remainder.
QPLATFORM_RARE int32_t finishFarRotation(double a, double r, qfeat_featurelet* destination) {
    if (!(std::fabs(a) <= kFastAngleLimit)) {
        double s;
        double c;
        qmevo::trig::sincos(a, &s, &c);
        a = qmevo::trig::atan2(s, c);
    }
    double v = a + r;
    v = v > kPi ? v - kTwoPi : (v < -kPi ? v + kTwoPi : v);
    destination->angle = v > kPi || v < -kPi ? std::remainder(v, kTwoPi) : v;
    return 0;
}

// Any other linear part: the angle of the mapped direction (cos a, sin a).
QPLATFORM_NOINLINE int32_t finishDirection(const qxform_affine* m, double a, qfeat_featurelet* destination) {
    double sa;
    double ca;
    qmevo::trig::sincos(a, &sa, &ca);
    destination->angle = qmevo::trig::atan2(m->c * ca + m->d * sa, m->a * ca + m->b * sa);
    return 0;
}

// v - 2*pi above pi, v + 2*pi below -pi, else v itself, for a finite v. Without
// branches: a sum past pi is about as likely as the rotation is large, too
// often for a predictor and too rare to learn.
inline double wrapOnce(double v) {
#if defined(__SSE2__)
    // v - 0 keeps every v, -0 included, and v - (-2*pi) is v + 2*pi exactly.
    const __m128d x = _mm_set_sd(v);
    const __m128d above = _mm_and_pd(_mm_cmplt_sd(_mm_set_sd(kPi), x), _mm_set_sd(kTwoPi));
    const __m128d below = _mm_and_pd(_mm_cmplt_sd(x, _mm_set_sd(-kPi)), _mm_set_sd(-kTwoPi));
    return _mm_cvtsd_f64(_mm_sub_sd(x, _mm_or_pd(above, below)));
#else
    return v > kPi ? v - kTwoPi : (v < -kPi ? v + kTwoPi : v);
#endif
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
    const double angle = loadMember(source->angle);
    writeAllButAngle(source, *t, destination);
    if (t->kind != MapKind::Rotation) return finishDirection(&t->m, angle, destination);
    // A rotation with a uniform scale turns every direction by the same angle.
    // For an angle in [-pi, pi] the sum is within one turn of that range, and
    // one exact subtraction or addition of 2*pi (Sterbenz) brings it back.
    if (!(std::fabs(angle) <= kPi)) return finishFarRotation(angle, t->rotation, destination);
    destination->angle = wrapOnce(angle + t->rotation);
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
