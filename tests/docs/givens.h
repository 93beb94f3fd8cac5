/* What the documentation's C and C++ fragments take as given: n feature
 * records in `points` (also called `my_points`), some of them weighted. */
#ifndef QMEVO_DOC_GIVENS_H
#define QMEVO_DOC_GIVENS_H

#include <qmevo/synth_featureSet.h>

static const int32_t n = 5;
static const qmevo_synth_feature my_points[5] = {
    {12.0, 40.0, 0.0f, 1.0f, 2.0f, 1}, {30.5, 44.0, 0.1f, 1.0f, 2.0f, 1}, {51.0, 47.5, 0.2f, 0.0f, 1.0f, 0},
    {70.0, 52.0, 0.1f, 2.0f, 3.0f, 1}, {88.0, 55.5, 0.0f, 1.0f, 0.0f, 0},
};
#define points my_points

#endif
