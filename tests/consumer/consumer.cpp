// Built against the installed tree in C++17, calling the platform's services too.
#include <qmevo/synth_featureSet.h>
#include <qplatform/qxform.h>
#include <qmevo/synth_featureSet.hpp>

#include <cstdio>

// Puts the same two points through the C functions and then the C++ wrapper, checking the
// principal rectangle and the conversion in both. A failing C call before the conversion exits
// with 1 to 4; a wrong result from either half gives 5.
int main() {
    qmevo_synth_featureSet set;
    if (qmevo_synth_featureSet_construct(&set) < 0) return 1;
    if (qmevo_synth_featureSet_alloc(&set, 2, 1) < 0) return 2;
    set.features[0] = qmevo_synth_feature{0.0, 0.0, 0.0f, 1.0f, 1.0f, 1};
    set.features[1] = qmevo_synth_feature{0.0, 2.0, 0.0f, 1.0f, 1.0f, 1};
    set.chains[0] = qmevo_synth_chain{0, 2, 0};
    qmath_shapeAffineRect rect;
    if (qmevo_synth_featureSet_getEncloseImagePrincipalRect(&set, 0, &rect) < 0) return 3;
    qfeat_featureletChainSet chains;
    if (qfeat_featureletChainSet_construct(&chains) < 0) return 4;
    // Kept for the check below, so a failed conversion still reaches both destruct calls.
    const int32_t status = qmevo_synth_featureSet_convert(&set, &chains);
    std::printf("C++ consumer: first side %.3f at %.4f rad, %lld featurelets\n",
                qmath_shapeAffineRect_getXLength(&rect), qmath_shapeAffineRect_getXRotation(&rect),
                static_cast<long long>(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets)));
    // The points differ only in y, from 0 to 2, so the first side is 2.0 with no rounding and
    // compares exactly.
    const bool ok = status >= 0 && qmath_shapeAffineRect_getXLength(&rect) == 2.0 && chains.numChains == 1;
    (void)qfeat_featureletChainSet_destruct(&chains);
    (void)qmevo_synth_featureSet_destruct(&set);

    // The same through the installed C++ interface.
    qmevo::FeatureSet wrapped(2, 0);
    wrapped.features()[0] = qmevo_synth_feature{0.0, 0.0, 0.0f, 1.0f, 1.0f, 1};
    wrapped.features()[1] = qmevo_synth_feature{0.0, 2.0, 0.0f, 1.0f, 1.0f, 1};
    // No chain is filled in here, so the featurelets are counted instead of the chains.
    const bool wrappedOk = wrapped.principalRect().xLength == 2.0 && wrapped.convert().featurelets().size() == 2;
    return ok && wrappedOk ? 0 : 5;
}
