// Records read straight into a feature set of the library: the store that
// the tool, the report and the Python package read with, so that the
// records are held once, in the blocks the queries and the conversion run
// on, and never copied out of the readers' memory into the set's.
#ifndef QMEVO_SET_STORE_HPP
#define QMEVO_SET_STORE_HPP

#include <memory>

#include "qmevo/synth_featureSet.hpp"
#include "reader_rules.hpp"

namespace qmevo::readers {

// An Input whose blocks are those of a feature set of the library.
Input inputInSet();

// The feature set that holds `in`'s records, with exactly its counts: the
// store's own set when `in` came from inputInSet() (no copy), else a set
// the records are copied into. `in` keeps viewing its records, which live
// as long as either holds them. Throws qmevo::Error or std::bad_alloc.
std::shared_ptr<qmevo::FeatureSet> shareSet(Input& in);

// The same, taken out of `in`, which is left empty.
qmevo::FeatureSet takeSet(Input& in);

}  // namespace qmevo::readers

#endif
