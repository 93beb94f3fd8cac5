/* The public header compiled as C11: the record layouts callers rely on. */
#include <stddef.h>
#include <stdint.h>

#include "qmevo/synth_featureSet.h"
#include "qplatform/qxform.h"

/* Pins down the public records at compile time and exercises the interface from plain C at run
   time. The assertions stop the build if a size or offset moves. The two checking functions return
   null on success, or the text of the first condition that failed, which their C++ callers compare
   with null. The last function forwards to the header's selection rule so that C++ tests can
   compare this C11 build of it with others. */
_Static_assert(sizeof(qmevo_synth_feature) == 32, "feature record is 32 bytes");
_Static_assert(offsetof(qmevo_synth_feature, x) == 0, "x");
_Static_assert(offsetof(qmevo_synth_feature, y) == 8, "y");
/* The two doubles fill bytes 0 to 15 and four 4-byte fields fill 16 to 31, so the 32 bytes hold no
   padding. */
_Static_assert(offsetof(qmevo_synth_feature, angle) == 16, "angle");
_Static_assert(offsetof(qmevo_synth_feature, weight) == 20, "weight");
_Static_assert(offsetof(qmevo_synth_feature, magnitude) == 24, "magnitude");
_Static_assert(offsetof(qmevo_synth_feature, flag) == 28, "flag");

_Static_assert(sizeof(qmevo_synth_chain) == 12, "chain record is 12 bytes");
_Static_assert(offsetof(qmevo_synth_chain, start) == 0, "start");
_Static_assert(offsetof(qmevo_synth_chain, length) == 4, "length");
_Static_assert(offsetof(qmevo_synth_chain, closed) == 8, "closed");

_Static_assert(sizeof(qstd_ptrhConst) == sizeof(void*), "a handle is one pointer wide");
_Static_assert(sizeof(qstd_rect32) == 16, "rect32");

/* Field order of the set: each field after the one before it. */
_Static_assert(offsetof(qmevo_synth_featureSet, numFeatures) == 0, "numFeatures first");
/* Order is checked instead of fixed numbers because the offsets after a pointer depend on the
   platform's pointer width. */
_Static_assert(offsetof(qmevo_synth_featureSet, features) > offsetof(qmevo_synth_featureSet, numFeatures), "features");
_Static_assert(offsetof(qmevo_synth_featureSet, rect) > offsetof(qmevo_synth_featureSet, features), "rect");
_Static_assert(offsetof(qmevo_synth_featureSet, numChains) > offsetof(qmevo_synth_featureSet, rect), "numChains");
_Static_assert(offsetof(qmevo_synth_featureSet, chains) > offsetof(qmevo_synth_featureSet, numChains), "chains");
_Static_assert(offsetof(qmevo_synth_featureSet, clientFromImageXform) > offsetof(qmevo_synth_featureSet, chains),
               "clientFromImageXform last");

/* Each check names itself: the first that fails is what the test reports. */
#define FAIL_IF(cond)                   \
    do {                                \
        if ((cond) && failed == NULL) { \
            failed = #cond;             \
        }                               \
    } while (0)

/* Widths and signedness: an all-ones field reads back negative for the signed ones. */
const char* qmevo_test_c_signedness(void) {
    qmevo_synth_feature f = {0};
    qmevo_synth_chain c = {0};
    qmevo_synth_featureSet s = {0};
    /* FAIL_IF refers to this variable by name, so each function using the macro must declare it.
       It points at a string literal, which stays valid after the return. */
    const char* failed = NULL;
    /* Were the field unsigned, -1 would read back as 4294967295 and the >= 0 test below would
       report it. */
    f.flag = -1;
    c.start = -1;
    c.length = -1;
    c.closed = -1;
    s.numFeatures = -1;
    s.numChains = -1;
    FAIL_IF(sizeof f.x != 8 || sizeof f.angle != 4 || sizeof f.weight != 4 || sizeof f.magnitude != 4);
    FAIL_IF(sizeof f.flag != 4 || f.flag >= 0);
    FAIL_IF(sizeof c.start != 4 || c.start >= 0 || c.length >= 0 || c.closed >= 0);
    FAIL_IF(sizeof s.numFeatures != 4 || s.numFeatures >= 0 || sizeof s.numChains != 4 || s.numChains >= 0);
    /* The cast compares the exact bit pattern; the second test needs the constant to stay negative
       as well, since callers detect failure with status < 0. */
    FAIL_IF((uint32_t)errOutOfRange != 0x80000461u || errOutOfRange >= 0);
    FAIL_IF((uint32_t)errNoFeatures != 0x80000582u || errNoFeatures >= 0);
    return failed;
}

/* The typical use from C, end to end; null when every step succeeded. */
const char* qmevo_test_c_roundTrip(void) {
    qmevo_synth_featureSet set;
    qmevo_synth_featureSet copy;
    qfeat_featureletChainSet chains;
    qxform_affine xf;
    qstd_rect32 box;
    qmath_shapeAffineRect principal;
    const char* failed = NULL;
    int32_t i;

    /* Returns at once, as there is nothing yet to destruct. Later failures are noted and the
       function runs on to its cleanup. */
    if (qmevo_synth_featureSet_construct(&set) < 0) return "qmevo_synth_featureSet_construct(&set) < 0";
    FAIL_IF(qmevo_synth_featureSet_alloc(&set, 4, 1) < 0);
    for (i = 0; i < set.numFeatures; ++i) {
        /* Puts the features at (0,0), (2,1), (4,2) and (6,3), all on one line. */
        qmevo_synth_feature f = {2.0 * i, 1.0 * i, 0.0f, 1.0f, 1.0f, 1};
        set.features[i] = f;
    }
    set.chains[0].start = 0;
    /* One open chain covering all four features, so it stays within the set. */
    set.chains[0].length = 4;
    set.chains[0].closed = 0;
    /* Scale 2, no rotation, then a shift by (10, 20): an image x of 6 becomes a client x of 22. */
    FAIL_IF(qxform_affine_initScaleRotateTranslate(&xf, 2.0, 0.0, 10.0, 20.0) < 0);
    FAIL_IF(qxform_affine_share(&xf, &set.clientFromImageXform) < 0);

    FAIL_IF(qmevo_synth_featureSet_getImageBoundingBox(&set, &box) < 0);
    /* x runs from 0 to 6 and y from 0 to 3, so the box starts at the origin and measures 6 by 3. */
    FAIL_IF(box.x != 0 || box.y != 0 || box.width != 6 || box.height != 3);
    FAIL_IF(qmevo_synth_featureSet_getEncloseImagePrincipalRect(&set, 0, &principal) < 0);

    FAIL_IF(qmevo_synth_featureSet_constructCopy(&copy, &set) < 0);
    /* Different addresses show that the copy has its own feature array, so both sets can be
       destructed below. */
    FAIL_IF(copy.numFeatures != 4 || copy.features == set.features);
    FAIL_IF(qfeat_featureletChainSet_construct(&chains) < 0);
    /* Converting the copy, not the original, also shows that the transform came across with it. */
    FAIL_IF(qmevo_synth_featureSet_convert(&copy, &chains) < 0);
    FAIL_IF(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets) != 4 || chains.numChains != 1);
    {
        /* Starts as NULL so that the check below can stop before reading through it. */
        qfeat_featurelet* featurelets = NULL;
        FAIL_IF(qstd_vector_qfeat_featurelet_getBegin(&chains.featurelets, &featurelets) != 0);
        /* The fourth feature has image x 6, so the converted value must be 2 * 6 + 10 = 22, in
           client coordinates. */
        FAIL_IF(featurelets == NULL || featurelets[3].x != 2.0 * 6.0 + 10.0);
    }
    /* FAIL_IF evaluates its condition before looking at failed, so these destructors run even
       after an earlier check has failed. Swapping the two operands in the macro would skip them. */
    FAIL_IF(qfeat_featureletChainSet_destruct(&chains) < 0);
    FAIL_IF(qmevo_synth_featureSet_destruct(&copy) < 0);
    FAIL_IF(qmevo_synth_featureSet_destruct(&set) < 0);
    return failed;
}

/* The selection rule compiled as C11, for the table in test_public_c.cpp. */
int32_t qmevo_test_c_takesPart(const qmevo_synth_feature* feature, int32_t weightedOnly) {
    return qmevo_synth_feature_takesPart(feature, weightedOnly);
}
