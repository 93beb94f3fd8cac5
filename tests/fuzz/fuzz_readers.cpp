// libFuzzer target: the readers of every format in the table on arbitrary
// bytes, under names the table gives. Whatever they accept must meet their
// own rules: positions finite, chains within the features; whatever they
// refuse must say where, on one line. Each format's reader must give the same
// answer for the bytes whole and cut in two anywhere, and the reader of any
// input (gzip, and the format that bids for the first bytes and the name)
// must agree with that format's reader on what it decoded.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "input_reader.hpp"

namespace {

using qmevo::readers::Contents;
using qmevo::readers::Input;
using qmevo::readers::InputFormat;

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

void checkRefused(const std::string& error, const std::string& source) {
    CHECK(error.rfind(source + ":", 0) == 0);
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

// `bytes` read by `format`'s own reader, whole or in two pieces cut at `cut`
// (0: whole).
bool readAs(const InputFormat& format, std::string_view bytes, size_t cut, const std::string& source, Contents contents,
            bool allowNonfinite, Input* out, std::string* error) {
    const auto reader = format.open(source, contents, allowNonfinite, out);
    if (cut == 0) return reader->feed(bytes, error) && reader->finish(error);
    return reader->feed(bytes.substr(0, cut), error) && reader->feed(bytes.substr(cut), error) && reader->finish(error);
}

// A name for a file of `format`: `stem` and its first suffix.
std::string nameFor(const InputFormat& format, const char* stem) {
    return stem + (format.suffixes.empty() ? "." + std::string(format.name) : std::string(format.suffixes[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Cut in two where the first byte says.
    const size_t cut = size > 1 ? 1 + data[0] % (size - 1) : 0;
    std::vector<std::string> names = {"a.in"};  // a name no format claims
    for (const InputFormat& format : qmevo::readers::inputFormats()) {
        const std::string source = nameFor(format, "f");
        names.push_back(nameFor(format, "a"));
        Input whole;
        std::string wholeError;
        for (const bool allow : {false, true}) {
            Input in;
            std::string error;
            const bool ok = readAs(format, bytes, 0, source, Contents::Features, allow, &in, &error);
            if (ok) {
                checkAccepted(in, false);
            } else {
                checkRefused(error, source);
            }
            if (allow) continue;
            whole = std::move(in);
            wholeError = error;
            if (cut == 0) continue;
            Input pieces;
            error.clear();
            CHECK(readAs(format, bytes, cut, source, Contents::Features, false, &pieces, &error) == ok);
            CHECK(error == wholeError);
            CHECK(!ok || sameRecords(pieces, whole));
        }
        if (format.chains == qmevo::readers::ChainsFrom::ChainsFile) {
            Input chains;
            std::string error;
            const std::string chainsSource = nameFor(format, "c");
            if (!readAs(format, bytes, 0, chainsSource, Contents::Chains, false, &chains, &error)) {
                checkRefused(error, chainsSource);
            }
        }
    }
    // Any input, gzip included, under each name: the format that bids for it
    // reads the same records as when it is asked directly.
    const bool compressed = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    for (const std::string& name : names) {
        Input any;
        std::string error;
        const bool ok = qmevo::readers::readInputBytes(bytes, name, qmevo::readers::InputOptions{}, &any, &error);
        if (!ok) {
            checkRefused(error, name);
            continue;
        }
        checkAccepted(any, true);
        if (compressed) continue;
        Input direct;
        const InputFormat& chosen = qmevo::readers::chooseFormat(bytes.substr(0, qmevo::readers::bidBytes()), name);
        CHECK(readAs(chosen, bytes, 0, name, Contents::Features, false, &direct, &error));
        CHECK(sameRecords(any, direct));
    }
    return 0;
}
