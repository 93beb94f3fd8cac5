// Shared handles to immutable, reference-counted objects, and the affine
// transform that lives behind them.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>

#include "qplatform_core.hpp"

namespace qplat::core {
namespace {

// Counts references to shared objects through handles, and builds, applies and shares affine
// transforms. A non-null handle owns one count: retain adds it, release gives it back, and the
// last release deletes the object. qxform_affine_share copies a checked transform into a new
// object whose first count goes to the handle, and qxform_affine_fromHandle copies it out again. A
// handle must be constructed before it is assigned, shared into or destructed, since these release
// what it held.
const qstd_sharedObject* retain(const void* object) {
    const auto* shared = static_cast<const qstd_sharedObject*>(object);
    if (shared != nullptr) shared->refs.fetch_add(1, std::memory_order_relaxed);
    return shared;
}

void release(const qstd_sharedObject* shared) {
    if (shared == nullptr) return;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire and release ordering makes other threads' earlier use of the object happen
    // before its deletion.
    if (shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Only one kind exists today; the tag keeps a wrong cast from passing silently.
        if (shared->kind == kSharedKindAffine) {
            delete reinterpret_cast<const SharedAffine*>(shared);
        }
    }
}

bool finite(double v) {
    return std::isfinite(v);
}

}  // namespace

int32_t qstd_ptrhConst_construct(qstd_ptrhConst* handle, const void* object) {
    if (handle == nullptr) return qsys_errBadArgument;
    // The old value is overwritten, not released, so constructing over a handle that still owns a
    // reference would leak that reference.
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
    if (handle == nullptr) return qsys_errBadArgument;
    const qstd_sharedObject* taken = retain(object);
    release(handle->object);
    handle->object = taken;
    return 0;
}

int32_t qstd_ptrhConst_destruct(qstd_ptrhConst* handle) {
    if (handle == nullptr) return qsys_errBadArgument;
    release(handle->object);
    // Clearing the pointer makes a second destruct harmless, since release ignores null.
    handle->object = nullptr;
    return 0;
}

// The pointer is borrowed: no count is added, so it is valid only while some handle keeps the
// object alive.
const void* qstd_ptrhConst_get(const qstd_ptrhConst* handle) {
    return handle == nullptr ? nullptr : handle->object;
}

int64_t qstd_ptrhConst_useCount(const qstd_ptrhConst* handle) {
    if (handle == nullptr || handle->object == nullptr) return 0;
    // This is a snapshot; other threads may change the count before the caller looks at it.
    return handle->object->refs.load(std::memory_order_relaxed);
}

int32_t qxform_affine_initIdentity(qxform_affine* xform) {
    if (xform == nullptr) return qsys_errBadArgument;
    *xform = qxform_affine{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    return 0;
}

int32_t qxform_affine_initScaleRotateTranslate(qxform_affine* xform, double scale, double rotation, double tx,
                                               double ty) {
    if (xform == nullptr) return qsys_errBadArgument;
    // A zero scale would collapse the plane to a point. A negative scale is accepted and amounts
    // to an extra half turn.
    if (!finite(scale) || !finite(rotation) || !finite(tx) || !finite(ty) || scale == 0.0) {
        return qsys_errBadArgument;
    }
    const double c = std::cos(rotation) * scale;
    const double s = std::sin(rotation) * scale;
    *xform = qxform_affine{c, -s, tx, s, c, ty};
    return 0;
}

int32_t qxform_affine_mapPoint(const qxform_affine* xform, const qmath_vect* in, qmath_vect* out) {
    if (xform == nullptr || in == nullptr || out == nullptr) return qsys_errBadArgument;
    // The copy lets out be the same vector as in. A quarter turn takes (2, 3) to (-3, 2); without
    // the copy, y would be computed from the new x, -3.
    const qmath_vect p = *in;
    out->x = xform->a * p.x + xform->b * p.y + xform->tx;
    out->y = xform->c * p.x + xform->d * p.y + xform->ty;
    return 0;
}

int32_t qxform_affine_share(const qxform_affine* xform, qstd_ptrhConst* handle) {
    if (xform == nullptr || handle == nullptr) return qsys_errBadArgument;
    const qxform_affine& m = *xform;
    if (!finite(m.a) || !finite(m.b) || !finite(m.c) || !finite(m.d) || !finite(m.tx) || !finite(m.ty)) {
        return qsys_errBadArgument;
    }
    const double det = m.a * m.d - m.b * m.c;
    // Finite coefficients can still give an unusable determinant: a = d = 1e200 overflows to
    // infinity, and a = d = 1e-200 with b = c = 0 underflows to 0. Both are refused.
    if (!(det != 0.0) || !finite(det)) return qsys_errBadArgument;
    auto* made = new (std::nothrow) SharedAffine{};
    if (made == nullptr) return qsys_errOutOfMemory;
    made->header.refs.store(1, std::memory_order_relaxed);
    made->header.kind = kSharedKindAffine;
    made->map.m = m;
    made->map.rotatesOnly = m.a == m.d && m.b == -m.c;
    made->map.rotation = made->map.rotatesOnly ? std::atan2(m.c, m.a) : 0.0;
    // The old object goes only after the new one is complete, so a failure above leaves the handle
    // as it was, and xform may point into the old object.
    release(handle->object);
    handle->object = &made->header;
    return 0;
}

int32_t qxform_affine_fromHandle(const qstd_ptrhConst* handle, qxform_affine* out) {
    if (handle == nullptr || out == nullptr) return qsys_errBadArgument;
    const AffineMap* map = nullptr;
    if (const int32_t status = lookupAffine(handle, &map); status < 0) return status;
    if (map == nullptr) {
        (void)core::qxform_affine_initIdentity(out);
        // A positive status tells an empty handle, answered with the identity, from a stored
        // transform, which returns 0.
        return 1;
    }
    *out = map->m;
    return 0;
}

}  // namespace qplat::core
