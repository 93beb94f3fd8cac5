#include "features_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "qmevo/synth_featureSet.hpp"
#include "set_store.hpp"

namespace qmevo::report {
namespace {

using qmevo::ChainSet;
using qmevo::FeatureSet;

void query(const qmevo_synth_featureSet* set, bool weighted, Queries* q) {
    const int32_t w = weighted ? 1 : 0;
    q->numFeatures = set->numFeatures;
    q->takingPart = 0;
    for (int32_t i = 0; i < set->numFeatures; ++i) q->takingPart += qmevo_synth_feature_takesPart(&set->features[i], w);
    q->boxStatus = qmevo_synth_featureSet_getImageBoundingBoxExact(set, w, &q->box, &q->boxExact);
    qmath_shapeAffineRect rect;
    q->rectStatus = qmevo_synth_featureSet_getEncloseImagePrincipalRect(set, w, &rect);
    if (q->rectStatus >= 0) {
        q->center = qmath_shapeAffineRect_getCenter(&rect);
        q->xLength = qmath_shapeAffineRect_getXLength(&rect);
        q->yLength = qmath_shapeAffineRect_getYLength(&rect);
        q->angle = qmath_shapeAffineRect_getXRotation(&rect);
        (void)qmath_shapeAffineRect_getCorners(&rect, q->corners);
    }
}

}  // namespace

int32_t Results::firstFailure() const {
    if (setupStatus < 0) return setupStatus;
    if (all.boxStatus < 0) return all.boxStatus;
    if (all.rectStatus < 0) return all.rectStatus;
    for (const Queries& q : perChain) {
        if (q.boxStatus < 0 && q.boxStatus != errNoFeatures) return q.boxStatus;
        if (q.rectStatus < 0 && q.rectStatus != errNoFeatures) return q.rectStatus;
    }
    return convertStatus < 0 ? convertStatus : 0;
}

namespace {

// The featurelet summary, summed over the featurelets in their order.
struct Summary {
    int64_t count = 0;
    int64_t flagCounts[4] = {0, 0, 0, 0};
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    qfeat_featurelet first{};

    void add(qmevo::Span<const qfeat_featurelet> f) {
        if (count == 0 && !f.empty()) first = f[0];
        count += static_cast<int64_t>(f.size());
        // fmin and fmax only where they may change the bound (a value not
        // beyond it, or NaN): the same result, without a call per value.
        for (const qfeat_featurelet& g : f) {
            ++flagCounts[g.flags & 3U];
            if (!(g.x > minX)) minX = std::fmin(minX, g.x);
            if (!(g.x < maxX)) maxX = std::fmax(maxX, g.x);
            if (!(g.y > minY)) minY = std::fmin(minY, g.y);
            if (!(g.y < maxY)) maxY = std::fmax(maxY, g.y);
        }
    }
};

// Features converted at a time when the featurelets are not kept.
constexpr int32_t kSlice = int32_t{1} << 16;

// The featurelets of `set` summed without holding them all: a featurelet
// depends only on its feature and the transform, so the features are
// converted a slice at a time, through a record that points into the set's
// block and shares its transform handle, into one chain set reused for
// every slice. The record owns nothing: its handle is a copy of the set's
// that holds no reference of its own, and it is never sized, cleared or
// destructed. Throws qmevo::Error as the conversion of the whole set would.
void summarizeInSlices(const qmevo_synth_featureSet& set, Summary* sum) {
    ChainSet slice;
    qmevo_synth_featureSet part{};
    part.clientFromImageXform = set.clientFromImageXform;
    int32_t at = 0;
    do {
        part.numFeatures = std::min(kSlice, set.numFeatures - at);
        part.features = part.numFeatures > 0 ? set.features + at : nullptr;
        qmevo::check(qmevo_synth_featureSet_convert(&part, slice.raw()));
        sum->add(slice.featurelets());
        at += part.numFeatures;
    } while (at < set.numFeatures);
}

}  // namespace

bool run(readers::Input& input, const RunOptions& options, Results* r) {
    *r = Results{};
    // The library's C++ interface owns the records, read straight into its
    // blocks; its Error carries the status of the call that failed.
    std::shared_ptr<FeatureSet> set;
    try {
        set = readers::shareSet(input);
        set->setTransform(options.transform);
    } catch (const qmevo::Error& e) {
        r->setupStatus = e.status();
        return false;
    } catch (const std::bad_alloc&) {
        r->setupStatus = qsys_errOutOfMemory;
        return false;
    }
    qmevo_synth_featureSet* raw = set->raw();
    r->set = std::shared_ptr<const qmevo_synth_featureSet>(set, raw);

    query(raw, options.weighted, &r->all);

    if (options.perChain) {
        // Each chain's features through the same queries, as a set of their
        // own that points into this one's block: nothing is copied.
        r->perChain.resize(input.chains.size());
        set->forEachChain([&](size_t j, const qmevo_synth_featureSet* part) {
            Queries& q = r->perChain[j];
            if (part == nullptr) {
                q.boxStatus = q.rectStatus = errOutOfRange;
                return;
            }
            query(part, options.weighted, &q);
        });
    }

    try {
        Summary sum;
        std::shared_ptr<ChainSet> kept;
        if (options.keepFeaturelets) {
            kept = std::make_shared<ChainSet>();
            set->convert(*kept);
            sum.add(kept->featurelets());
        } else {
            summarizeInSlices(*raw, &sum);
        }
        r->numFeaturelets = sum.count;
        r->numChains = raw->numChains;
        std::copy(std::begin(sum.flagCounts), std::end(sum.flagCounts), std::begin(r->flagCounts));
        if (sum.count > 0) {
            r->clientBox = qstd_rectD{sum.minX, sum.minY, sum.maxX - sum.minX, sum.maxY - sum.minY};
            r->first = sum.first;
        }
        r->chainSet = std::move(kept);
    } catch (const qmevo::Error& e) {
        r->convertStatus = e.status();
    }
    return true;
}

}  // namespace qmevo::report
