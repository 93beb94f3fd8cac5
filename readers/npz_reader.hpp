// Reading feature points and chains from .npz bytes, the zip of .npy
// members that numpy.savez and numpy.savez_compressed write, by the rules
// of the .npy reader. Needs nothing but the C++ library and zlib.
#ifndef QMEVO_NPZ_READER_HPP
#define QMEVO_NPZ_READER_HPP

#include <string>
#include <string_view>

#include "reader_rules.hpp"

namespace qmevo::readers {

// The first bytes of a zip: a member's local header, or the end of an
// archive of no members.
constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kZipEmptyMagic = "PK\x05\x06";

// The member names taken, without their ".npy" (np.load's keys):
// - the features as one array, as a .npy file holds them: `features` (what
//   FeatureSet.features gives), `points` (what FeatureSet.from_points
//   takes) or `arr_0` (np.savez's name for an array passed unnamed); or
// - one array per column, as FeatureSet.from_arrays takes them: `x` and `y`
//   (1-D, of one length), and any of `angle`, `weight`, `magnitude`,
//   `flag` (of that length, or of shape () for one value for all);
// - and in either case `chains`, as a chains .npy file holds them.
// Any other member is refused by its name, or skipped with
// `ignoreUnknown`. Members are stored or deflated; a member must inflate to
// exactly its declared size and match its CRC. What reading takes (the
// bytes, each member inflated, the records twice) is held to `limit`
// before each member is inflated, and no member is taken to hold more than
// deflate can give for its compressed size, so a hostile archive is refused
// without its declared sizes being allocated. The records are appended to
// `out`, which a fault leaves as it was.
bool parseFeaturesNpz(std::string_view bytes, const std::string& source, bool ignoreUnknown, const MemoryLimit& limit,
                      Input* out, std::string* error);

// The names taken, for messages and the documentation.
constexpr std::string_view kNpzNames =
    "features (or points, or arr_0) and optionally chains, or x, y, and any of angle, weight, magnitude, flag, "
    "chains";

}  // namespace qmevo::readers

#endif
