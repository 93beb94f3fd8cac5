/**
 * @file qxform.h
 * @brief The 2-D affine client-from-image transform that feature sets and
 *        featurelet chain sets share through a qstd_ptrhConst handle.
 *
 * A transform maps an image point (x, y) to the client point
 * (a*x + b*y + tx, c*x + d*y + ty). Once put behind a handle it is immutable
 * and shared: copy the handle with qstd_ptrhConst_assign() to share it.
 */
#ifndef QPLATFORM_QXFORM_H
#define QPLATFORM_QXFORM_H

#include <stdint.h>

#include "qgeom.h"
#include "qplatform_export.h"
#include "qsys.h"

QPLATFORM_EXTERN_C_BEGIN

/** Affine transform coefficients; see the file comment for the mapping. */
typedef struct qxform_affine {
    double a;  /**< x' = a*x + b*y + tx */
    double b;  /**< see a */
    double tx; /**< see a */
    double c;  /**< y' = c*x + d*y + ty */
    double d;  /**< see c */
    double ty; /**< see c */
} qxform_affine;

/** @brief The identity transform.
 *  @return 0; qsys_errBadArgument when @p xform is null. */
QPLATFORM_API int32_t qxform_affine_initIdentity(qxform_affine* xform);

/**
 * @brief The transform that scales by @p scale, then rotates by @p rotation
 *        (radians, from x towards y), then translates by (tx, ty).
 * @return 0; qsys_errBadArgument when @p xform is null, a value is not
 *         finite or @p scale is 0 (xform untouched).
 */
QPLATFORM_API int32_t qxform_affine_initScaleRotateTranslate(qxform_affine* xform, double scale, double rotation,
                                                             double tx, double ty);

/** @brief out = the image point @p in mapped to client coordinates.
 *  @return 0; qsys_errBadArgument when an address is null. */
QPLATFORM_API int32_t qxform_affine_mapPoint(const qxform_affine* xform, const qmath_vect* in, qmath_vect* out);

/**
 * @brief Puts an immutable copy of @p xform behind @p handle.
 *
 * The handle (constructed) drops its former reference and holds the only
 * reference on the new object; share it further with qstd_ptrhConst_assign().
 * @return 0; qsys_errBadArgument when an address is null, a coefficient is
 *         not finite or the linear part is singular; qsys_errOutOfMemory.
 *         On failure the handle is unchanged.
 */
QPLATFORM_API int32_t qxform_affine_share(const qxform_affine* xform, qstd_ptrhConst* handle);

/**
 * @brief Reads back the transform behind @p handle.
 * @return 0 with the transform in @p out; 1 with the identity in @p out when
 *         the handle refers to nothing; qsys_errBadArgument when an address
 *         is null or the handle refers to an object that is not a transform.
 */
QPLATFORM_API int32_t qxform_affine_fromHandle(const qstd_ptrhConst* handle, qxform_affine* out);

QPLATFORM_EXTERN_C_END

#endif
