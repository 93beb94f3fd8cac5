// The platform's implementations, in C++ linkage. The exported C functions
// are thin shims over these (qplatform_exports.cpp); a test build puts a
// recording, fault-injecting shim in their place over the same core.
// Core code calls other services through this namespace, never through the
// exported names, so one exported call is one recorded call.
#ifndef QPLATFORM_CORE_HPP
#define QPLATFORM_CORE_HPP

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

// The transform behind a handle: null with status 0 when the handle refers to
// nothing, qsys_errBadArgument when it refers to something else.
int32_t lookupAffine(const qstd_ptrhConst* handle, const qxform_affine** xform);

}  // namespace qplat::core

#endif
