/* The selection rule compiled as a caller may compile it: with -ffast-math,
 * under which a compiler may assume that no value is NaN. */
#include <stdint.h>

#include "qmevo/synth_featureSet.h"

int32_t qmevo_test_fastmath_takesPart(const qmevo_synth_feature* feature, int32_t weightedOnly) {
    return qmevo_synth_feature_takesPart(feature, weightedOnly);
}
