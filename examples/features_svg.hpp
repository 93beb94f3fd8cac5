// A picture of the features and the two query results.
#ifndef QMEVO_FEATURES_SVG_HPP
#define QMEVO_FEATURES_SVG_HPP

#include <string>
#include <vector>

#include "qmevo/synth_featureSet.h"

namespace qmevo::tool {

struct Picture {
    const qmevo_synth_feature* features;
    int32_t numFeatures;
    bool weightedOnly;
    bool haveBox;
    qstd_rectD box;
    bool haveRect;
    qmath_vect corners[4];
    qmath_vect center;
    double xLength, yLength, theta;
};

// SVG text: image coordinates with y down, scaled to fit.
std::string renderSvg(const Picture& picture);

}  // namespace qmevo::tool

#endif
