// The platform's implementations, in C++ linkage. The exported C functions
// are thin shims over these (qplatform_exports.cpp); a test build puts a
// recording, fault-injecting shim in their place over the same core.
// Core code calls other services through this namespace, never through the
// exported names, so one exported call is one recorded call.
#ifndef QPLATFORM_CORE_HPP
#define QPLATFORM_CORE_HPP

#include <atomic>
#include <cstddef>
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

// Where the platform's own blocks come from: every block the services hand
// out or keep. The production library takes them from the C allocator
// (qplatform_allocator.cpp); the fault-injecting test build links its own,
// which can be made to fail. `size` is never 0.
void* systemRealloc(void* block, std::size_t size);
// A new block of `size` zero bytes.
void* systemAllocZeroed(std::size_t size);
void systemFree(void* block);

}  // namespace qplatform::core

// Every shared object starts with this header; a handle points at it. The
// object says how it is destroyed, so handles need not know its kind.
struct qstd_sharedObject {
    // kSharedMark while the object lives: what tells a shared object from
    // anything else a caller may pass as an object address.
    uint64_t mark;
    mutable std::atomic<int64_t> refs;
    int32_t kind;
    void (*destroy)(const qstd_sharedObject* object);
};

namespace qplatform::core {

// A signalling-NaN bit pattern: no finite coefficient of a transform, which is
// what a caller most plausibly passes by mistake, has it.
inline constexpr uint64_t kSharedMark = 0x7FF4'51A8'ED0B'1EC7;

}  // namespace qplatform::core

#endif
