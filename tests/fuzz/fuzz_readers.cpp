// libFuzzer target: the readers of every format in the table on arbitrary
// bytes, under names the table gives. Whatever they accept must meet their
// own rules: positions finite, chains within the features; whatever they
// refuse must say where, on one line. Each format's reader must give the same
// answer for the bytes whole and cut anywhere, and the reader of any input
// (gzip, and the format that bids for the first bytes and the name) must
// agree with that format's reader on what it decoded. The whole reader must
// read the same from a stream whose reads return the bytes in pieces cut at
// random points, and from gzip members cut at random points, as from the
// bytes whole.
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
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

std::vector<std::string_view> piecesAt(std::string_view bytes, const std::vector<size_t>& cuts);

// `bytes` read by `format`'s own reader, whole or in pieces cut at `cuts`.
bool readAs(const InputFormat& format, std::string_view bytes, const std::vector<size_t>& cuts,
            const std::string& source, Contents contents, bool allowNonfinite, Input* out, std::string* error) {
    const auto reader = format.open(source, contents, allowNonfinite, out);
    for (const std::string_view piece : piecesAt(bytes, cuts)) {
        if (!reader->feed(piece, error)) return false;
    }
    return reader->finish(error);
}

// Cut points from the bytes themselves, so that a replay cuts the same:
// a few anywhere, and as many in the first bytes, where the formats decide
// what they read.
std::vector<size_t> cutsFor(std::string_view bytes, uint64_t salt) {
    uint64_t state = 1469598103934665603ULL ^ salt;
    for (const char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<size_t> cuts;
    if (bytes.size() < 2) return cuts;
    const auto count = static_cast<size_t>(1 + next() % 12);
    for (size_t i = 0; i < count; ++i) {
        const size_t within = i % 2 == 0 ? std::min<size_t>(bytes.size(), 24) : bytes.size();
        cuts.push_back(static_cast<size_t>(1 + next() % (within - 1)));  // within >= 2, so this fits
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

std::vector<std::string_view> piecesAt(std::string_view bytes, const std::vector<size_t>& cuts) {
    std::vector<std::string_view> pieces;
    size_t at = 0;
    for (const size_t c : cuts) {
        pieces.push_back(bytes.substr(at, c - at));
        at = c;
    }
    pieces.push_back(bytes.substr(at));
    return pieces;
}

// Each piece as a gzip member of its own, one after the other.
std::string gzipMembers(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (const std::string_view piece : pieces) {
        z_stream z{};
        CHECK(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
        std::string member(deflateBound(&z, piece.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        z.next_out = reinterpret_cast<Bytef*>(member.data());
        z.avail_out = static_cast<uInt>(member.size());
        CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
        member.resize(member.size() - z.avail_out);
        deflateEnd(&z);
        out += member;
    }
    return out;
}

// `pieces` read by the whole reader from a stream that returns exactly one
// piece a read (a socket of packets), as a pipe may.
bool readStreamed(const std::vector<std::string_view>& pieces, const std::string& name, Input* out,
                  std::string* error) {
    int ends[2];
    CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0);
    std::thread writer([&pieces, w = ends[1]] {
        for (const std::string_view piece : pieces) {
            // An empty packet would read as the end; a refused input closes
            // the other end, and the writer stops.
            for (size_t at = 0; at < piece.size(); at += 65536) {
                const std::string_view part = piece.substr(at, 65536);
                if (send(w, part.data(), part.size(), MSG_NOSIGNAL) < 0) {
                    ::close(w);
                    return;
                }
            }
        }
        ::close(w);
    });
    const bool ok = qmevo::readers::readInputFd(ends[0], name, qmevo::readers::InputOptions{}, out, error);
    ::shutdown(ends[0], SHUT_RDWR);
    writer.join();
    ::close(ends[0]);
    return ok;
}

// A name for a file of `format`: `stem` and its first suffix.
std::string nameFor(const InputFormat& format, const char* stem) {
    return stem + (format.suffixes.empty() ? "." + std::string(format.name) : std::string(format.suffixes[0]));
}

// The message of a .npy longer than its data, as a stream of unknown size
// gives it: "found more" where bytes of known size give the count.
std::string longerNpyAsStreamed(const std::string& error) {
    static const std::regex counted(R"((expected [0-9]+ bytes of data for shape .*, found )[0-9]+$)");
    return std::regex_replace(error, counted, "$1more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<size_t> cuts = cutsFor(bytes, 0);
    std::vector<std::string> names = {"a.in"};  // a name no format claims
    for (const InputFormat& format : qmevo::readers::inputFormats()) {
        const std::string source = nameFor(format, "f");
        names.push_back(nameFor(format, "a"));
        Input whole;
        std::string wholeError;
        for (const bool allow : {false, true}) {
            Input in;
            std::string error;
            const bool ok = readAs(format, bytes, {}, source, Contents::Features, allow, &in, &error);
            if (ok) {
                checkAccepted(in, false);
            } else {
                checkRefused(error, source);
            }
            if (allow) continue;
            whole = std::move(in);
            wholeError = error;
            if (cuts.empty()) continue;
            Input pieces;
            error.clear();
            CHECK(readAs(format, bytes, cuts, source, Contents::Features, false, &pieces, &error) == ok);
            CHECK(error == wholeError);
            CHECK(!ok || sameRecords(pieces, whole));
        }
        if (format.chains == qmevo::readers::ChainsFrom::ChainsFile) {
            Input chains;
            std::string error;
            const std::string chainsSource = nameFor(format, "c");
            if (!readAs(format, bytes, {}, chainsSource, Contents::Chains, false, &chains, &error)) {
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
        if (!ok) checkRefused(error, name);
        // The same from a stream in pieces, and (when it is not gzip
        // already) from gzip members in pieces.
        std::vector<std::string> streams = {std::string(bytes)};
        if (!compressed) streams.push_back(gzipMembers(piecesAt(bytes, cutsFor(bytes, 1))));
        for (const std::string& stream : streams) {
            Input streamed;
            std::string streamError;
            const bool streamOk = readStreamed(piecesAt(stream, cutsFor(stream, 2)), name, &streamed, &streamError);
            // Bytes in memory have a size, so a .npy longer than its data
            // is told by how much it holds; a stream is not read on to
            // count it, and says "more".
            const std::string expected = longerNpyAsStreamed(error);
            if (streamOk != ok || streamError != expected) {
                std::fprintf(stderr, "whole: %s\nstreamed: %s\n", error.c_str(), streamError.c_str());
            }
            CHECK(streamOk == ok);
            CHECK(streamError == expected);
            CHECK(!ok || sameRecords(streamed, any));
        }
        if (!ok) continue;
        checkAccepted(any, true);
        if (compressed) continue;
        Input direct;
        const InputFormat& chosen = qmevo::readers::chooseFormat(bytes.substr(0, qmevo::readers::bidBytes()), name);
        CHECK(readAs(chosen, bytes, {}, name, Contents::Features, false, &direct, &error));
        CHECK(sameRecords(any, direct));
    }
    return 0;
}
