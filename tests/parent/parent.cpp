// Built inside a parent project with -Wold-style-cast -Werror: the headers
// and their status constants compile there.
#include <qmevo/synth_featureSet.h>
#include <qplatform/qsys.h>

#include <cstdio>
#include <qmevo/synth_featureSet.hpp>

int main() {
    constexpr int32_t statuses[] = {errOutOfRange, errNoFeatures, qsys_errOutOfMemory, qsys_errBadArgument};
    for (const int32_t s : statuses) {
        if (s >= 0) return 1;
    }
    qmevo::FeatureSet set(2, 0);
    set.features()[0] = qmevo_synth_feature{0.0, 0.0, 0.0f, 1.0f, 1.0f, 1};
    set.features()[1] = qmevo_synth_feature{0.0, 2.0, 0.0f, 1.0f, 1.0f, 1};
    if (qmevo_synth_featureSet_resize(set.raw(), -1) != errOutOfRange) return 2;
    std::printf("parent project: first side %.1f\n", set.principalRect().xLength);
    return set.principalRect().xLength == 2.0 ? 0 : 3;
}
