// The shared transform behind a handle, as the transform and featurelet
// services see it.
#ifndef QPLATFORM_QXFORM_INTERNAL_HPP
#define QPLATFORM_QXFORM_INTERNAL_HPP

#include <cstdint>

#include "qplatform_core.hpp"

namespace qplatform::core {

// How a transform maps a direction. The identity and translations are
// rotations by 0: positions always go through the full affine formula.
enum class MapKind : int32_t {
    Rotation,  // a == d, b == -c: a rotation with a uniform scale
    General,
};

// A transform with what mapping a featurelet needs, worked out once when the
// transform is shared, so the map branches once on its kind.
struct AffineMap {
    qxform_affine m;
    MapKind kind;
    double rotation;  // atan2(c, a) for a rotation, else 0
    // The coefficients again, paired by what multiplies x, y and 1, so that
    // x' and y' are computed side by side without shuffles.
    double ac[2], bd[2], txy[2];
};

inline constexpr int32_t kSharedKindAffine = 1;

struct SharedAffine {
    qstd_sharedObject header;
    AffineMap map;
};

// The transform behind a handle: null with status 0 when the handle refers to
// nothing, qsys_errBadArgument when it refers to something else.
inline int32_t lookupAffine(const qstd_ptrhConst* handle, const AffineMap** xform) {
    *xform = nullptr;
    const qstd_sharedObject* shared = handle->object;
    if (shared == nullptr) return 0;
    if (shared->kind != kSharedKindAffine) return qsys_errBadArgument;
    *xform = &reinterpret_cast<const SharedAffine*>(shared)->map;
    return 0;
}

}  // namespace qplatform::core

#endif
