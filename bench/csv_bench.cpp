// qmevo-csv-bench: the tool's CSV reader against a plain newline-count pass
// over the same bytes, measured side by side in one run.
//
//   qmevo-csv-bench [MEGABYTES]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "features_csv.hpp"
#include "features_input.hpp"

namespace {

// Edge-map-like records: pixel positions with fractions, angles, weights.
std::string makeCsv(size_t bytes) {
    std::string text = "x,y,angle,weight,magnitude,flag\n";
    text.reserve(bytes + 128);
    qmevo::tool::UnitRandom random;
    char line[160];
    while (text.size() < bytes) {
        const int n = std::snprintf(line, sizeof line, "%.4f,%.4f,%.5f,%.3f,%.2f,%d\n", random.next() * 4096.0,
                                    random.next() * 3072.0, random.next() * 6.2831853 - 3.1415926, random.next(),
                                    random.next() * 200.0, static_cast<int>(random.next() * 2.0));
        text.append(line, static_cast<size_t>(n));
    }
    return text;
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

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 200;
    const std::string text = makeCsv(megabytes << 20);
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::vector<double> parse, count;
    size_t records = 0;
    size_t lines = 0;
    // Interleaved rounds; the best of each, as the machine is shared.
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    for (int round = 0; round < rounds; ++round) {
        count.push_back(seconds([&] { lines = countLines(text); }));
        parse.push_back(seconds([&] {
            qmevo::tool::Input in;
            std::string error;
            if (!qmevo::tool::parseFeaturesCsv(text, "bench.csv", &in, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                std::exit(1);
            }
            records = in.features.size();
        }));
    }
    const double bestParse = *std::min_element(parse.begin(), parse.end());
    const double bestCount = *std::min_element(count.begin(), count.end());
    std::printf("%.0f MB, %zu lines, %zu records\n", mb, lines, records);
    std::printf("%-24s %10s %12s\n", "pass", "MB/s", "x newlines");
    std::printf("%-24s %10.0f %12.2f\n", "newline count (memchr)", mb / bestCount, 1.0);
    std::printf("%-24s %10.0f %12.2f\n", "parseFeaturesCsv", mb / bestParse, bestParse / bestCount);
    return 0;
}
