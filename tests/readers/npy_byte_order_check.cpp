// The committed .npy files of known values, read and compared, with nothing
// but the C++ library: built for the host in the test suite, and for an
// emulated big-endian host by .ci/readers_big_endian.sh, where a reader that
// took the host's byte order for the file's would misread the '<' files.
//   npy_byte_order_check FOLDER
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "npy_reader.hpp"

namespace {

// Compares the bytes, not the values, so 0.0f and -0.0f count as different, which == would let
// through. The single T keeps both arguments the same type and size.
template <typename T>
bool same(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A file that can't be opened gives an empty string and no error here, so a missing file has to
// show up in the caller's checks on the parsed result.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: npy_byte_order_check FOLDER\n");
        return 2;
    }
    // Rows are in file order and must match the committed files bit for bit. 1e300 and 5e-324
    // don't fit in a float, so a detour through one would show, and -0.0f tests the sign bit. With
    // its bytes reversed, 1.5 (0x3FF8000000000000) would read as a tiny subnormal.
    const qmevo_synth_feature known[] = {
        {1.5, -2.25, 0.5f, 1.0f, 2.0f, 1},
        {1e300, 3.0, -3.25f, 0.0f, -0.0f, -7},
        {4096.125, 5e-324, 1.0f, 0.25f, 100.0f, 0},
    };
    int failures = 0;
    for (const char* name : {"features_records_le.npy", "features_records_be.npy", "features_columns_le.npy",
                             "features_columns_be.npy", "features_fortran_be.npy"}) {
        qmevo::readers::Input in;
        std::string error;
        const std::string path = std::string(argv[1]) + "/" + name;
        // The count is checked before the row loop, which indexes exactly three features.
        if (!qmevo::readers::parseFeaturesNpy(readFile(path), name, &in, &error) || in.features.size() != 3) {
            std::printf("FAIL %s: %s\n", name, error.c_str());
            ++failures;
            continue;
        }
        for (size_t i = 0; i < 3; ++i) {
            const qmevo_synth_feature& a = in.features[i];
            const qmevo_synth_feature& b = known[i];
            if (!same(a.x, b.x) || !same(a.y, b.y) || !same(a.angle, b.angle) || !same(a.weight, b.weight) ||
                !same(a.magnitude, b.magnitude) || a.flag != b.flag) {
                std::printf("FAIL %s row %zu: %g %g %g %g %g %d\n", name, i, a.x, a.y, static_cast<double>(a.angle),
                            static_cast<double>(a.weight), static_cast<double>(a.magnitude), a.flag);
                ++failures;
            }
        }
    }
    for (const char* name : {"chains_le.npy", "chains_be.npy"}) {
        qmevo::readers::Input in;
        std::string error;
        const std::string path = std::string(argv[1]) + "/" + name;
        const bool ok = qmevo::readers::parseChainsNpy(readFile(path), name, &in, &error);
        // The size test comes before the indexing, so || stops there unless there are exactly two
        // chains.
        if (!ok || in.chains.size() != 2 || in.chains[0].start != 0 || in.chains[0].length != 2 ||
            in.chains[0].closed != 1 || in.chains[1].start != 2 || in.chains[1].length != 1 ||
            in.chains[1].closed != 0) {
            std::printf("FAIL %s: %s\n", name, error.c_str());
            ++failures;
        }
    }
    // An unsigned 1 stores its low byte first on a little-endian host, so the copied byte is 1
    // there and 0 on a big-endian one. This affects only the printed line, not the exit code.
    const unsigned probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    std::printf("%s on a %s-endian host\n", failures == 0 ? "ok" : "FAILED", first == 1 ? "little" : "big");
    return failures == 0 ? 0 : 1;
}
