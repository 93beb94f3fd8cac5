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
 * This header does no floating-point arithmetic of its own: every number in
 * its results is one the library computed and returned, copied as it is.
 * Code here is compiled with the caller's flags (-mfma, -ffast-math, ...),
 * which could change the bits of anything computed here, while the
 * library's results are the same on every compiler and processor; keep new
 * arithmetic inside the library.
 *
 * @code
 * qmevo::FeatureSet set(3, 0);                  // three zeroed features, no chains
 * for (auto& f : set.features()) f.weight = 1.0f;
 * set.features().at(1).x = 4.0;
 * set.features().at(2).y = 2.0;
 * set.setTransform({0.5, 0.0, 10.0, 20.0});     // scale, rotation (radians), translation
 * qmevo::IntBox box = set.boundingBox();         // {0, 0, 4, 2}
 * qmevo::PrincipalRect r = set.principalRect();
 * qmevo::ChainSet chains = set.convert();        // featurelets in client coordinates
 * @endcode
 *
 * Moved-from FeatureSet and ChainSet objects are valid empty sets, as moved-from
 * standard containers are: every member works on them, and the moves
 * themselves allocate nothing and never throw.
 */
#ifndef QMEVO_SYNTH_FEATURESET_HPP
#define QMEVO_SYNTH_FEATURESET_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qmevo/synth_featureSet.h"
#include "qplatform/qfeat.h"
#include "qplatform/qgeom.h"
#include "qplatform/qxform.h"

namespace qmevo {

/** @brief What a status means, in words: "ok" for a success, "no features
 *  take part", "count out of range", "out of memory", "bad argument", else
 *  its bit pattern ("status 0x80001234").
 *
 *  The one table of status text: the exceptions below, the Python package
 *  and the command-line tool all take their wording from here. */
inline std::string statusMessage(int32_t status) {
    if (status >= 0) return "ok";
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
    /** Unchecked, as std::span's. */
    T& operator[](std::size_t i) const noexcept { return data_[i]; }
    /** @throws std::out_of_range when @p i is not below size(). */
    T& at(std::size_t i) const {
        if (i >= size_) {
            throw std::out_of_range("qmevo::Span::at: index " + std::to_string(i) + " is not below the size " +
                                    std::to_string(size_));
        }
        return data_[i];
    }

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

/**
 * @brief One chain's answer to a per-chain query (FeatureSet::chainBoxes and
 *        the others): the status the query on that chain's features gave, and
 *        its value when the status is not negative.
 *
 * @c status is errNoFeatures when no feature of the chain takes part (its
 * value is then zero, never a box to use), errOutOfRange when the chain does
 * not lie within the features (a negative start or length, or start + length
 * beyond numFeatures), and otherwise the status of the C query on the chain's
 * features, as one set per chain would give it.
 */
template <typename T>
struct ChainResult {
    int32_t status = errNoFeatures;
    T value{};
    /** Whether @c value holds the chain's answer. */
    bool ok() const noexcept { return status >= 0; }
};

/** @brief A client-from-image transform: scale, then rotate (radians), then translate. */
struct Transform {
    double scale = 1.0;
    double rotation = 0.0;
    double tx = 0.0;
    double ty = 0.0;
};

namespace detail {

// What construction leaves in a record, as constants: counts 0, no blocks,
// the null rectangle, empty vectors without storage, and a handle referring
// to nothing, which qsys.h defines as a null object pointer. A moved-from
// object reads through these, so it holds nothing until it is written to and
// its move needs neither an allocation nor a call that could fail.
inline const qmevo_synth_featureSet& emptyFeatureSet() noexcept {
    static const qmevo_synth_featureSet empty{};
    return empty;
}
inline const qfeat_featureletChainSet& emptyChainSet() noexcept {
    static const qfeat_featureletChainSet empty{};
    return empty;
}

}  // namespace detail

/**
 * @brief Owns one featurelet chain set: the result of a conversion, in client coordinates.
 *
 * Movable, not copyable. A moved-from chain set is a valid empty chain set:
 * its views are empty, and converting into it works.
 */
class ChainSet {
public:
    /** @throws Error when the chain set cannot be constructed (nothing is left behind). */
    ChainSet() : record_(makeRecord()) {}
    ~ChainSet() {
        if (record_) (void)qfeat_featureletChainSet_destruct(record_.get());
    }
    /** Takes @p other's record; @p other is left empty, holding nothing. */
    ChainSet(ChainSet&& other) noexcept = default;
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
    int32_t numChains() const noexcept { return raw()->numChains; }
    /** The featurelets, one per feature, in feature order. */
    Span<const qfeat_featurelet> featurelets() const {
        return record_ ? view(&record_->featurelets) : Span<const qfeat_featurelet>{};
    }
    /** Per chain: its start, length and closed values, as the feature set gave them. */
    Span<const int32_t> chainStart() const { return record_ ? view(&record_->chainStart) : Span<const int32_t>{}; }
    Span<const int32_t> chainLength() const { return record_ ? view(&record_->chainLength) : Span<const int32_t>{}; }
    Span<const int32_t> chainClosed() const { return record_ ? view(&record_->chainClosed) : Span<const int32_t>{}; }

    /** The C record, for calls this class does not cover. A moved-from chain
     *  set gets a record of its own here. @throws Error when it cannot be constructed. */
    qfeat_featureletChainSet* raw() {
        if (!record_) record_ = makeRecord();
        return record_.get();
    }
    /** The C record, only to read; a moved-from chain set gives a constant empty one. */
    const qfeat_featureletChainSet* raw() const noexcept { return record_ ? record_.get() : &detail::emptyChainSet(); }

private:
    static std::unique_ptr<qfeat_featureletChainSet> makeRecord() {
        auto record = std::make_unique<qfeat_featureletChainSet>();
        check(qfeat_featureletChainSet_construct(record.get()));
        return record;
    }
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

    // Null only after a move: the object then reads as empty.
    std::unique_ptr<qfeat_featureletChainSet> record_;
};

/**
 * @brief Owns one feature set.
 *
 * Copying deep-copies both blocks and the rectangle and shares the
 * transform (constructCopy); copy-assignment does the same through assign;
 * moves transfer ownership and leave the source a valid empty set, which
 * holds nothing until it is written to: every member works on it, queries
 * give what an empty set gives. The feature and chain records are the
 * caller's to fill, through features() and chains() after sizing; records
 * that sizing adds are zero, as std::vector::resize gives them.
 */
class FeatureSet {
public:
    /** @brief An empty set. @throws Error when it cannot be constructed. */
    FeatureSet() : record_(makeRecord()) {}

    /** @brief A set of @p numFeatures features and @p numChains chains, every
     *  record zero. @throws OutOfRangeError for a negative count, Error when a
     *  block cannot be obtained; nothing is left behind. */
    FeatureSet(int32_t numFeatures, int32_t numChains) : FeatureSet() { alloc(numFeatures, numChains); }

    /** @brief A deep copy sharing the transform. @throws Error; a failed copy
     *  has already been destructed by the library, so nothing is left behind. */
    FeatureSet(const FeatureSet& other) : record_(std::make_unique<qmevo_synth_featureSet>()) {
        const int32_t status = qmevo_synth_featureSet_constructCopy(record_.get(), other.raw());
        if (status < 0) check(status);
    }

    /** @brief Copies @p other over this set. @throws Error; on failure this
     *  set is left empty (cleared), never half-copied. */
    FeatureSet& operator=(const FeatureSet& other) {
        if (this == &other) return *this;
        qmevo_synth_featureSet* target = raw();
        const int32_t status = qmevo_synth_featureSet_assign(target, other.raw());
        if (status < 0) {
            (void)qmevo_synth_featureSet_clear(target);
            check(status);
        }
        return *this;
    }

    /** Takes @p other's record; @p other is left empty, holding nothing. */
    FeatureSet(FeatureSet&& other) noexcept = default;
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

    /** @brief Sizes both blocks; records it adds are zero.
     *  @throws OutOfRangeError (nothing changed), Error (see the C function
     *  for what a failing resize leaves; any records added are zero). */
    void alloc(int32_t numFeatures, int32_t numChains) {
        qmevo_synth_featureSet* r = raw();
        const int32_t oldFeatures = r->numFeatures;
        const int32_t oldChains = r->numChains;
        const int32_t status = qmevo_synth_featureSet_alloc(r, numFeatures, numChains);
        zeroFrom(r->features, oldFeatures, r->numFeatures);
        zeroFrom(r->chains, oldChains, r->numChains);
        check(status);
    }
    /** @brief Sizes the feature block only; records it adds are zero.
     *  @throws OutOfRangeError, Error; nothing changes. */
    void resize(int32_t numFeatures) {
        qmevo_synth_featureSet* r = raw();
        const int32_t oldFeatures = r->numFeatures;
        const int32_t status = qmevo_synth_featureSet_resize(r, numFeatures);
        zeroFrom(r->features, oldFeatures, r->numFeatures);
        check(status);
    }
    /** @brief Empties the set; it stays usable. @throws Error. */
    void clear() {
        if (record_) check(qmevo_synth_featureSet_clear(record_.get()));
    }

    int32_t numFeatures() const noexcept { return raw()->numFeatures; }
    int32_t numChains() const noexcept { return raw()->numChains; }
    Span<qmevo_synth_feature> features() noexcept {
        const qmevo_synth_featureSet* r = std::as_const(*this).raw();
        return {r->features, count(r->numFeatures)};
    }
    Span<const qmevo_synth_feature> features() const noexcept { return {raw()->features, count(raw()->numFeatures)}; }
    Span<qmevo_synth_chain> chains() noexcept {
        const qmevo_synth_featureSet* r = std::as_const(*this).raw();
        return {r->chains, count(r->numChains)};
    }
    Span<const qmevo_synth_chain> chains() const noexcept { return {raw()->chains, count(raw()->numChains)}; }
    /** The integer rectangle the set carries; the library never interprets it.
     *  @throws Error when a moved-from set cannot get a record of its own. */
    qstd_rect32& rect() { return raw()->rect; }
    const qstd_rect32& rect() const noexcept { return raw()->rect; }

    /** @brief Puts a new transform behind the set's handle: scale, then rotate
     *  (radians), then translate, so `set.setTransform({0.5, 0.0, 10.0, 20.0})`
     *  halves, keeps the direction and moves by (10, 20).
     *  @throws Error (bad argument for a non-finite value or a zero scale);
     *  the set's transform is then unchanged. */
    void setTransform(const Transform& t) {
        qxform_affine xf;
        check(qxform_affine_initScaleRotateTranslate(&xf, t.scale, t.rotation, t.tx, t.ty));
        setTransform(xf);
    }
    /** @brief The same for a general affine transform. A template taking
     *  exactly qxform_affine, so that a braced list of four values always
     *  means a Transform rather than being ambiguous between the two. */
    template <typename Affine, typename = std::enable_if_t<std::is_same_v<Affine, qxform_affine>>>
    void setTransform(const Affine& xf) {
        check(qxform_affine_share(&xf, &raw()->clientFromImageXform));
    }
    /** @brief Shares the transform of @p other, as copies do. */
    void shareTransform(const FeatureSet& other) {
        if (!record_ && !other.hasTransform()) return;
        check(qstd_ptrhConst_assign(&raw()->clientFromImageXform, &other.raw()->clientFromImageXform));
    }
    /** @brief Drops the transform: conversion then maps as the identity. */
    void resetTransform() {
        if (record_) check(qstd_ptrhConst_assignShared(&record_->clientFromImageXform, nullptr));
    }
    /** @brief Whether the set has a transform. */
    bool hasTransform() const noexcept { return qstd_ptrhConst_get(&raw()->clientFromImageXform) != nullptr; }
    /** @brief The transform's coefficients; the identity when the set has none. */
    qxform_affine transform() const {
        qxform_affine xf;
        check(qxform_affine_fromHandle(&raw()->clientFromImageXform, &xf));
        return xf;
    }

    /** @brief The exact box of the positions that take part; the null box
     *  (all 0) when none does. @throws Error. */
    Box boundingBoxExact(bool weighted = false) const {
        qstd_rectD r;
        check(qmevo_synth_featureSet_getImageBoundingBoxExact(raw(), weighted ? 1 : 0, nullptr, &r));
        return {r.x, r.y, r.width, r.height};
    }
    /** @brief The box in whole pixels; the null box (all 0) when no feature
     *  takes part. @throws Error. */
    IntBox boundingBox(bool weighted = false) const {
        qstd_rect32 r;
        check(qmevo_synth_featureSet_getImageBoundingBoxExact(raw(), weighted ? 1 : 0, &r, nullptr));
        return {r.x, r.y, r.width, r.height};
    }
    /** @brief The enclosing rectangle on the principal axes, with its corners.
     *  @throws NoFeaturesError when no feature takes part, Error otherwise. */
    PrincipalRect principalRect(bool weighted = false) const {
        PrincipalRect out{};
        check(principalRectOf(*raw(), weighted, &out));
        return out;
    }

    /**
     * @brief Calls @p f(j, part) for every chain j in order, @p part being a
     *        read-only feature set of that chain's features alone, or null
     *        when the chain does not lie within the features.
     *
     * No feature is copied: @p part points into this set's feature block. It
     * has no chains, no transform and the null rectangle, owns nothing and
     * lives only during the call; pass it to the geometry queries alone
     * (getImageBoundingBoxExact, getEncloseImagePrincipalRect), which read
     * only numFeatures and the features, never to a function that sizes,
     * clears, copies or destructs a set. Their answers on it are bit for bit
     * those of a set built from the chain's features.
     */
    template <typename F>
    void forEachChain(F&& f) const {
        const qmevo_synth_featureSet* r = raw();
        for (std::size_t j = 0; j < count(r->numChains); ++j) {
            const qmevo_synth_chain& c = r->chains[j];
            if (c.start < 0 || c.length < 0 || static_cast<int64_t>(c.start) + c.length > r->numFeatures) {
                f(j, static_cast<const qmevo_synth_featureSet*>(nullptr));
                continue;
            }
            // Value-initialised: no chains, a null handle, the null rectangle.
            // Sound only because the queries read numFeatures and the first
            // numFeatures records and nothing else: the record is never
            // destructed, sized or cleared, which would free or move memory
            // that the parent owns.
            qmevo_synth_featureSet part{};
            part.numFeatures = c.length;
            part.features = c.length > 0 ? r->features + c.start : nullptr;
            f(j, static_cast<const qmevo_synth_featureSet*>(&part));
        }
    }

    /** @brief Per chain, the box in whole pixels of its features (see
     *  ChainResult for the statuses); no copy of the features. @throws
     *  std::bad_alloc only. */
    std::vector<ChainResult<IntBox>> chainBoxes(bool weighted = false) const {
        return perChain<IntBox>(weighted, [weighted](const qmevo_synth_featureSet& part, IntBox* out) {
            qstd_rect32 r;
            const int32_t status =
                qmevo_synth_featureSet_getImageBoundingBoxExact(&part, weighted ? 1 : 0, &r, nullptr);
            *out = IntBox{r.x, r.y, r.width, r.height};
            return status;
        });
    }
    /** @brief Per chain, the exact box of its features. @throws std::bad_alloc only. */
    std::vector<ChainResult<Box>> chainBoxesExact(bool weighted = false) const {
        return perChain<Box>(weighted, [weighted](const qmevo_synth_featureSet& part, Box* out) {
            qstd_rectD r;
            const int32_t status =
                qmevo_synth_featureSet_getImageBoundingBoxExact(&part, weighted ? 1 : 0, nullptr, &r);
            *out = Box{r.x, r.y, r.width, r.height};
            return status;
        });
    }
    /** @brief Per chain, the enclosing rectangle on the principal axes of its
     *  features; a chain's failure is its status, never thrown. @throws std::bad_alloc only. */
    std::vector<ChainResult<PrincipalRect>> chainPrincipalRects(bool weighted = false) const {
        return perChain<PrincipalRect>(weighted, [weighted](const qmevo_synth_featureSet& part, PrincipalRect* out) {
            return principalRectOf(part, weighted, out);
        });
    }

    /** @brief The principal rectangle of @p set with its corners, as a status:
     *  what principalRect() gives, for a record this class does not own. */
    static int32_t principalRectOf(const qmevo_synth_featureSet& set, bool weighted, PrincipalRect* out) {
        qmath_shapeAffineRect r;
        int32_t status = qmevo_synth_featureSet_getEncloseImagePrincipalRect(&set, weighted ? 1 : 0, &r);
        if (status < 0) return status;
        qmath_vect corners[4];
        const int32_t cornerStatus = qmath_shapeAffineRect_getCorners(&r, corners);
        if (cornerStatus < 0) return cornerStatus;
        const qmath_vect c = qmath_shapeAffineRect_getCenter(&r);
        *out = PrincipalRect{{c.x, c.y},
                             qmath_shapeAffineRect_getXLength(&r),
                             qmath_shapeAffineRect_getYLength(&r),
                             qmath_shapeAffineRect_getXRotation(&r),
                             {}};
        for (std::size_t i = 0; i < 4; ++i) out->corners[i] = Point{corners[i].x, corners[i].y};
        return status;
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
    void convert(ChainSet& into) const { check(qmevo_synth_featureSet_convert(raw(), into.raw())); }

    /** The C record, for calls this class does not cover. A moved-from set
     *  gets a record of its own here. @throws Error when it cannot be constructed. */
    qmevo_synth_featureSet* raw() {
        if (!record_) record_ = makeRecord();
        return record_.get();
    }
    /** The C record, only to read; a moved-from set gives a constant empty one. */
    const qmevo_synth_featureSet* raw() const noexcept { return record_ ? record_.get() : &detail::emptyFeatureSet(); }

private:
    // Value-initialised first, so the rectangle, which construction does not
    // write, starts as the null rectangle.
    static std::unique_ptr<qmevo_synth_featureSet> makeRecord() {
        auto record = std::make_unique<qmevo_synth_featureSet>();
        check(qmevo_synth_featureSet_construct(record.get()));
        return record;
    }
    static std::size_t count(int32_t n) noexcept { return n > 0 ? static_cast<std::size_t>(n) : 0; }
    // One query per chain. The box queries succeed on a chain where nothing
    // takes part and leave the null box; here that chain says errNoFeatures,
    // so that a zero box is never mistaken for an answer.
    template <typename T, typename Query>
    std::vector<ChainResult<T>> perChain(bool weighted, Query query) const {
        std::vector<ChainResult<T>> out(count(raw()->numChains));
        forEachChain([&](std::size_t j, const qmevo_synth_featureSet* part) {
            ChainResult<T>& res = out[j];
            if (part == nullptr) {
                res.status = errOutOfRange;
                return;
            }
            bool any = false;
            for (int32_t i = 0; i < part->numFeatures && !any; ++i) {
                any = qmevo_synth_feature_takesPart(&part->features[i], weighted ? 1 : 0) != 0;
            }
            if (!any) {
                res.status = errNoFeatures;
                return;
            }
            T value{};
            res.status = query(*part, &value);
            if (res.status >= 0) res.value = value;
        });
        return out;
    }
    // The C functions leave grown records as the allocator gave them; here
    // they are zero, so no earlier contents of the process's memory show.
    template <typename Record>
    static void zeroFrom(Record* block, int32_t from, int32_t to) noexcept {
        if (to > from) std::fill(block + from, block + to, Record{});
    }

    // Null only after a move: the object then reads as empty.
    std::unique_ptr<qmevo_synth_featureSet> record_;
};

}  // namespace qmevo

#endif
