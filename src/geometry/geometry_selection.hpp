// Which features take part in a geometry query.
#ifndef QMEVO_GEOMETRY_SELECTION_HPP
#define QMEVO_GEOMETRY_SELECTION_HPP

#include <cstdint>

#include "qmevo/synth_featureSet.h"

namespace qmevo::geometry {

// "Not <= 0" rather than "> 0": a NaN weight takes part, 0.0 and -0.0 do not.
inline bool takesPart(const qmevo_synth_feature& feature, bool weightedOnly) {
    return !weightedOnly || !(feature.weight <= 0.0f);
}

// A negative count, which a set never holds, reads as empty.
inline int32_t featureCount(const qmevo_synth_featureSet* set) {
    return set->numFeatures > 0 ? set->numFeatures : 0;
}

}  // namespace qmevo::geometry

#endif
