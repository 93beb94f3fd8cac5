#include "features_run.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "qmevo/synth_featureSet.hpp"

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

bool run(readers::Input& input, const RunOptions& options, Results* r) {
    *r = Results{};
    // The library's C++ interface owns the records; its Error carries the
    // status of the call that failed.
    std::shared_ptr<FeatureSet> set;
    try {
        set = std::make_shared<FeatureSet>(static_cast<int32_t>(input.features.size()),
                                           static_cast<int32_t>(input.chains.size()));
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
    if (!input.features.empty()) {
        std::memcpy(raw->features, input.features.data(), input.features.size() * sizeof(qmevo_synth_feature));
    }
    if (!input.chains.empty()) {
        std::memcpy(raw->chains, input.chains.data(), input.chains.size() * sizeof(qmevo_synth_chain));
    }
    if (options.releaseInput) std::vector<qmevo_synth_feature>().swap(input.features);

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
        auto kept = std::make_shared<ChainSet>();
        ChainSet& chains = *kept;
        set->convert(chains);
        const auto f = chains.featurelets();
        r->numFeaturelets = static_cast<int64_t>(f.size());
        r->numChains = chains.numChains();
        double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        for (const qfeat_featurelet& g : f) {
            ++r->flagCounts[g.flags & 3U];
            minX = std::fmin(minX, g.x);
            maxX = std::fmax(maxX, g.x);
            minY = std::fmin(minY, g.y);
            maxY = std::fmax(maxY, g.y);
        }
        if (r->numFeaturelets > 0) {
            r->clientBox = qstd_rectD{minX, minY, maxX - minX, maxY - minY};
            r->first = f[0];
        }
        if (options.keepFeaturelets) r->chainSet = std::move(kept);
    } catch (const qmevo::Error& e) {
        r->convertStatus = e.status();
    }
    return true;
}

}  // namespace qmevo::report
