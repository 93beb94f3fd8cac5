// Running the library's queries and conversion on one input.
#ifndef QMEVO_FEATURES_RUN_HPP
#define QMEVO_FEATURES_RUN_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qmevo/synth_featureSet.hpp"
#include "qmevo_trig.hpp"
#include "reader_rules.hpp"

namespace qmevo::report {

using qmevo::trig::kPi;

// The two queries over one selection of features.
struct Queries {
    int32_t numFeatures = 0;
    int32_t takingPart = 0;  // features the selection keeps
    int32_t boxStatus = 0;
    qstd_rect32 box{};
    qstd_rectD boxExact{};
    int32_t rectStatus = 0;
    qmath_vect center{};
    double xLength = 0.0, yLength = 0.0, angle = 0.0;  // angle: the first side's, radians
    qmath_vect corners[4]{};
    bool haveBox() const { return boxStatus >= 0 && takingPart > 0; }
    bool haveRect() const { return rectStatus >= 0; }
};

struct Results {
    Queries all;
    std::vector<Queries> perChain;  // filled when asked for
    int32_t convertStatus = 0;
    int64_t numFeaturelets = 0;
    int32_t numChains = 0;
    int64_t flagCounts[4] = {0, 0, 0, 0};
    qstd_rectD clientBox{};
    qfeat_featurelet first{};
    int32_t setupStatus = 0;  // sizing the set or sharing the transform
    // The feature set the queries ran on, kept for drawing.
    std::shared_ptr<const qmevo_synth_featureSet> set;
    // The conversion's result, kept when asked for (RunOptions::keepFeaturelets).
    std::shared_ptr<const qmevo::ChainSet> chainSet;
    // The first failing status of the queries on the whole set or of the
    // conversion, else 0. A chain with nothing taking part is a result (none
    // for that chain), not a failure; any other failing chain query is one.
    int32_t firstFailure() const;
};

struct RunOptions {
    bool weighted = false;
    bool perChain = false;
    // Keep the featurelets in Results::chainSet. Otherwise they are made a
    // slice at a time for the summary and never held all at once.
    bool keepFeaturelets = false;
    qmevo::Transform transform;  // rotation in radians
    double rotationDeg = 0.0;    // the rotation as given, for the report
};

// Runs everything on `input`, in the set that holds its records (no copy
// when they were read with readers::inputInSet(); the set then takes the
// transform). False only when the set cannot be built (`results.setupStatus`
// says why); query failures are in the results.
bool run(readers::Input& input, const RunOptions& options, Results* results);

}  // namespace qmevo::report

#endif
