// The platform's implementations, in C++ linkage. The exported C functions
// are thin shims over these (qplatform_exports.cpp); a test build puts a
// recording, fault-injecting shim in their place over the same core.
// Core code calls other services through this namespace, never through the
// exported names, so one exported call is one recorded call.
#ifndef QPLATFORM_CORE_HPP
#define QPLATFORM_CORE_HPP

#include <atomic>
#include <cstdint>

#include "qplatform/qfeat.h"
#include "qplatform/qgeom.h"
#include "qplatform/qsys.h"
#include "qplatform/qxform.h"

namespace qplat::core {

#define QPLAT_STATUS(name, params, args, detail) int32_t name params;
#define QPLAT_VALUE(type, name, params, args) type name params;
#include "qplatform_services.def"
#undef QPLAT_STATUS
#undef QPLAT_VALUE

// A shared transform with what mapping a direction needs, worked out once
// when the transform is shared.
struct AffineMap {
    qxform_affine m;
    bool rotatesOnly;  // a == d, b == -c: a rotation with a uniform scale
    double rotation;   // its angle, atan2(c, a), when rotatesOnly
};

}  // namespace qplat::core

// Every shared object starts with this header; the handle points at it.
struct qstd_sharedObject {
    mutable std::atomic<int64_t> refs;
    int32_t kind;
};

namespace qplat::core {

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

}  // namespace qplat::core

#endif
