/**
 * @file synth_featureSet.hpp
 * @brief C++17 interface to the synthetic feature set: owning classes over
 *        the C records, exceptions for failing statuses, plain result structs.
 *
 * Header-only and built on the C functions of synth_featureSet.h alone, so
 * it works with any build of the library. Every failing status throws
 * qmevo::Error (or one of its subclasses) carrying that status; no failure
 * leaks or leaves a half-built object behind: a constructor that throws
 * releases what it made, and a member function that throws leaves the
 * object valid as its documentation says.
 *
 * @code
 * qmevo::FeatureSet set(3, 0);
 * for (auto& f : set.features()) f = qmevo_synth_feature{...};
 * set.setTransform({0.5, 0.0, 10.0, 20.0});
 * qmevo::PrincipalRect r = set.principalRect();
 * qmevo::ChainSet chains = set.convert();
 * @endcode
 */
#ifndef QMEVO_SYNTH_FEATURESET_HPP
#define QMEVO_SYNTH_FEATURESET_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "qmevo/synth_featureSet.h"
#include "qplatform/qfeat.h"
#include "qplatform/qgeom.h"
#include "qplatform/qxform.h"

namespace qmevo {

/** @brief What a status means, in words: "no features take part", "count out
 *  of range", "out of memory", "bad argument", else its bit pattern. */
inline std::string statusMessage(int32_t status) {
    switch (status) {
        case errNoFeatures:
            return "no features take part";
        case errOutOfRange:
            return "count out of range";
        case qsys_errOutOfMemory:
            return "out of memory";
        case qsys_errBadArgument:
            return "bad argument";
        default:
            break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
    return text;
}

/** @brief A failing status, thrown by every member below that gets one. */
class Error : public std::runtime_error {
public:
    explicit Error(int32_t status) : std::runtime_error(statusMessage(status)), status_(status) {}
    /** The status, unchanged, as the C function returned it. */
    int32_t status() const noexcept { return status_; }

private:
    int32_t status_;
};

/** @brief Thrown for errNoFeatures. */
class NoFeaturesError : public Error {
public:
    using Error::Error;
};

/** @brief Thrown for errOutOfRange. */
class OutOfRangeError : public Error {
public:
    using Error::Error;
};

/** @brief Throws the Error that fits @p status when it is a failure; returns it otherwise. */
inline int32_t check(int32_t status) {
    if (status >= 0) return status;
    if (status == errNoFeatures) throw NoFeaturesError(status);
    if (status == errOutOfRange) throw OutOfRangeError(status);
    throw Error(status);
}

/** @brief A contiguous view: pointer and size, usable in range-for. It stays
 *  valid until the owner's storage is resized, cleared or destroyed. */
template <typename T>
class Span {
public:
    Span() = default;
    Span(T* data, std::size_t size) : data_(data), size_(size) {}
    T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* begin() const noexcept { return data_; }
    T* end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

/** @brief The exact axis-aligned box: the smallest corner, then the extents. */
struct Box {
    double x, y, width, height;
};

/** @brief The box in whole pixels: floor of the minimum, extents to the ceiling of the maximum. */
struct IntBox {
    int32_t x, y, width, height;
};

/** @brief A point or vector. */
struct Point {
    double x, y;
};

/**
 * @brief The enclosing rectangle on the principal axes.
 *
 * @c angle is that of the first side (radians from x towards y, in
 * [-pi/2, pi/2]); @c xLength runs along it, @c yLength across it. The
 * corners are centre - ex/2 - ey/2, + ex/2 - ey/2, + ex/2 + ey/2, - ex/2 + ey/2
 * with ex the first side and ey the second.
 */
struct PrincipalRect {
    Point center;
    double xLength, yLength, angle;
    std::array<Point, 4> corners;
};

/** @brief A client-from-image transform: scale, then rotate (radians), then translate. */
struct Transform {
    double scale = 1.0;
    double rotation = 0.0;
    double tx = 0.0;
    double ty = 0.0;
};

/**
 * @brief Owns one featurelet chain set: the result of a conversion, in client coordinates.
 *
 * Movable, not copyable. A moved-from chain set may only be destroyed or assigned to.
 */
class ChainSet {
public:
    /** @throws Error when the chain set cannot be constructed (nothing is left behind). */
    ChainSet() : record_(new qfeat_featureletChainSet) { check(qfeat_featureletChainSet_construct(record_.get())); }
    ~ChainSet() {
        if (record_) (void)qfeat_featureletChainSet_destruct(record_.get());
    }
    ChainSet(ChainSet&&) noexcept = default;
    ChainSet& operator=(ChainSet&& other) noexcept {
        if (this != &other) {
            ChainSet gone(std::move(*this));
            record_ = std::move(other.record_);
        }
        return *this;
    }
    ChainSet(const ChainSet&) = delete;
    ChainSet& operator=(const ChainSet&) = delete;

    /** Number of chains. */
    int32_t numChains() const noexcept { return record_->numChains; }
    /** The featurelets, one per feature, in feature order. */
    Span<const qfeat_featurelet> featurelets() const { return view(&record_->featurelets); }
    /** Per chain: its start, length and closed values, as the feature set gave them. */
    Span<const int32_t> chainStart() const { return view(&record_->chainStart); }
    Span<const int32_t> chainLength() const { return view(&record_->chainLength); }
    Span<const int32_t> chainClosed() const { return view(&record_->chainClosed); }
    /** The C record, for calls this class does not cover. */
    qfeat_featureletChainSet* raw() noexcept { return record_.get(); }
    const qfeat_featureletChainSet* raw() const noexcept { return record_.get(); }

private:
    static Span<const qfeat_featurelet> view(qstd_vector_qfeat_featurelet* v) {
        qfeat_featurelet* begin = nullptr;
        check(qstd_vector_qfeat_featurelet_getBegin(v, &begin));
        return {begin, static_cast<std::size_t>(qstd_vector_qfeat_featurelet_getSize(v))};
    }
    static Span<const int32_t> view(qstd_vector32s* v) {
        int32_t* begin = nullptr;
        check(qstd_vector32s_getBegin(v, &begin));
        return {begin, static_cast<std::size_t>(qstd_vector32s_getSize(v))};
    }
    static Span<const int32_t> view(qstd_vectorb* v) {
        int32_t* begin = nullptr;
        check(qstd_vectorb_getBegin(v, &begin));
        return {begin, static_cast<std::size_t>(qstd_vectorb_getSize(v))};
    }

    std::unique_ptr<qfeat_featureletChainSet> record_;
};

/**
 * @brief Owns one feature set.
 *
 * Copying deep-copies both blocks and the rectangle and shares the
 * transform (constructCopy); copy-assignment does the same through assign;
 * moves transfer ownership. A moved-from set may only be destroyed or
 * assigned to. The feature and chain records are the caller's to fill,
 * through features() and chains() after sizing.
 */
class FeatureSet {
public:
    /** @brief An empty set. @throws Error when it cannot be constructed. */
    FeatureSet() : record_(new qmevo_synth_featureSet) { check(qmevo_synth_featureSet_construct(record_.get())); }

    /** @brief A set sized for @p numFeatures features and @p numChains chains,
     *  their records not initialised. @throws OutOfRangeError for a negative
     *  count, Error when a block cannot be obtained; nothing is left behind. */
    FeatureSet(int32_t numFeatures, int32_t numChains) : FeatureSet() { alloc(numFeatures, numChains); }

    /** @brief A deep copy sharing the transform. @throws Error; a failed copy
     *  has already been destructed by the library, so nothing is left behind. */
    FeatureSet(const FeatureSet& other) : record_(new qmevo_synth_featureSet) {
        const int32_t status = qmevo_synth_featureSet_constructCopy(record_.get(), other.raw());
        if (status < 0) check(status);
    }

    /** @brief Copies @p other over this set. @throws Error; on failure this
     *  set is left empty (cleared), never half-copied. */
    FeatureSet& operator=(const FeatureSet& other) {
        const int32_t status = qmevo_synth_featureSet_assign(record_.get(), other.raw());
        if (status < 0) {
            (void)qmevo_synth_featureSet_clear(record_.get());
            check(status);
        }
        return *this;
    }

    FeatureSet(FeatureSet&&) noexcept = default;
    FeatureSet& operator=(FeatureSet&& other) noexcept {
        if (this != &other) {
            FeatureSet gone(std::move(*this));
            record_ = std::move(other.record_);
        }
        return *this;
    }

    ~FeatureSet() {
        if (!record_) return;
        // A failed destruct leaves the set constructed with what it still
        // owns; a second one releases the rest.
        if (qmevo_synth_featureSet_destruct(record_.get()) < 0) (void)qmevo_synth_featureSet_destruct(record_.get());
    }

    /** @brief Sizes both blocks; new records are not initialised.
     *  @throws OutOfRangeError (nothing changed), Error (see the C function
     *  for what a failing resize leaves). */
    void alloc(int32_t numFeatures, int32_t numChains) {
        check(qmevo_synth_featureSet_alloc(record_.get(), numFeatures, numChains));
    }
    /** @brief Sizes the feature block only. @throws OutOfRangeError, Error; nothing changes. */
    void resize(int32_t numFeatures) { check(qmevo_synth_featureSet_resize(record_.get(), numFeatures)); }
    /** @brief Empties the set; it stays usable. @throws Error. */
    void clear() { check(qmevo_synth_featureSet_clear(record_.get())); }

    int32_t numFeatures() const noexcept { return record_->numFeatures; }
    int32_t numChains() const noexcept { return record_->numChains; }
    Span<qmevo_synth_feature> features() noexcept { return {record_->features, count(record_->numFeatures)}; }
    Span<const qmevo_synth_feature> features() const noexcept {
        return {record_->features, count(record_->numFeatures)};
    }
    Span<qmevo_synth_chain> chains() noexcept { return {record_->chains, count(record_->numChains)}; }
    Span<const qmevo_synth_chain> chains() const noexcept { return {record_->chains, count(record_->numChains)}; }
    /** The integer rectangle the set carries; the library never interprets it. */
    qstd_rect32& rect() noexcept { return record_->rect; }
    const qstd_rect32& rect() const noexcept { return record_->rect; }

    /** @brief Puts a new transform behind the set's handle.
     *  @throws Error (bad argument for a non-finite value or a zero scale);
     *  the set's transform is then unchanged. */
    void setTransform(const Transform& t) {
        qxform_affine xf;
        check(qxform_affine_initScaleRotateTranslate(&xf, t.scale, t.rotation, t.tx, t.ty));
        setTransform(xf);
    }
    /** @brief The same for a general affine transform. */
    void setTransform(const qxform_affine& xf) { check(qxform_affine_share(&xf, &record_->clientFromImageXform)); }
    /** @brief Shares the transform of @p other, as copies do. */
    void shareTransform(const FeatureSet& other) {
        check(qstd_ptrhConst_assign(&record_->clientFromImageXform, &other.record_->clientFromImageXform));
    }
    /** @brief Drops the transform: conversion then maps as the identity. */
    void resetTransform() { check(qstd_ptrhConst_assignShared(&record_->clientFromImageXform, nullptr)); }
    /** @brief Whether the set has a transform. */
    bool hasTransform() const noexcept { return qstd_ptrhConst_get(&record_->clientFromImageXform) != nullptr; }
    /** @brief The transform's coefficients; the identity when the set has none. */
    qxform_affine transform() const {
        qxform_affine xf;
        check(qxform_affine_fromHandle(&record_->clientFromImageXform, &xf));
        return xf;
    }

    /** @brief The exact box of the positions that take part; the null box
     *  (all 0) when none does. @throws Error. */
    Box boundingBoxExact(bool weighted = false) const {
        qstd_rectD r;
        check(qmevo_synth_featureSet_getImageBoundingBoxExact(record_.get(), weighted ? 1 : 0, nullptr, &r));
        return {r.x, r.y, r.width, r.height};
    }
    /** @brief The box in whole pixels; the null box (all 0) when no feature
     *  takes part. @throws Error. */
    IntBox boundingBox(bool weighted = false) const {
        qstd_rect32 r;
        check(qmevo_synth_featureSet_getImageBoundingBoxExact(record_.get(), weighted ? 1 : 0, &r, nullptr));
        return {r.x, r.y, r.width, r.height};
    }
    /** @brief The enclosing rectangle on the principal axes, with its corners.
     *  @throws NoFeaturesError when no feature takes part, Error otherwise. */
    PrincipalRect principalRect(bool weighted = false) const {
        qmath_shapeAffineRect r;
        check(qmevo_synth_featureSet_getEncloseImagePrincipalRect(record_.get(), weighted ? 1 : 0, &r));
        qmath_vect corners[4];
        check(qmath_shapeAffineRect_getCorners(&r, corners));
        const qmath_vect c = qmath_shapeAffineRect_getCenter(&r);
        PrincipalRect out{{c.x, c.y},
                          qmath_shapeAffineRect_getXLength(&r),
                          qmath_shapeAffineRect_getYLength(&r),
                          qmath_shapeAffineRect_getXRotation(&r),
                          {}};
        for (std::size_t i = 0; i < 4; ++i) out.corners[i] = Point{corners[i].x, corners[i].y};
        return out;
    }

    /** @brief The featurelet chain set in client coordinates. @throws Error. */
    ChainSet convert() const {
        ChainSet out;
        convert(out);
        return out;
    }
    /** @brief Converts into an existing chain set, reusing its storage: several
     *  times faster than into a fresh one for large sets. @throws Error; the
     *  chain set is then empty. */
    void convert(ChainSet& into) const { check(qmevo_synth_featureSet_convert(record_.get(), into.raw())); }

    /** The C record, for calls this class does not cover. */
    qmevo_synth_featureSet* raw() noexcept { return record_.get(); }
    const qmevo_synth_featureSet* raw() const noexcept { return record_.get(); }

private:
    static std::size_t count(int32_t n) noexcept { return n > 0 ? static_cast<std::size_t>(n) : 0; }

    std::unique_ptr<qmevo_synth_featureSet> record_;
};

}  // namespace qmevo

#endif
