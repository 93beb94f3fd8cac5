/**
 * @file qsys.h
 * @brief System services of the toolkit support library: status codes,
 *        resizable memory blocks, block copy, the cleanup stack and the
 *        shared handle to immutable objects.
 *
 * Every status-returning function returns a signed 32-bit status: negative
 * is a failure, zero or positive a success. On failure a function changes
 * nothing unless its documentation says otherwise.
 */
#ifndef QPLATFORM_QSYS_H
#define QPLATFORM_QSYS_H

#include <stddef.h>
#include <stdint.h>

#include "qplatform_export.h"

QPLATFORM_EXTERN_C_BEGIN

/** @name Platform status codes
 *  Negative when read as signed 32-bit integers. The hexadecimal value is
 *  the code's bit pattern.
 *  Plain int32_t constants, without casts, so that C++ built with
 *  -Wold-style-cast takes them too.
 *  @{ */
/** 0x80000101: a block of the requested size cannot be obtained. */
#define qsys_errOutOfMemory (-INT32_C(0x7FFFFEFF))
/** 0x80000102: an argument is invalid (a null address where one is
 *  required, a negative count, a value outside the operation's domain). */
#define qsys_errBadArgument (-INT32_C(0x7FFFFEFE))
/** @} */

/* ------------------------------------------------------------------------ */
/** @name Memory blocks
 *  @{ */

/**
 * @brief Resizes the block that @p *block addresses to @p size bytes.
 *
 * A null @p *block obtains a new block. A @p size of 0 releases the block
 * and leaves @p *block null. Contents are kept up to the smaller of the old
 * and the new size; new bytes are not initialised.
 *
 * @param size  new size in bytes.
 * @param block address of the block pointer; required.
 * @return 0 on success; qsys_errOutOfMemory when the block cannot be
 *         obtained (a size beyond what the address space can hold included),
 *         qsys_errBadArgument when @p block is null. On failure @p *block
 *         and its block stay as they were.
 */
QPLATFORM_API int32_t qsys_memory_realloc_internal(uint64_t size, void** block);

/**
 * @brief Releases the block that @p *block addresses and sets @p *block to null.
 * @param block address of the block pointer; required. A null @p *block is
 *        accepted and stays null.
 * @return 0 on success; qsys_errBadArgument when @p block is null.
 */
QPLATFORM_API int32_t qsys_memory_free_internal(void** block);

/**
 * @brief Copies @p size bytes from @p source to @p destination.
 *
 * The two ranges must not overlap. A size of 0 copies nothing and succeeds
 * whatever the addresses, null included.
 * @return 0 on success; qsys_errBadArgument when @p size is not 0 and an
 *         address is null (nothing is copied).
 */
QPLATFORM_API int32_t qsys_memory_copy(uint64_t size, const void* source, void* destination);
/** @} */

/* ------------------------------------------------------------------------ */
/** @name Cleanup stack
 *  A caller keeps an array of entries and a count; on failure
 *  qsys_cleanupExecute_() undoes what the entries registered.
 *  @{ */

/** A cleanup function: takes the registered object, returns a status. */
typedef int32_t (*qsys_cleanupFn)(void* object);

/** One registered cleanup. */
typedef struct qsys_cleanupEntry {
    int32_t level;            /**< 0 to 31; the entry runs when bit @c level of the mask is set. */
    int32_t kind;             /**< caller's tag for the kind of object; not interpreted. */
    void* object;             /**< passed to @c cleanupFn. */
    qsys_cleanupFn cleanupFn; /**< called on failure; its status is not used. */
} qsys_cleanupEntry;

/**
 * @brief Runs the registered cleanups when @p *status is negative.
 *
 * When @p *status is negative, calls the @c cleanupFn of each of the first
 * @p *count entries whose level bit is set in @p mask, last registered first,
 * on the calling thread. When @p *status is not negative, calls none. In both
 * cases @p *count is set to 0 and @p *status keeps its value.
 *
 * @param entries first entry; may be null when @p *count is 0.
 * @param count   address of the entry count; required.
 * @param status  address of the status variable; required.
 * @param mask    a bit per level; -1 selects every level.
 * @return 0; qsys_errBadArgument when @p count or @p status is null, or
 *         @p *count is positive and @p entries is null.
 */
QPLATFORM_API int32_t qsys_cleanupExecute_(qsys_cleanupEntry* entries, int32_t* count, int32_t* status, int32_t mask);
/** @} */

/* ------------------------------------------------------------------------ */
/** @name Shared handle to an immutable object
 *
 * A handle is one pointer wide. It refers to nothing or holds one reference
 * on an immutable object made by the platform (for instance a transform,
 * see qxform.h). The reference count is atomic: handles on different threads
 * may share one object. Releasing the last reference frees the object.
 *
 * An "object address" below is null or the value that qstd_ptrhConst_get()
 * gave for a live handle.
 * @{ */

/** Opaque shared object. */
typedef struct qstd_sharedObject qstd_sharedObject;

/** Shared handle; write it only through the functions below. */
typedef struct qstd_ptrhConst {
    const qstd_sharedObject* object; /**< null when the handle refers to nothing. */
} qstd_ptrhConst;

/**
 * @brief Constructs a handle on raw storage.
 * @param handle required; its former contents are ignored.
 * @param object null, or an object to share (a reference is taken).
 * @return 0; qsys_errBadArgument when @p handle is null, or when @p object
 *         is not a live shared object (a raw qxform_affine, say): the handle
 *         is then constructed referring to nothing, and @p object is only read.
 */
QPLATFORM_API int32_t qstd_ptrhConst_construct(qstd_ptrhConst* handle, const void* object);

/**
 * @brief Makes @p destination share the object of @p source.
 *
 * The destination drops its former reference and takes one of its own on
 * the source's object, or refers to nothing when the source does. Assigning
 * a handle to itself changes nothing.
 * @return 0; qsys_errBadArgument when an address is null (nothing changes).
 */
QPLATFORM_API int32_t qstd_ptrhConst_assign(qstd_ptrhConst* destination, const qstd_ptrhConst* source);

/**
 * @brief Makes @p handle refer to @p object (null for nothing).
 *
 * The handle drops its former reference and takes one on @p object.
 * The handle stays constructed.
 * @return 0; qsys_errBadArgument when @p handle is null or @p object is not
 *         null and not a live shared object (nothing changes; @p object is
 *         only read).
 */
QPLATFORM_API int32_t qstd_ptrhConst_assignShared(qstd_ptrhConst* handle, const void* object);

/**
 * @brief Ends the life of a handle, dropping its reference.
 * @return 0; qsys_errBadArgument when @p handle is null.
 */
QPLATFORM_API int32_t qstd_ptrhConst_destruct(qstd_ptrhConst* handle);

/** @brief The object the handle refers to, or null. */
QPLATFORM_API const void* qstd_ptrhConst_get(const qstd_ptrhConst* handle);

/** @brief The number of references on the handle's object; 0 when the
 *  handle refers to nothing. Meant for diagnostics: on a shared object it
 *  may change at any moment. */
QPLATFORM_API int64_t qstd_ptrhConst_useCount(const qstd_ptrhConst* handle);
/** @} */

QPLATFORM_EXTERN_C_END

#endif
