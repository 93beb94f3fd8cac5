// The shared transform behind a handle, as the transform and featurelet
// services see it.
#ifndef QPLATFORM_QXFORM_INTERNAL_HPP
#define QPLATFORM_QXFORM_INTERNAL_HPP

#include <cstdint>

#include "qplatform_core.hpp"

namespace qplatform::core {

// A transform with what mapping a direction needs, worked out once when the
// transform is shared.
struct AffineMap {
    qxform_affine m;
    bool rotatesOnly;  // a == d, b == -c: a rotation with a uniform scale
    double rotation;   // its angle, atan2(c, a), when rotatesOnly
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
