// Reading feature points and chains from .npy bytes, by the rules of
// reader_rules.hpp, as the CSV reader reads them. Needs nothing but the C++
// library, so that it builds for any host (the byte-order test runs it on an
// emulated big-endian one).
#ifndef QMEVO_NPY_READER_HPP
#define QMEVO_NPY_READER_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reader_rules.hpp"

namespace qmevo::readers {

// Parses .npy bytes holding features, by the same rules as CSV:
// - a one-dimensional structured array whose fields are named as the CSV
//   columns (x and y required, the others defaulted as in CSV, any order),
//   each float32 or float64 (flag: int32 or int64), or
// - a float32 or float64 array of shape (N, 2) or (N, 6), columns in record
//   order; C or Fortran order.
// Each value is stored by storeValue's rules (an angle of 1e39, a flag of
// 2.7 or NaN are faults). Byte order is decoded as declared ('<' or '>'),
// whatever the host's. Refuses object arrays, shapes with a negative size,
// a header whose dictionary is not exactly descr, fortran_order (True or
// False) and shape, each once, and data shorter or longer than the shape.
// Messages show the header's descr and shape as written. The records are
// appended to `out`, which a fault leaves as it was.
bool parseFeaturesNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error);

// The same, for features whose bytes come in pieces: the header (with
// whatever data came with it) to start(), the rest of the data to data(),
// then finish(). The header sizes `out`'s block once, for the rows of its
// shape, and the data is decoded straight into it: the bytes are never
// held whole. Every message is parseFeaturesNpy's, in the same order: the
// header's at start(), the data's size and then the first faulty row at
// finish(). A fault leaves `out` as it was.
class NpyFeatureStream {
public:
    NpyFeatureStream(std::string source, Input* out);
    NpyFeatureStream(const NpyFeatureStream&) = delete;
    NpyFeatureStream& operator=(const NpyFeatureStream&) = delete;
    ~NpyFeatureStream();
    // `bytes`: at least the whole header (npyTotalBytes() says it is there).
    bool start(std::string_view bytes, std::string* error);
    void data(std::string_view bytes);
    bool finish(std::string* error);

private:
    struct State;
    std::string source_;
    Input* out_;
    std::unique_ptr<State> state_;
    uint64_t got_ = 0;  // data bytes seen with no block to decode them into
};

// Parses .npy bytes holding chains: int32 or int64 of shape (M, 3) (start,
// length, closed), or a structured array with those three integer fields.
bool parseChainsNpy(std::string_view bytes, const std::string& source, Input* out, std::string* error);

// How many bytes in all the .npy file that starts with `bytes` has, by its
// header: 0 while the header is incomplete, 1 once it is known to be no good.
// Lets a reader of a stream stop where the data ends. `records`, when given
// and the header is good, is set to the records it holds (its first size).
uint64_t npyTotalBytes(std::string_view bytes, uint64_t* records = nullptr);

// What a .npy header declares, for a reader that puts arrays together (the
// per-column arrays of a .npz): `descr` the type string, as written (empty
// when descr is a list of fields), `itemBytes` its size (0 when it is no type
// read here), and `data` all that follows the header.
struct NpyHeader {
    std::string descr;
    std::vector<int64_t> shape;
    size_t itemBytes = 0;
    std::string_view data;
};
// False, with `error` set as parseFeaturesNpy sets it, for a header refused.
bool readNpyHeader(std::string_view bytes, const std::string& source, NpyHeader* out, std::string* error);

// The longest header numpy's np.load reads (its max_header_size), and so ours.
constexpr size_t kNpyMaxHeaderBytes = 10000;

}  // namespace qmevo::readers

#endif
