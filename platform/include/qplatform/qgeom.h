/**
 * @file qgeom.h
 * @brief Geometry services of the toolkit support library: rectangles,
 *        2-D vectors, the affine rectangle, single-precision floor and ceiling.
 *
 * Angles are 64-bit floats in radians. The x axis turned by an angle a points
 * along (cos a, sin a), the y axis turned by a along (-sin a, cos a). In image
 * coordinates y points down, so a positive angle turns from x towards y,
 * which on screen is clockwise.
 */
#ifndef QPLATFORM_QGEOM_H
#define QPLATFORM_QGEOM_H

#include <stdint.h>

#include "qplatform_export.h"

QPLATFORM_EXTERN_C_BEGIN

/** Integer rectangle: the corner with the smallest coordinates, then the extents. */
typedef struct qstd_rect32 {
    int32_t x;      /**< smallest x. */
    int32_t y;      /**< smallest y. */
    int32_t width;  /**< extent along x. */
    int32_t height; /**< extent along y. */
} qstd_rect32;

/** The same four fields as 64-bit floats. */
typedef struct qstd_rectD {
    double x;      /**< smallest x. */
    double y;      /**< smallest y. */
    double width;  /**< extent along x. */
    double height; /**< extent along y. */
} qstd_rectD;

/** 2-D vector. */
typedef struct qmath_vect {
    double x; /**< x component. */
    double y; /**< y component. */
} qmath_vect;

/** Argument block of qmath_shapeAffineRect_initCenter(). */
typedef struct qmath_shapeAffineRect_centerArgs {
    qmath_vect center; /**< centre of the rectangle. */
    double xLength;    /**< length of the first side. */
    double yLength;    /**< length of the second side. */
    double xRotation;  /**< the first side runs along the x axis turned by this angle. */
    double yRotation;  /**< the second side runs along the y axis turned by this angle. */
} qmath_shapeAffineRect_centerArgs;

/**
 * Affine rectangle. Its fields are the platform's internal form: read it
 * through the qmath_shapeAffineRect_get* functions, write it only through
 * qmath_shapeAffineRect_initCenter().
 */
typedef struct qmath_shapeAffineRect {
    qmath_vect center_; /**< internal: the centre. */
    double xLength_;    /**< internal: the first side's length. */
    double yLength_;    /**< internal: the second side's length. */
    double xRotation_;  /**< internal: the first side's rotation. */
    double yRotation_;  /**< internal: the second side's rotation. */
} qmath_shapeAffineRect;

/** @brief Sets @p rect to the null rectangle, all four fields 0.
 *  @return 0; qsys_errBadArgument when @p rect is null. */
QPLATFORM_API int32_t qstd_rect32_initNull(qstd_rect32* rect);

/** @brief Sets @p rect to the null rectangle, all four fields 0.0.
 *  @return 0; qsys_errBadArgument when @p rect is null. */
QPLATFORM_API int32_t qstd_rectD_initNull(qstd_rectD* rect);

/** @brief out = (length * cos(*angle), length * sin(*angle)).
 *  @return 0; qsys_errBadArgument when an address is null (out untouched). */
QPLATFORM_API int32_t qmath_vect_initLengthAngle(qmath_vect* out, double length, const double* angle);

/** @brief out = vector * factor, both components.
 *  @return 0; qsys_errBadArgument when an address is null (out untouched). */
QPLATFORM_API int32_t qmath_vect_initMultiply(qmath_vect* out, const qmath_vect* vector, double factor);

/** @brief out = first + second.
 *  @return 0; qsys_errBadArgument when an address is null (out untouched). */
QPLATFORM_API int32_t qmath_vect_initAdd(qmath_vect* out, const qmath_vect* first, const qmath_vect* second);

/**
 * @brief Fills @p rect with the rectangle centred on @p args->center whose
 *        side of length xLength runs along the x axis turned by xRotation and
 *        whose side of length yLength runs along the y axis turned by yRotation.
 * @return 0; qsys_errBadArgument when an address is null or a length is
 *         negative or NaN (rect untouched). Other values, infinite ones
 *         included, are stored as given.
 */
QPLATFORM_API int32_t qmath_shapeAffineRect_initCenter(qmath_shapeAffineRect* rect,
                                                       const qmath_shapeAffineRect_centerArgs* args);

/** @brief The centre. */
QPLATFORM_API qmath_vect qmath_shapeAffineRect_getCenter(const qmath_shapeAffineRect* rect);
/** @brief The length of the first side (along the turned x axis). */
QPLATFORM_API double qmath_shapeAffineRect_getXLength(const qmath_shapeAffineRect* rect);
/** @brief The length of the second side (along the turned y axis). */
QPLATFORM_API double qmath_shapeAffineRect_getYLength(const qmath_shapeAffineRect* rect);
/** @brief The rotation of the first side, radians. */
QPLATFORM_API double qmath_shapeAffineRect_getXRotation(const qmath_shapeAffineRect* rect);
/** @brief The rotation of the second side, radians. */
QPLATFORM_API double qmath_shapeAffineRect_getYRotation(const qmath_shapeAffineRect* rect);

/**
 * @brief The four corners. With ex the first side (xLength along the turned
 *        x axis) and ey the second side, the corners are, in this order:
 *        center - ex/2 - ey/2, center + ex/2 - ey/2, center + ex/2 + ey/2,
 *        center - ex/2 + ey/2. For rotations of 0 in image coordinates (y
 *        down) that is top-left, top-right, bottom-right, bottom-left.
 * @return 0; qsys_errBadArgument when an address is null.
 */
QPLATFORM_API int32_t qmath_shapeAffineRect_getCorners(const qmath_shapeAffineRect* rect, qmath_vect corners[4]);

/** @brief The largest integer not above @p value. Values at or beyond the
 *  signed 32-bit range saturate to INT32_MIN or INT32_MAX; NaN gives 0. */
QPLATFORM_API int32_t qxf_iFFloor(float value);

/** @brief The smallest integer not below @p value. Values at or beyond the
 *  signed 32-bit range saturate to INT32_MIN or INT32_MAX; NaN gives 0. */
QPLATFORM_API int32_t qxf_iFCeil(float value);

QPLATFORM_EXTERN_C_END

#endif
