/*
 * Loads parsed features and chains into a feature set, gives it a transform, and gathers box and
 * rectangle queries and a featurelet conversion into one Results. The set is filled and its
 * transform shared before the queries and the conversion read it. Per-chain queries copy slices of
 * the filled set into a second, reused set. Statuses are kept stage by stage, so a failed query
 * does not stop the later stages, and firstFailure picks one out afterwards.
 */
#include "features_run.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qmevo::tool {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A feature set owned for the length of a scope.
class OwnedSet {
public:
    // The destructor destructs the set only if this succeeded. Copying is deleted because two
    // owners would destruct the same set.
    OwnedSet() { constructed_ = qmevo_synth_featureSet_construct(&set_) >= 0; }
    ~OwnedSet() {
        if (constructed_) (void)qmevo_synth_featureSet_destruct(&set_);
    }
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
    bool constructed() const { return constructed_; }
    qmevo_synth_featureSet* get() { return &set_; }

private:
    qmevo_synth_featureSet set_{};
    bool constructed_ = false;
};

void query(const qmevo_synth_featureSet* set, bool weighted, Queries* q) {
    q->numFeatures = set->numFeatures;
    q->takingPart = 0;
    for (int32_t i = 0; i < set->numFeatures; ++i) {
        // Written as a negated comparison so that a NaN weight counts as taking part: weights 1,
        // 0, -2 and NaN give 2.
        if (!weighted || !(set->features[i].weight <= 0.0f)) ++q->takingPart;
    }
    const int32_t w = weighted ? 1 : 0;
    q->boxStatus = qmevo_synth_featureSet_getImageBoundingBoxExact(set, w, &q->box, &q->boxExact);
    qmath_shapeAffineRect rect;
    q->rectStatus = qmevo_synth_featureSet_getEncloseImagePrincipalRect(set, w, &rect);
    // rect is uninitialised until the call above succeeds, so a failed status leaves the fields
    // below untouched.
    if (q->rectStatus >= 0) {
        q->center = qmath_shapeAffineRect_getCenter(&rect);
        q->xLength = qmath_shapeAffineRect_getXLength(&rect);
        q->yLength = qmath_shapeAffineRect_getYLength(&rect);
        q->theta = qmath_shapeAffineRect_getXRotation(&rect);
        (void)qmath_shapeAffineRect_getCorners(&rect, q->corners);
    }
}

}  // namespace

// Reports in the order run works: setup, whole set, chains in input order, conversion. The result
// is negative, or 0 if nothing failed.
int32_t Results::firstFailure() const {
    if (setupStatus < 0) return setupStatus;
    if (all.boxStatus < 0) return all.boxStatus;
    if (all.rectStatus < 0) return all.rectStatus;
    for (const Queries& q : perChain) {
        if (q.boxStatus < 0) return q.boxStatus;
        if (q.rectStatus < 0) return q.rectStatus;
    }
    return convertStatus < 0 ? convertStatus : 0;
}

std::string statusName(int32_t status) {
    if (status >= 0) return "ok";
    if (status == errNoFeatures) return "no features take part";
    if (status == errOutOfRange) return "out of range: a negative count";
    if (status == qsys_errOutOfMemory) return "out of memory";
    if (status == qsys_errBadArgument) return "bad argument: NaN or overflowing positions";
    char buf[48];
    std::snprintf(buf, sizeof buf, "status 0x%08X", static_cast<unsigned>(status));
    return buf;
}

// False means setup failed, with the reason in setupStatus. True still allows failed queries or a
// failed conversion, so callers must check those statuses too.
bool run(Input& input, const RunOptions& options, Results* r) {
    *r = Results{};
    auto owned = std::make_shared<OwnedSet>();
    if (!owned->constructed()) {
        r->setupStatus = qsys_errOutOfMemory;
        return false;
    }
    qmevo_synth_featureSet* set = owned->get();
    // Shares ownership with `owned` but points at the set inside it, so the set lives until the
    // last copy of r->set goes.
    r->set = std::shared_ptr<const qmevo_synth_featureSet>(owned, set);
    // The casts need counts within INT32_MAX, which parseFeaturesCsv enforces.
    const auto nf = static_cast<int32_t>(input.features.size());
    const auto nc = static_cast<int32_t>(input.chains.size());
    r->setupStatus = qmevo_synth_featureSet_alloc(set, nf, nc);
    if (r->setupStatus < 0) return false;
    if (nf > 0) std::memcpy(set->features, input.features.data(), input.features.size() * sizeof(qmevo_synth_feature));
    if (nc > 0) std::memcpy(set->chains, input.chains.data(), input.chains.size() * sizeof(qmevo_synth_chain));
    // Swapping with an empty vector frees the memory, which clear() need not do. Later code must
    // read set->features instead.
    if (options.releaseInput) std::vector<qmevo_synth_feature>().swap(input.features);

    const Transform& t = options.transform;
    qxform_affine xf;
    r->setupStatus = qxform_affine_initScaleRotateTranslate(&xf, t.scale, t.rotationDeg * kPi / 180.0, t.tx, t.ty);
    if (r->setupStatus >= 0) r->setupStatus = qxform_affine_share(&xf, &set->clientFromImageXform);
    if (r->setupStatus < 0) return false;

    query(set, options.weighted, &r->all);

    if (options.perChain) {
        // Each chain's features as a set of their own, through the same queries.
        OwnedSet chainOwned;
        if (!chainOwned.constructed()) {
            r->setupStatus = qsys_errOutOfMemory;
            return false;
        }
        qmevo_synth_featureSet* part = chainOwned.get();
        r->perChain.reserve(input.chains.size());
        for (const qmevo_synth_chain& c : input.chains) {
            Queries q;
            const int32_t status = qmevo_synth_featureSet_resize(part, c.length);
            if (status < 0) {
                // A failed chain still gets its entry, keeping perChain[j] matched to chain j.
                q.boxStatus = q.rectStatus = status;
            } else {
                if (c.length > 0) {
                    // No bounds check here: start and length must already lie within the features.
                    // Start 3, length 2 copies features 3 and 4.
                    std::memcpy(part->features, set->features + c.start,
                                static_cast<size_t>(c.length) * sizeof(qmevo_synth_feature));
                }
                query(part, options.weighted, &q);
            }
            r->perChain.push_back(q);
        }
    }

    qfeat_featureletChainSet chains;
    if (qfeat_featureletChainSet_construct(&chains) < 0) {
        r->convertStatus = qsys_errOutOfMemory;
        return true;
    }
    r->convertStatus = qmevo_synth_featureSet_convert(set, &chains);
    if (r->convertStatus >= 0) {
        r->numFeaturelets = qstd_vector_qfeat_featurelet_getSize(&chains.featurelets);
        r->numChains = chains.numChains;
        qfeat_featurelet* f = nullptr;
        (void)qstd_vector_qfeat_featurelet_getBegin(&chains.featurelets, &f);
        double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        for (int64_t i = 0; i < r->numFeaturelets; ++i) {
            // The mask keeps the index within 0 to 3; flags of 6 count under 2.
            ++r->flagCounts[f[i].flags & 3U];
            minX = std::fmin(minX, f[i].x);
            maxX = std::fmax(maxX, f[i].x);
            minY = std::fmin(minY, f[i].y);
            maxY = std::fmax(maxY, f[i].y);
        }
        // Without featurelets the extents are still infinite and there is no f[0] to read. The box
        // holds origin and size: x of 2, 5 and -1 give -1 and width 6.
        if (r->numFeaturelets > 0) {
            r->clientBox = qstd_rectD{minX, minY, maxX - minX, maxY - minY};
            r->first = f[0];
        }
    }
    (void)qfeat_featureletChainSet_destruct(&chains);
    return true;
}

}  // namespace qmevo::tool
