// The affine client-from-image transform and its sharing behind a handle.
#include <cmath>
#include <cstdint>
#include <new>

#include "qmevo_trig.hpp"
#include "qplatform_core.hpp"
#include "qxform_internal.hpp"

namespace qplatform::core {
namespace {

// Builds affine transforms, maps points through them and shares them as immutable objects behind
// handles. qxform_affine_share validates a transform, copies it into a block from the platform
// allocator and works out its kind and rotation once. The object carries destroyAffine as its
// destroy function, which the handle code calls when the last reference goes.
// qxform_affine_fromHandle reads the stored coefficients back.
bool finite(double v) {
    return std::isfinite(v);
}

void destroyAffine(const qstd_sharedObject* object) {
    auto* shared = const_cast<SharedAffine*>(reinterpret_cast<const SharedAffine*>(object));
    shared->header.mark = 0;  // a stale address is then refused, not taken for a live object
    shared->~SharedAffine();
    // The block came from systemRealloc and was filled by placement new, so it needs the explicit
    // destructor call and this matching free, not delete.
    systemFree(shared);
}

}  // namespace

int32_t qxform_affine_initIdentity(qxform_affine* xform) {
    if (xform == nullptr) return qsys_errBadArgument;
    *xform = qxform_affine{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    return 0;
}

int32_t qxform_affine_initScaleRotateTranslate(qxform_affine* xform, double scale, double rotation, double tx,
                                               double ty) {
    if (xform == nullptr) return qsys_errBadArgument;
    if (!finite(scale) || !finite(rotation) || !finite(tx) || !finite(ty) || scale == 0.0) {
        return qsys_errBadArgument;
    }
    double sr;
    double cr;
    qmevo::trig::sincos(rotation, &sr, &cr);
    const double c = cr * scale;
    // Scale 2, rotation 0 and translation (5, 7) take the point (1, 1) to (7, 9).
    const double s = sr * scale;
    *xform = qxform_affine{c, -s, tx, s, c, ty};
    return 0;
}

int32_t qxform_affine_mapPoint(const qxform_affine* xform, const qmath_vect* in, qmath_vect* out) {
    if (xform == nullptr || in == nullptr || out == nullptr) return qsys_errBadArgument;
    // Both output coordinates need the original x and y, so the copy is what allows mapping a
    // point in place.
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
    // NaN compares unequal to 0 and so passes the first test; the finite test catches it, along
    // with overflow.
    if (!(det != 0.0) || !finite(det)) return qsys_errBadArgument;
    void* block = systemRealloc(nullptr, sizeof(SharedAffine));
    if (block == nullptr) return qsys_errOutOfMemory;
    auto* made = new (block) SharedAffine{};
    made->header.mark = kSharedMark;
    // This first count belongs to the handle set below, so no retain follows. Relaxed order is
    // enough because no other thread can see the object yet.
    made->header.refs.store(1, std::memory_order_relaxed);
    made->header.kind = kSharedKindAffine;
    made->header.destroy = &destroyAffine;
    made->map.m = m;
    // Exact comparison works because qxform_affine_initScaleRotateTranslate stores the same c
    // twice and s with both signs. A diagonal of 2 and 2 with zeros elsewhere is a rotation by 0,
    // while 2 and 3 is General.
    const bool rotates = m.a == m.d && m.b == -m.c;
    made->map.kind = rotates ? MapKind::Rotation : MapKind::General;
    made->map.rotation = rotates ? qmevo::trig::atan2(m.c, m.a) : 0.0;
    made->map.ac[0] = m.a;
    made->map.ac[1] = m.c;
    made->map.bd[0] = m.b;
    made->map.bd[1] = m.d;
    made->map.txy[0] = m.tx;
    made->map.txy[1] = m.ty;
    // Dropping the former reference is the handle service's work.
    (void)core::qstd_ptrhConst_assignShared(handle, nullptr);
    handle->object = &made->header;
    return 0;
}

int32_t qxform_affine_fromHandle(const qstd_ptrhConst* handle, qxform_affine* out) {
    if (handle == nullptr || out == nullptr) return qsys_errBadArgument;
    const AffineMap* map = nullptr;
    // On a negative status out is left unwritten.
    if (const int32_t status = lookupAffine(handle, &map); status < 0) return status;
    if (map == nullptr) {
        (void)core::qxform_affine_initIdentity(out);
        return 1;
    }
    *out = map->m;
    return 0;
}

}  // namespace qplatform::core
