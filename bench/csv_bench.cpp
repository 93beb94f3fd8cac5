// qmevo-csv-bench: the readers' CSV speed, plain and gzip-compressed, each
// beside its floor, measured side by side in one run:
// - plain text in memory against a newline-count pass over the same bytes,
//   and the same text read from a file through readInput into the blocks of
//   a feature set, as the tool reads it;
// - gzip input through readInputBytes against zlib's own inflate of the
//   same bytes into a buffer that is thrown away (the floor that reading
//   gzip cannot beat on one core);
// - a gzip bomb (3 GB of "1,2" lines in about 15 MB) read with a memory limit
//   of 1 GiB, in a child process whose peak memory the system measures: how
//   soon it is refused, and how much it took.
//
//   qmevo-csv-bench [MEGABYTES [ROUNDS]]   (default 200 5)
#include <sys/resource.h>
#include <sys/wait.h>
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
#include "set_store.hpp"
#include "synthetic_cloud.hpp"

namespace {

// Edge-map-like records: pixel positions with fractions, angles, weights.
std::string makeCsv(size_t bytes) {
    // The loop stops at the first record that reaches the wanted size, so the text overshoots by
    // less than one record. With next() in [0, 1) a record is at most 44 characters, so the 128
    // spare bytes spare the string a reallocation and the 160-byte line is not truncated.
    std::string text = "x,y,angle,weight,magnitude,flag\n";
    text.reserve(bytes + 128);
    qmevo::readers::UnitRandom random;
    char line[160];
    while (text.size() < bytes) {
        // C++ leaves the order in which these arguments are evaluated open, so which draw lands in
        // which column can differ between compilers. The columns' ranges stay the same.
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
    // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::exit(1);
    // deflateBound needs the initialised stream, as the bound depends on its settings and wrapper.
    // With that much room one deflate call with Z_FINISH can end the stream, so no output loop is
    // needed.
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(1);
    // Cuts the unused part of the bound off. total_out is read while the stream is still open.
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
    // Runs until the status is no longer Z_OK. A whole stream ends with Z_STREAM_END; a truncated
    // one runs out of input, gives an error status and exits below.
    while (rc == Z_OK) {
        // Each turn writes over the same buffer, so the output costs no growing memory. The bytes
        // of the final, partly filled turn are counted too, as the sum comes before the status
        // test.
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) std::exit(1);
    return total;
}

// gzip of a header and `lines` lines "1,2", deflated as it is made.
std::string bomb(uint64_t lines) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::exit(1);
    std::string block = "x,y\n";
    std::string chunk;
    for (int i = 0; i < 1 << 18; ++i) chunk += "1,2\n";
    std::string out;
    std::vector<unsigned char> buffer(size_t{1} << 20);
    const uint64_t chunks = lines / (1 << 18);
    for (uint64_t i = 0; i <= chunks; ++i) {
        const std::string& in = i == 0 ? block : chunk;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        const int flush = i == chunks ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// `gz` read with a limit of `limit` bytes in a child process: seconds until
// it is done, its peak resident memory in bytes, and whether it was refused
// at the limit.
struct BombRun {
    double seconds = 0.0;
    uint64_t peakBytes = 0;
    bool refusedAtLimit = false;
};

BombRun readBomb(const std::string& gz, uint64_t limit) {
    BombRun run;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        qmevo::readers::Input in;
        std::string error;
        qmevo::readers::InputOptions options;
        options.maxMemory = limit;
        const bool ok = qmevo::readers::readInputBytes(gz, "bomb.csv.gz", options, &in, &error);
        _exit(!ok && qmevo::readers::exceedsMemoryLimit(error) ? 5 : ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) std::exit(1);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    run.refusedAtLimit = WIFEXITED(status) && WEXITSTATUS(status) == 5;
    return run;
}

// Counts newline characters, so a last line without one would not count. After a final newline p
// equals end, memchr searches zero bytes and returns null, which ends the loop. For the text of
// makeCsv the result is the records plus one for the header.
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

// Times one call on the steady clock, which does not jump when the system time is set.
template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The error is taken by reference on purpose: callers pass the reader's call and its error string
// in the same argument list, and the text is read in here, after that call has filled it. A copy
// could be made before.
void check(bool ok, const std::string& error) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
}

// Needs at least one time; main keeps the rounds at 1 or more.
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
            Input in = qmevo::readers::inputInSet();  // as the tool reads: into the set's blocks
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
    std::printf("%-34s %10.0f %14.2f\n", "readInput, a file, into a set", mb / best(file), best(file) / best(count));
    std::printf("%-34s %10.0f %14.2f\n", "zlib inflate only", mb / best(inflated), 1.0);
    std::printf("%-34s %10.0f %14.2f\n", "readInputBytes, gzip", mb / best(gzip), best(gzip) / best(inflated));
    std::printf("plain CSV: %.0f MB/s (target >= 450); gzip: %.2f x zlib's inflate time (target <= 1.5)\n",
                mb / best(parse), best(gzip) / best(inflated));
    // The input itself lives in the child too (shared with the parent until
    // written): its size is part of the peak, as it would be for a caller.
    const std::string bombed = bomb(750000000);
    const uint64_t limit = uint64_t{1} << 30;
    const BombRun run = readBomb(bombed, limit);
    std::printf(
        "gzip bomb: %.1f MB of gzip (3 GB of CSV), --max-memory 1G: %s after %.2f s (target <= 5), peak "
        "%.0f MB (target <= 1100), %.2f x the limit\n",
        static_cast<double>(bombed.size()) / 1e6, run.refusedAtLimit ? "refused at the limit" : "NOT refused",
        run.seconds, static_cast<double>(run.peakBytes) / 1e6,
        static_cast<double>(run.peakBytes) / static_cast<double>(limit));
    return run.refusedAtLimit ? 0 : 1;
}
