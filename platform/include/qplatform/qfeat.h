/**
 * @file qfeat.h
 * @brief Featurelet services of the toolkit support library: the featurelet,
 *        growable vectors and the featurelet chain set.
 */
#ifndef QPLATFORM_QFEAT_H
#define QPLATFORM_QFEAT_H

#include <stdint.h>

#include "qplatform_export.h"
#include "qsys.h"

QPLATFORM_EXTERN_C_BEGIN

/** One featurelet: a point with a direction, in client coordinates once mapped. */
typedef struct qfeat_featurelet {
    double x;           /**< x position. */
    double y;           /**< y position. */
    double angle;       /**< direction, radians from x towards y; write it with qfeat_featurelet_setAngle(). */
    double magnitude;   /**< edge strength. */
    double weight;      /**< weight. */
    uint32_t flags;     /**< bit 0: the feature's flag; bit 1: positive or NaN magnitude. */
    uint32_t reserved_; /**< 0 after qfeat_featurelet_init(); carried by the map. */
} qfeat_featurelet;

/** @brief Sets every member to 0.
 *  @return 0; qsys_errBadArgument when @p featurelet is null. */
QPLATFORM_API int32_t qfeat_featurelet_init(qfeat_featurelet* featurelet);

/** @brief Sets the angle, radians, as given (no range reduction).
 *  @return 0; qsys_errBadArgument when @p featurelet is null. */
QPLATFORM_API int32_t qfeat_featurelet_setAngle(qfeat_featurelet* featurelet, double angle);

/**
 * @brief Maps @p source through the client-from-image transform of @p xform
 *        into @p destination.
 *
 * The position goes through the affine map; the angle becomes the direction
 * of (cos a, sin a) mapped by the linear part, in [-pi, pi]; the other
 * members are carried. For a rotation with a uniform scale (a == d,
 * b == -c) that direction is a plus the rotation, wrapped into [-pi, pi]
 * (an angle beyond 64 radians is first reduced to the angle of
 * (cos a, sin a), so its direction is kept); otherwise it is atan2 of the
 * mapped vector. An infinite or NaN angle gives NaN. A handle that refers to nothing
 * maps as the identity: @p destination becomes a copy of @p source. The
 * source is unchanged; source and destination may be the same featurelet.
 * @return 0; qsys_errBadArgument when an address is null or the handle
 *         refers to an object that is not a transform (destination untouched).
 */
QPLATFORM_API int32_t qfeat_featurelet_map(const qfeat_featurelet* source, const qstd_ptrhConst* xform,
                                           qfeat_featurelet* destination);

/* ------------------------------------------------------------------------ */
/** @name Growable vectors
 * Construct before use, destruct after. resize() keeps the first elements up
 * to the smaller of the old and new sizes and sets new elements to 0. A
 * negative count, or one whose bytes the machine cannot hold, is a failure
 * that leaves the vector as it was. getBegin() gives the address of the
 * first element (null when the vector never held any), valid until the next
 * resize.
 * @{ */

/** Vector of featurelets. */
typedef struct qstd_vector_qfeat_featurelet {
    qfeat_featurelet* data_; /**< the elements; read through getBegin(). */
    int64_t size_;           /**< number of elements; read through getSize(). */
    int64_t capacity_;       /**< elements the storage holds. */
} qstd_vector_qfeat_featurelet;

/** Vector of 32-bit booleans (any value is kept as given). */
typedef struct qstd_vectorb {
    int32_t* data_;    /**< the elements; read through getBegin(). */
    int64_t size_;     /**< number of elements; read through getSize(). */
    int64_t capacity_; /**< elements the storage holds. */
} qstd_vectorb;

/** Vector of signed 32-bit integers. */
typedef struct qstd_vector32s {
    int32_t* data_;    /**< the elements; read through getBegin(). */
    int64_t size_;     /**< number of elements; read through getSize(). */
    int64_t capacity_; /**< elements the storage holds. */
} qstd_vector32s;

/** @return 0; qsys_errBadArgument when @p vector is null. */
QPLATFORM_API int32_t qstd_vector_qfeat_featurelet_construct(qstd_vector_qfeat_featurelet* vector);
/** @return 0; qsys_errBadArgument when @p vector is null. Releases the elements. */
QPLATFORM_API int32_t qstd_vector_qfeat_featurelet_destruct(qstd_vector_qfeat_featurelet* vector);
/** @return 0; qsys_errBadArgument for a null vector or a negative count; qsys_errOutOfMemory. */
QPLATFORM_API int32_t qstd_vector_qfeat_featurelet_resize(qstd_vector_qfeat_featurelet* vector, int64_t count);
/** @return 0; qsys_errBadArgument when an address is null. */
QPLATFORM_API int32_t qstd_vector_qfeat_featurelet_getBegin(qstd_vector_qfeat_featurelet* vector,
                                                            qfeat_featurelet** begin);
/** @brief The number of elements; 0 for a null vector. */
QPLATFORM_API int64_t qstd_vector_qfeat_featurelet_getSize(const qstd_vector_qfeat_featurelet* vector);

/** @return 0; qsys_errBadArgument when @p vector is null. */
QPLATFORM_API int32_t qstd_vectorb_construct(qstd_vectorb* vector);
/** @return 0; qsys_errBadArgument when @p vector is null. */
QPLATFORM_API int32_t qstd_vectorb_destruct(qstd_vectorb* vector);
/** @return 0; qsys_errBadArgument for a null vector or a negative count; qsys_errOutOfMemory. */
QPLATFORM_API int32_t qstd_vectorb_resize(qstd_vectorb* vector, int64_t count);
/** @return 0; qsys_errBadArgument when an address is null. */
QPLATFORM_API int32_t qstd_vectorb_getBegin(qstd_vectorb* vector, int32_t** begin);
/** @brief The number of elements; 0 for a null vector. */
QPLATFORM_API int64_t qstd_vectorb_getSize(const qstd_vectorb* vector);

/** @return 0; qsys_errBadArgument when @p vector is null. */
QPLATFORM_API int32_t qstd_vector32s_construct(qstd_vector32s* vector);
/** @return 0; qsys_errBadArgument when @p vector is null. */
QPLATFORM_API int32_t qstd_vector32s_destruct(qstd_vector32s* vector);
/** @return 0; qsys_errBadArgument for a null vector or a negative count; qsys_errOutOfMemory. */
QPLATFORM_API int32_t qstd_vector32s_resize(qstd_vector32s* vector, int64_t count);
/** @return 0; qsys_errBadArgument when an address is null. */
QPLATFORM_API int32_t qstd_vector32s_getBegin(qstd_vector32s* vector, int32_t** begin);
/** @brief The number of elements; 0 for a null vector. */
QPLATFORM_API int64_t qstd_vector32s_getSize(const qstd_vector32s* vector);
/** @} */

/* ------------------------------------------------------------------------ */
/** @name Featurelet chain set
 * Featurelets in client coordinates, grouped into chains by three per-chain
 * lists, with the client-from-image transform they were mapped through.
 * @{ */

/** Featurelets and the three per-chain lists; construct before use. */
typedef struct qfeat_featureletChainSet {
    int32_t numChains;                        /**< number of chains. */
    qstd_vector_qfeat_featurelet featurelets; /**< all featurelets. */
    qstd_vectorb chainClosed;                 /**< per chain: closed (any non-zero value is true). */
    qstd_vector32s chainStart;                /**< per chain: index of its first featurelet. */
    qstd_vector32s chainLength;               /**< per chain: number of featurelets. */
    qstd_ptrhConst clientFromImageXform_;     /**< read with qfeat_featureletChainSet_getClientFromImageXform(). */
} qfeat_featureletChainSet;

/** @brief Constructs an empty chain set whose transform refers to nothing.
 *  @return 0; qsys_errBadArgument when @p set is null. */
QPLATFORM_API int32_t qfeat_featureletChainSet_construct(qfeat_featureletChainSet* set);

/** @brief Releases everything the chain set holds; it must be constructed again before reuse.
 *  @return 0; qsys_errBadArgument when @p set is null. */
QPLATFORM_API int32_t qfeat_featureletChainSet_destruct(qfeat_featureletChainSet* set);

/** @brief Empties the chain set: numChains 0, every vector empty, the
 *  transform referring to nothing. It stays constructed.
 *  @return 0; qsys_errBadArgument when @p set is null. */
QPLATFORM_API int32_t qfeat_featureletChainSet_clear(qfeat_featureletChainSet* set);

/** @brief Makes the chain set share the transform of @p xform.
 *  @return 0; qsys_errBadArgument when an address is null (nothing changes). */
QPLATFORM_API int32_t qfeat_featureletChainSet_setClientFromImageXform(qfeat_featureletChainSet* set,
                                                                       const qstd_ptrhConst* xform);

/** @brief The chain set's transform handle, for reading or sharing; null for a null set. */
QPLATFORM_API const qstd_ptrhConst* qfeat_featureletChainSet_getClientFromImageXform(
    const qfeat_featureletChainSet* set);
/** @} */

QPLATFORM_EXTERN_C_END

#endif
