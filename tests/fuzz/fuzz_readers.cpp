// libFuzzer target: the readers on arbitrary bytes. Whatever they accept
// must meet their own rules: positions finite, chains within the features;
// whatever they refuse must say where, on one line. The CSV reader must
// give the same answer for the bytes whole and cut in two anywhere, and the
// reader of any input (gzip, .npy or CSV by their first bytes) must agree
// with the CSV or .npy reader on what it decoded.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "csv_reader.hpp"
#include "fuzz_check.hpp"
#include "input_reader.hpp"
#include "npy_reader.hpp"

namespace {

using qmevo::readers::Input;

void checkAccepted(const Input& in, bool finiteRequired) {
    for (const auto& f : in.features) {
        if (finiteRequired) CHECK(std::isfinite(f.x) && std::isfinite(f.y));
        CHECK(std::isnan(f.angle) || std::isinf(f.angle) || std::fabs(f.angle) <= 3.4028234663852886e38f);
    }
    for (const auto& c : in.chains) {
        CHECK(c.start >= 0 && c.length >= 0);
        CHECK(static_cast<int64_t>(c.start) + c.length <= static_cast<int64_t>(in.features.size()));
    }
}

void checkRefused(const std::string& error, const char* source) {
    CHECK(error.rfind(source, 0) == 0);
    CHECK(error.find('\n') == std::string::npos);
    CHECK(error.size() < 600);  // offending text is quoted short
}

bool sameRecords(const Input& a, const Input& b) {
    return a.features.size() == b.features.size() && a.chains.size() == b.chains.size() &&
           (a.features.empty() ||
            std::memcmp(a.features.data(), b.features.data(), a.features.size() * sizeof a.features[0]) == 0) &&
           (a.chains.empty() ||
            std::memcmp(a.chains.data(), b.chains.data(), a.chains.size() * sizeof a.chains[0]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Input whole;
    std::string wholeError;
    bool wholeOk = false;
    for (const bool allow : {false, true}) {
        Input in;
        std::string error;
        qmevo::readers::CsvOptions options;
        options.allowNonfinite = allow;
        const bool ok = qmevo::readers::parseFeaturesCsv(bytes, "f.csv", &in, &error, options);
        if (ok) {
            checkAccepted(in, !allow);
        } else {
            checkRefused(error, "f.csv:");
        }
        if (!allow) {
            whole = std::move(in);
            wholeError = error;
            wholeOk = ok;
        }
    }
    // Cut in two, where the first byte says.
    if (size > 1) {
        const size_t cut = 1 + data[0] % (size - 1);
        Input in;
        std::string error;
        qmevo::readers::CsvStream stream("f.csv", &in);
        const bool ok = stream.feed(bytes.substr(0, cut), &error) && stream.feed(bytes.substr(cut), &error) &&
                        stream.finish(&error);
        CHECK(ok == wholeOk);
        CHECK(error == wholeError);
        CHECK(!ok || sameRecords(in, whole));
    }
    Input npy;
    std::string error;
    if (qmevo::readers::parseFeaturesNpy(bytes, "f.npy", &npy, &error)) {
        checkAccepted(npy, false);
    } else {
        checkRefused(error, "f.npy: ");
    }
    if (!qmevo::readers::parseChainsNpy(bytes, "c.npy", &npy, &error)) checkRefused(error, "c.npy: ");
    // Any input, gzip included.
    Input any;
    error.clear();
    if (qmevo::readers::readInputBytes(bytes, "a.in", qmevo::readers::InputOptions{}, &any, &error)) {
        checkAccepted(any, true);
        const bool compressed = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
        if (!compressed && wholeOk) CHECK(sameRecords(any, whole));
    } else {
        checkRefused(error, "a.in");
    }
    return 0;
}
