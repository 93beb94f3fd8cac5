/**
 * @file synth_featureSet.h
 * @brief Synthetic feature set: feature points in image coordinates, chains
 *        that group them, an integer rectangle and a shared handle to the
 *        client-from-image transform; its conversion to a featurelet chain
 *        set; its axis-aligned bounding box and enclosing principal rectangle.
 *
 * Conventions that hold for every function here:
 * - Every function returns a signed 32-bit status. Negative is a failure:
 *   the function stops at the first failing step and returns that status
 *   unchanged, whether it is one of the two below or a support-library
 *   status (qsys_errOutOfMemory, qsys_errBadArgument, ...). Zero or positive
 *   is a success, and is the status of the last support-library call whose
 *   status the function takes, as each function states.
 * - The set is the first argument; outputs come last, by address. Addresses
 *   are required unless a function says that one may be null.
 * - Calls on different sets may run at the same time on different threads;
 *   calls on one set must not overlap. The library keeps no global state,
 *   starts no threads, prints nothing and touches no files.
 * - Positions are image coordinates, x to the right and y down. Angles are
 *   radians measured from the x axis towards the y axis (clockwise on screen).
 *
 * @code
 * qmevo_synth_featureSet set;
 * qstd_rect32 box;
 * if (qmevo_synth_featureSet_construct(&set) < 0) return 1;
 * if (qmevo_synth_featureSet_alloc(&set, 2, 0) >= 0) {
 *     set.features[0] = (qmevo_synth_feature){1.0, 2.0, 0.0f, 1.0f, 1.0f, 0};  // the caller fills the records
 *     set.features[1] = (qmevo_synth_feature){4.0, 3.5, 0.0f, 1.0f, 1.0f, 0};
 *     if (qmevo_synth_featureSet_getImageBoundingBox(&set, &box) >= 0) {
 *         printf("%d %d %d %d\n", box.x, box.y, box.width, box.height);  // 1 2 3 2
 *     }
 * }
 * qmevo_synth_featureSet_destruct(&set);
 * @endcode
 */
#ifndef QMEVO_SYNTH_FEATURESET_H
#define QMEVO_SYNTH_FEATURESET_H

#include <stdint.h>
#include <string.h>

#include "qplatform/qfeat.h"
#include "qplatform/qgeom.h"
#include "qplatform/qsys.h"

#if defined(_WIN32)
#if defined(QMEVO_BUILDING)
#define QMEVO_API __declspec(dllexport)
#else
#define QMEVO_API __declspec(dllimport)
#endif
#else
#define QMEVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Status codes of this library
 *  Negative when read as signed 32-bit integers; the comment gives the bit pattern.
 *  Plain int32_t constants, without casts, so that C++ built with
 *  -Wold-style-cast takes them too.
 *  @{ */
/** 0x80000461: a count argument is negative. */
#define errOutOfRange (-INT32_C(0x7FFFFB9F))
/** 0x80000582: no feature takes part in the computation. */
#define errNoFeatures (-INT32_C(0x7FFFFA7E))
/** @} */

/** One feature point. 32 bytes, no padding. */
typedef struct qmevo_synth_feature {
    double x;        /**< x position, image coordinates. */
    double y;        /**< y position, image coordinates. */
    float angle;     /**< direction, radians from x towards y. */
    float weight;    /**< selects the feature in weighted queries: qmevo_synth_feature_takesPart(). */
    float magnitude; /**< edge strength, carried into the featurelet. */
    int32_t flag;    /**< boolean: 0 is false, any other value true. */
} qmevo_synth_feature;

/** One chain. The library copies its fields and never interprets them. */
typedef struct qmevo_synth_chain {
    int32_t start;  /**< index of the chain's first featurelet. */
    int32_t length; /**< number of featurelets in the chain. */
    int32_t closed; /**< boolean: 0 is false; copied value for value. */
} qmevo_synth_chain;

/**
 * The feature set. The caller provides its memory. The library alone writes
 * numFeatures, features, numChains and chains; the caller writes the
 * contents of the records, rect, and the handle (through the qstd_ptrhConst
 * operations).
 */
typedef struct qmevo_synth_featureSet {
    int32_t numFeatures;                 /**< records in @c features; never negative. */
    qmevo_synth_feature* features;       /**< the feature block, owned by the set; may be null. */
    qstd_rect32 rect;                    /**< carried with the set; never interpreted. */
    int32_t numChains;                   /**< records in @c chains; never negative. */
    qmevo_synth_chain* chains;           /**< the chain block, owned by the set; may be null. */
    qstd_ptrhConst clientFromImageXform; /**< shared client-from-image transform. */
} qmevo_synth_featureSet;

/* ------------------------------------------------------------------------ */
/** @name Lifecycle and storage
 *  @{ */

/**
 * @brief Constructs an empty set on raw storage.
 *
 * Sets both counts to 0 and both block pointers to null, then constructs the
 * handle referring to nothing. @c rect is not written.
 * @param set the record to construct.
 * @return the status of qstd_ptrhConst_construct().
 *
 * Failures, each status returned unchanged:
 * - handle construction: counts 0, pointers null; the set stays raw.
 */
QMEVO_API int32_t qmevo_synth_featureSet_construct(qmevo_synth_featureSet* set);

/**
 * @brief Constructs @p set as a copy of @p source: both blocks copied, @c rect
 *        copied, the transform shared.
 * @param set    raw record to construct.
 * @param source constructed set to copy; only read.
 * @return the status of qmevo_synth_featureSet_assign(): that of the handle
 *         assignment. The cleanup service's own result is never the result.
 *
 * Failures, each status returned unchanged:
 * - handle construction: counts 0, pointers null, nothing registered for
 *   cleanup; the set stays raw.
 * - any step of the copy (see qmevo_synth_featureSet_assign()): the cleanup
 *   stack has run qmevo_synth_featureSet_destruct() on @p set before the
 *   return (blocks released, @c rect null, handle ended); the set is raw.
 *
 * When @p set and @p source are the same record, which is then already
 * constructed, nothing is called or changed and 0 is returned.
 */
QMEVO_API int32_t qmevo_synth_featureSet_constructCopy(qmevo_synth_featureSet* set,
                                                       const qmevo_synth_featureSet* source);

/**
 * @brief Releases both blocks and the transform reference, and ends the set.
 *
 * In order: counts set to 0; feature block released; chain block released;
 * handle emptied; @c rect set to the null rectangle; handle ended.
 * @param set constructed set; raw afterwards on success.
 * @return the status of qstd_ptrhConst_destruct().
 *
 * Failures, each status returned unchanged; the counts are 0 in every case,
 * and until the last step the set is still constructed, so destruct may be
 * called again:
 * - feature release: both blocks, @c rect and the handle still owned.
 * - chain release: features null; chain block, @c rect and handle still owned.
 * - emptying the handle: both pointers null; @c rect unchanged.
 * - null rectangle: pointers null, handle referring to nothing.
 * - ending the handle: everything released, @c rect the null rectangle.
 */
QMEVO_API int32_t qmevo_synth_featureSet_destruct(qmevo_synth_featureSet* set);

/**
 * @brief Empties a constructed set and keeps it constructed.
 *
 * In order: counts set to 0; feature block released; chain block released;
 * handle emptied; @c rect set to the null rectangle.
 * @param set constructed set; stays constructed.
 * @return the status of qstd_rect32_initNull().
 *
 * Failures, each status returned unchanged; the counts are 0 in every case
 * and clear or destruct may be called again:
 * - feature release: both blocks, @c rect and the handle still owned.
 * - chain release: features null; chain block, @c rect and handle still owned.
 * - emptying the handle: both pointers null; @c rect unchanged.
 * - null rectangle: pointers null, handle referring to nothing.
 */
QMEVO_API int32_t qmevo_synth_featureSet_clear(qmevo_synth_featureSet* set);

/**
 * @brief Sizes both blocks. New records are not initialised: fill them.
 *
 * Only a block whose count changes is resized; an unchanged count makes no
 * call. Records up to the smaller of the old and new counts may or may not
 * keep their contents.
 * @param set         constructed set.
 * @param numFeatures new feature count, 0 or more.
 * @param numChains   new chain count, 0 or more.
 * @return 0 when no count changed, else the status of the last block resize.
 *
 * Failures:
 * - a negative count: errOutOfRange; nothing changes.
 * - feature resize (qsys_errOutOfMemory for a size the machine cannot hold):
 *   its status; nothing changes.
 * - chain resize: its status; the features already at the new count, the
 *   chains unchanged.
 */
QMEVO_API int32_t qmevo_synth_featureSet_alloc(qmevo_synth_featureSet* set, int32_t numFeatures, int32_t numChains);

/**
 * @brief Sizes the feature block only; chains, @c rect and the handle are untouched.
 * @param set         constructed set.
 * @param numFeatures new feature count, 0 or more.
 * @return 0 when the count is unchanged (no call), else the status of the
 *         block resize.
 *
 * Failures:
 * - a negative count: errOutOfRange; nothing changes.
 * - the resize: its status; nothing changes.
 */
QMEVO_API int32_t qmevo_synth_featureSet_resize(qmevo_synth_featureSet* set, int32_t numFeatures);

/**
 * @brief Copies @p source over @p set: both blocks deep, @c rect by value,
 *        the transform shared.
 *
 * Makes its five calls every time (resize and copy of each block, then the
 * handle assignment), also when the counts are already equal. Assigning a
 * set to itself returns 0 and changes nothing.
 * @param set    constructed destination.
 * @param source constructed source; only read.
 * @return the status of qstd_ptrhConst_assign(), or 0 for self-assignment.
 *
 * Failures:
 * - a negative count in @p source, which no set holds: errOutOfRange;
 *   nothing is called or changed.
 * - feature resize: its status; nothing changes.
 * - feature copy: numFeatures the source's, a block of that size with
 *   contents not fixed; chains, @c rect and handle unchanged.
 * - chain resize: features copied; chains, @c rect and handle unchanged.
 * - chain copy: features copied; numChains the source's, a block of that size
 *   with contents not fixed; @c rect and handle unchanged.
 * - handle assignment: both blocks and @c rect copied; the handle as the
 *   service left it.
 */
QMEVO_API int32_t qmevo_synth_featureSet_assign(qmevo_synth_featureSet* set, const qmevo_synth_featureSet* source);
/** @} */

/* ------------------------------------------------------------------------ */
/** @name Conversion
 *  @{ */

/**
 * @brief Fills @p chainSet from @p set: the chain set shares the set's
 *        transform, each feature becomes one featurelet mapped through it
 *        into client coordinates, each chain one entry of the three
 *        per-chain lists.
 *
 * A featurelet gets x, y, the angle (widened), magnitude and weight
 * (widened), and flags = (flag != 0 ? 1 : 0) + (magnitude <= 0 ? 0 : 2), so a
 * NaN magnitude adds 2. Chain values are copied without any test
 * (@c closed 5 stays 5). Every vector is resized to the new counts and
 * written again, so nothing of an earlier conversion remains.
 *
 * Converting into a chain set that an earlier conversion grew is several
 * times faster for large sets than converting into a fresh one (4.7 to 5.3
 * times at a million features and above, measured): a fresh chain set pays
 * page faults and zero-filling as its vectors first grow. Keep one chain set
 * per stage of a pipeline and convert into it again.
 * @param set      constructed set; only read.
 * @param chainSet constructed chain set; caller-owned.
 * @return the status of the last service call: with chains, that of
 *         getting the first element of chainLength; with features and no
 *         chains, that of the last qfeat_featurelet_map(); with neither, that
 *         of resizing chainLength.
 *
 * Failures, each status returned unchanged:
 * - any featurelet service (sharing the transform, a vector resize, the
 *   featurelet init, getting a first element, setting an angle, a map):
 *   qfeat_featureletChainSet_clear() has emptied @p chainSet (numChains 0,
 *   empty vectors); its own status is never the result. @p set is never
 *   written.
 * - that clear failing as well: numChains 0 all the same; the vectors as the
 *   failing step left them.
 */
QMEVO_API int32_t qmevo_synth_featureSet_convert(const qmevo_synth_featureSet* set, qfeat_featureletChainSet* chainSet);
/** @} */

/* ------------------------------------------------------------------------ */
/** @name Geometry queries
 * Both queries work in image coordinates (the transform is not applied),
 * read only x, y and weight of the first numFeatures records, and allocate
 * nothing. With @p weightedOnly 0 every feature takes part; with any other
 * value a feature takes part unless its weight is <= 0.0, so a positive or
 * NaN weight takes part and 0.0, -0.0 or a negative weight does not. The
 * weight only selects, it never scales. qmevo_synth_feature_takesPart()
 * states this rule once, for callers that select the same features.
 * @{ */

/**
 * @brief Whether @p feature takes part in the geometry queries when they are
 *        called with @p weightedOnly: the one selection rule above.
 *
 * With @p weightedOnly 0 every feature takes part. Otherwise a feature takes
 * part unless its weight is <= 0.0: a positive weight (+inf included) or a
 * NaN weight of either sign takes part; +0.0, -0.0 and negative weights
 * (-inf included) do not. For code that counts, draws or inspects the
 * features a query used, so that it can never disagree with the query.
 *
 * Defined here, inline, so it adds no function to the library's exports.
 * It tests the weight's bit pattern with integer operations instead of
 * comparing floats, so that it gives the library's answer whatever the
 * caller's compiler flags: with -ffast-math (-ffinite-math-only) a compiler
 * may assume that no value is NaN and turn !(w <= 0.0f) into w > 0.0f, which
 * would leave NaN weights out (GCC does so on aarch64).
 *
 * @code
 * int32_t taking = 0;
 * for (int32_t i = 0; i < n; ++i) taking += qmevo_synth_feature_takesPart(&points[i], 1);
 * printf("%d of %d features take part\n", taking, n);  // 4 of 5: one weight is 0
 * @endcode
 * @param feature      the record; only its weight is read.
 * @param weightedOnly 0 for every feature, non-zero for the weighted selection.
 * @return 1 when the feature takes part, else 0.
 */
static inline int32_t qmevo_synth_feature_takesPart(const qmevo_synth_feature* feature, int32_t weightedOnly) {
    uint32_t bits;
    uint32_t magnitude;
    if (weightedOnly == 0) return 1;
    memcpy(&bits, &feature->weight, sizeof bits);
    magnitude = bits & UINT32_C(0x7FFFFFFF);
    /* Not <= 0: positive and not a zero, or NaN (magnitude above infinity's). */
    return ((bits >> 31) == 0 && magnitude != 0) || magnitude > UINT32_C(0x7F800000) ? 1 : 0;
}

/**
 * @brief The axis-aligned bounding box of the positions that take part.
 *
 * Exact box: x = minX, y = minY, width = maxX - minX, height = maxY - minY.
 * Integer box: the four extremes narrowed to 32-bit floats (round to
 * nearest), then x = floor(minX), y = floor(minY), width = ceil(maxX) - x,
 * height = ceil(maxY) - y, saturated at the signed 32-bit range; a width or
 * height of exactly 0 becomes 1. Width and height run from floor to ceiling:
 * they are not inclusive pixel counts (2.0 to 6.0 gives width 4). Beyond the
 * signed 32-bit range the floor and ceiling saturate, NaN gives 0.
 * When no feature takes part both given boxes hold the null rectangle.
 * Non-finite input: a NaN coordinate never becomes a minimum or a maximum
 * (when every feature that takes part has a NaN x, minX stays +inf and maxX
 * -inf); infinite coordinates are extremes like any other; the exact width
 * and height overflow to +inf for spreads beyond the double range (+-1e308),
 * and the integer box then saturates.
 * @param set          constructed set; only read.
 * @param weightedOnly 0 for every feature, non-zero for the weighted selection.
 * @param rect         integer box, or null.
 * @param rectExact    exact box, or null.
 * @return the status of qstd_rectD_initNull() when @p rectExact is given,
 *         else that of qstd_rect32_initNull() when @p rect is given, else 0
 *         (nothing written). No feature taking part is a success.
 *
 * Failures, each status returned unchanged:
 * - qstd_rect32_initNull(): @p rectExact untouched.
 * - qstd_rectD_initNull(): @p rect holds the null rectangle.
 */
QMEVO_API int32_t qmevo_synth_featureSet_getImageBoundingBoxExact(const qmevo_synth_featureSet* set,
                                                                  int32_t weightedOnly, qstd_rect32* rect,
                                                                  qstd_rectD* rectExact);

/**
 * @brief The integer bounding box of all positions:
 *        qmevo_synth_featureSet_getImageBoundingBoxExact(set, 0, rect, NULL).
 * @param set  constructed set; only read.
 * @param rect integer box, or null.
 * @return that function's status.
 */
QMEVO_API int32_t qmevo_synth_featureSet_getImageBoundingBox(const qmevo_synth_featureSet* set, qstd_rect32* rect);

/**
 * @brief The rectangle on the principal axes of the positions that take part
 *        and that encloses them.
 *
 * The first side runs along the direction of greatest spread of the
 * positions (their unweighted second central moments Sxx, Sxy, Syy); its
 * angle is 0.5 * atan2(2 Sxy, Sxx - Syy), in [-pi/2, pi/2], radians from the
 * x axis towards the y axis (y down: clockwise on screen). When Sxy = 0 and
 * Sxx = Syy exactly, the angle is 0. Both rotations of the result are this
 * angle; xLength is the extent along the first side, yLength along the
 * second. Every position that takes part lies inside or on the border, up
 * to rounding. Sums run in array order, so results are reproducible bit for
 * bit. A NaN position that takes part makes the moments NaN; the side
 * lengths then come out NaN or negative and qmath_shapeAffineRect_initCenter()
 * refuses them with qsys_errBadArgument, which this function returns.
 * Infinite positions or moments that overflow give values that are not
 * meaningful, or that same refusal.
 * @param set          constructed set; only read.
 * @param weightedOnly 0 for every feature, non-zero for the weighted selection.
 * @param rect         the rectangle to fill.
 * @return the status of qmath_shapeAffineRect_initCenter().
 *
 * Failures:
 * - no feature takes part: errNoFeatures; no support call, @p rect untouched.
 * - a vector operation (qmath_vect_initLengthAngle(), qmath_vect_initMultiply(),
 *   qmath_vect_initAdd()): its status at once; @p rect untouched.
 * - qmath_shapeAffineRect_initCenter(): its status; @p rect as that operation
 *   left it.
 */
QMEVO_API int32_t qmevo_synth_featureSet_getEncloseImagePrincipalRect(const qmevo_synth_featureSet* set,
                                                                      int32_t weightedOnly,
                                                                      qmath_shapeAffineRect* rect);
/** @} */

#ifdef __cplusplus
}
#endif

#endif
