// The converted featurelets, written out in full for other programs.
#ifndef QMEVO_FEATURES_EXPORT_HPP
#define QMEVO_FEATURES_EXPORT_HPP

#include <string>

#include "qmevo/synth_featureSet.hpp"

namespace qmevo::tool {

enum class ExportFormat { none, npy, npz, csv };

// The format a file name asks for by its ending (.npy, .npz, .csv, in any
// case), .npy for "-" (standard output); none for any other.
ExportFormat exportFormatOf(const std::string& path);

// Writes the chain set to `path` through an OutputFile, so never half-written.
// - .npy: one structured array of the featurelet record, field for field:
//   x, y, angle, magnitude, weight <f8, flags <u4, reserved <u4 (48 bytes).
// - .npz: that array as "featurelets", with the chain arrays "chainStart",
//   "chainLength" and "chainClosed" (<i4), as numpy.savez stores them.
// - .csv: a header x,y,angle,magnitude,weight,flags and one featurelet a
//   line, one table and nothing else (the chains: writeFeatureletChains).
//   Numbers read back to the same bits.
// Little-endian whatever the host. On failure sets `error` to "path: why".
bool writeFeaturelets(const std::string& path, const qmevo::ChainSet& chains, std::string* error);

// The chain set's chains to `path` (.csv) through an OutputFile: a header
// start,length,closed and one chain a line.
bool writeFeatureletChains(const std::string& path, const qmevo::ChainSet& chains, std::string* error);

}  // namespace qmevo::tool

#endif
