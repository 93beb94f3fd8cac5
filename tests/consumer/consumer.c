/* Built against the installed tree in C11, calling only the library's own functions. */
#include <qmevo/synth_featureSet.h>
#include <stdio.h>

int main(void) {
    qmevo_synth_featureSet set;
    qstd_rect32 box;
    int32_t i;
    if (qmevo_synth_featureSet_construct(&set) < 0) return 1;
    if (qmevo_synth_featureSet_alloc(&set, 3, 0) < 0) return 2;
    for (i = 0; i < 3; ++i) {
        qmevo_synth_feature f = {1.5 * i, 2.0 * i, 0.0f, 1.0f, 1.0f, 0};
        set.features[i] = f;
    }
    if (qmevo_synth_featureSet_getImageBoundingBox(&set, &box) < 0) return 3;
    printf("C consumer: box %d %d %d %d\n", box.x, box.y, box.width, box.height);
    if (box.x != 0 || box.y != 0 || box.width != 3 || box.height != 4) return 4;
    /* The header's inline selection rule, which needs no export. */
    set.features[1].weight = 0.0f;
    if (qmevo_synth_feature_takesPart(&set.features[0], 1) != 1 ||
        qmevo_synth_feature_takesPart(&set.features[1], 1) != 0 ||
        qmevo_synth_feature_takesPart(&set.features[1], 0) != 1) {
        return 6;
    }
    return qmevo_synth_featureSet_destruct(&set) < 0 ? 5 : 0;
}
