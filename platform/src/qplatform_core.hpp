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

namespace qplatform::core {

#define QPLATFORM_STATUS(name, params, args, detail) int32_t name params;
#define QPLATFORM_VALUE(type, name, params, args) type name params;
#include "qplatform_services.def"
#undef QPLATFORM_STATUS
#undef QPLATFORM_VALUE

}  // namespace qplatform::core

// Every shared object starts with this header; a handle points at it. The
// object says how it is destroyed, so handles need not know its kind.
struct qstd_sharedObject {
    mutable std::atomic<int64_t> refs;
    int32_t kind;
    void (*destroy)(const qstd_sharedObject* object);
};

#endif
