// libFuzzer target: the tool's readers on arbitrary bytes. Whatever they
// accept must meet their own rules: positions finite, chains within the
// features; whatever they refuse must say where, on one line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features_csv.hpp"
#include "features_input.hpp"
#include "fuzz_check.hpp"

namespace {

void checkAccepted(const qmevo::tool::Input& in, bool finiteRequired) {
    for (const auto& f : in.features) {
        if (finiteRequired) CHECK(std::isfinite(f.x) && std::isfinite(f.y));
    }
    for (const auto& c : in.chains) {
        CHECK(c.start >= 0 && c.length >= 0);
        CHECK(static_cast<int64_t>(c.start) + c.length <= static_cast<int64_t>(in.features.size()));
    }
}

void checkRefused(const std::string& error, const char* source) {
    CHECK(error.rfind(source, 0) == 0);
    CHECK(error.find('\n') == std::string::npos);
    CHECK(error.size() < 400);  // offending text is quoted short
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const bool allow : {false, true}) {
        qmevo::tool::Input in;
        std::string error;
        qmevo::tool::CsvOptions options;
        options.allowNonfinite = allow;
        if (qmevo::tool::parseFeaturesCsv(bytes, "f.csv", &in, &error, options)) {
            checkAccepted(in, !allow);
        } else {
            checkRefused(error, "f.csv:");
        }
    }
    qmevo::tool::Input npy;
    std::string error;
    if (!qmevo::tool::parseFeaturesNpy(bytes, "f.npy", &npy, &error)) checkRefused(error, "f.npy: ");
    if (!qmevo::tool::parseChainsNpy(bytes, "c.npy", &npy, &error)) checkRefused(error, "c.npy: ");
    return 0;
}
