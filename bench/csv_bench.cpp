// qmevo-csv-bench: the readers' CSV speed, plain and gzip-compressed, each
// beside its floor, measured side by side in one run:
// - plain text in memory against a newline-count pass over the same bytes,
//   and the same text read from a file through readInput;
// - gzip input through readInputBytes against zlib's own inflate of the
//   same bytes into a buffer that is thrown away (the floor that reading
//   gzip cannot beat on one core).
//
//   qmevo-csv-bench [MEGABYTES [ROUNDS]]   (default 200 5)
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "csv_reader.hpp"
#include "input_reader.hpp"
#include "synthetic_cloud.hpp"

namespace {

// Edge-map-like records: pixel positions with fractions, angles, weights.
std::string makeCsv(size_t bytes) {
    std::string text = "x,y,angle,weight,magnitude,flag\n";
    text.reserve(bytes + 128);
    qmevo::readers::UnitRandom random;
    char line[160];
    while (text.size() < bytes) {
        const int n = std::snprintf(line, sizeof line, "%.4f,%.4f,%.5f,%.3f,%.2f,%d\n", random.next() * 4096.0,
                                    random.next() * 3072.0, random.next() * 6.2831853 - 3.1415926, random.next(),
                                    random.next() * 200.0, static_cast<int>(random.next() * 2.0));
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

// gzip as `gzip -6` writes it.
std::string compress(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::exit(1);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(1);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib alone: the whole stream inflated into a 1 MiB buffer, thrown away.
size_t inflateOnly(const std::string& gz) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::exit(1);
    std::vector<unsigned char> out(size_t{1} << 20);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    size_t total = 0;
    while (rc == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) std::exit(1);
    return total;
}

size_t countLines(const std::string& text) {
    size_t lines = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
    }
    return lines;
}

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void check(bool ok, const std::string& error) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
}

double best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qmevo::readers;
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 200;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string text = makeCsv(megabytes << 20);
    const std::string gz = compress(text);
    char path[] = "/tmp/qmevo-csv-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::perror("qmevo-csv-bench: temporary file");
        return 1;
    }
    close(fd);

    const double mb = static_cast<double>(text.size()) / 1e6;
    std::vector<double> count, parse, file, inflated, gzip;
    size_t lines = 0;
    size_t records[3] = {};
    // Interleaved rounds; the best of each, as the machine is shared.
    for (int round = 0; round < rounds; ++round) {
        count.push_back(seconds([&] { lines = countLines(text); }));
        parse.push_back(seconds([&] {
            Input in;
            std::string error;
            check(parseFeaturesCsv(text, "bench.csv", &in, &error), error);
            records[0] = in.features.size();
        }));
        file.push_back(seconds([&] {
            Input in;
            std::string error;
            check(readInput(path, InputOptions{}, &in, &error), error);
            records[1] = in.features.size();
        }));
        inflated.push_back(seconds([&] { check(inflateOnly(gz) == text.size(), "inflate: wrong size"); }));
        gzip.push_back(seconds([&] {
            Input in;
            std::string error;
            check(readInputBytes(gz, "bench.csv.gz", InputOptions{}, &in, &error), error);
            records[2] = in.features.size();
        }));
    }
    unlink(path);
    if (records[0] != records[1] || records[0] != records[2]) {
        std::fprintf(stderr, "the readers disagree: %zu, %zu, %zu records\n", records[0], records[1], records[2]);
        return 1;
    }
    std::printf("%.0f MB of CSV (%.0f MB gzip -6), %zu lines, %zu records, best of %d rounds\n", mb,
                static_cast<double>(gz.size()) / 1e6, lines, records[0], rounds);
    std::printf("%-34s %10s %14s\n", "pass", "MB/s", "time / floor");
    std::printf("%-34s %10.0f %14.2f\n", "newline count (memchr)", mb / best(count), 1.0);
    std::printf("%-34s %10.0f %14.2f\n", "parseFeaturesCsv, in memory", mb / best(parse), best(parse) / best(count));
    std::printf("%-34s %10.0f %14.2f\n", "readInput, a file", mb / best(file), best(file) / best(count));
    std::printf("%-34s %10.0f %14.2f\n", "zlib inflate only", mb / best(inflated), 1.0);
    std::printf("%-34s %10.0f %14.2f\n", "readInputBytes, gzip", mb / best(gzip), best(gzip) / best(inflated));
    std::printf("plain CSV: %.0f MB/s (target >= 450); gzip: %.2f x zlib's inflate time (target <= 1.5)\n",
                mb / best(parse), best(gzip) / best(inflated));
    return 0;
}
