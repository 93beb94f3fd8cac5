// System services: memory blocks, block copy, the cleanup stack and shared
// handles to immutable, reference-counted objects.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "qplatform_core.hpp"

namespace qplatform::core {
namespace {

// Whether `object` is null or a live shared object. Only its first eight
// bytes are read, through memcpy: a caller may pass any address.
bool isSharedOrNull(const void* object) {
    if (object == nullptr) return true;
    uint64_t mark = 0;
    std::memcpy(&mark, object, sizeof mark);
    return mark == kSharedMark;
}

const qstd_sharedObject* retain(const void* object) {
    const auto* shared = static_cast<const qstd_sharedObject*>(object);
    if (shared != nullptr) shared->refs.fetch_add(1, std::memory_order_relaxed);
    return shared;
}

void release(const qstd_sharedObject* shared) {
    if (shared == nullptr) return;
    if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        shared->destroy(shared);
    }
}

}  // namespace

int32_t qsys_memory_realloc_internal(uint64_t size, void** block) {
    if (block == nullptr) return qsys_errBadArgument;
    if (size == 0) {
        systemFree(*block);
        *block = nullptr;
        return 0;
    }
    // Sizes past PTRDIFF_MAX cannot be one object; refuse them rather than
    // let a narrower size_t or the allocator truncate the request.
    if (size > static_cast<uint64_t>(PTRDIFF_MAX)) return qsys_errOutOfMemory;
    void* grown = systemRealloc(*block, static_cast<std::size_t>(size));
    if (grown == nullptr) return qsys_errOutOfMemory;
    *block = grown;
    return 0;
}

int32_t qsys_memory_free_internal(void** block) {
    if (block == nullptr) return qsys_errBadArgument;
    systemFree(*block);
    *block = nullptr;
    return 0;
}

int32_t qsys_memory_copy(uint64_t size, const void* source, void* destination) {
    if (size == 0) return 0;
    if (source == nullptr || destination == nullptr) return qsys_errBadArgument;
    if (size > static_cast<uint64_t>(PTRDIFF_MAX)) return qsys_errBadArgument;
    std::memcpy(destination, source, static_cast<std::size_t>(size));
    return 0;
}

int32_t qsys_cleanupExecute_(qsys_cleanupEntry* entries, int32_t* count, int32_t* status, int32_t mask) {
    if (count == nullptr || status == nullptr) return qsys_errBadArgument;
    if (*count > 0 && entries == nullptr) return qsys_errBadArgument;
    if (*status < 0) {
        const auto bits = static_cast<uint32_t>(mask);
        // Last registered first: later entries may depend on earlier ones.
        for (int32_t i = *count; i-- > 0;) {
            const qsys_cleanupEntry& e = entries[i];
            const bool selected = e.level >= 0 && e.level < 32 && ((bits >> e.level) & 1U) != 0;
            if (selected && e.cleanupFn != nullptr) (void)e.cleanupFn(e.object);
        }
    }
    *count = 0;
    return 0;
}

int32_t qstd_ptrhConst_construct(qstd_ptrhConst* handle, const void* object) {
    if (handle == nullptr) return qsys_errBadArgument;
    if (!isSharedOrNull(object)) {
        handle->object = nullptr;  // constructed all the same, referring to nothing
        return qsys_errBadArgument;
    }
    handle->object = retain(object);
    return 0;
}

int32_t qstd_ptrhConst_assign(qstd_ptrhConst* destination, const qstd_ptrhConst* source) {
    if (destination == nullptr || source == nullptr) return qsys_errBadArgument;
    // Take the new reference before dropping the old one: safe for self-assignment.
    const qstd_sharedObject* taken = retain(source->object);
    release(destination->object);
    destination->object = taken;
    return 0;
}

int32_t qstd_ptrhConst_assignShared(qstd_ptrhConst* handle, const void* object) {
    if (handle == nullptr || !isSharedOrNull(object)) return qsys_errBadArgument;
    const qstd_sharedObject* taken = retain(object);
    release(handle->object);
    handle->object = taken;
    return 0;
}

int32_t qstd_ptrhConst_destruct(qstd_ptrhConst* handle) {
    if (handle == nullptr) return qsys_errBadArgument;
    release(handle->object);
    handle->object = nullptr;
    return 0;
}

const void* qstd_ptrhConst_get(const qstd_ptrhConst* handle) {
    return handle == nullptr ? nullptr : handle->object;
}

int64_t qstd_ptrhConst_useCount(const qstd_ptrhConst* handle) {
    if (handle == nullptr || handle->object == nullptr) return 0;
    return handle->object->refs.load(std::memory_order_relaxed);
}

}  // namespace qplatform::core
