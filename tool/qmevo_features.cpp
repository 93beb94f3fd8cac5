// qmevo-features: feature points from CSV or .npy files (or the bundled
// sample) through the whole library: bounding boxes, the principal rectangle,
// per chain if asked, and the conversion to featurelets in client
// coordinates. main() only wires reading, running, reporting and drawing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "features_image.hpp"
#include "features_input.hpp"
#include "features_report.hpp"
#include "features_run.hpp"
#include "features_svg.hpp"
#include "sample_data.hpp"

namespace {

using namespace qmevo::tool;

// Exit codes, as --help and the README give them.
enum Exit : int {
    kSuccess = 0,
    kBadInput = 1,
    kBadUsage = 2,
    kQueryFailed = 3,
    kOutputFailed = 4,
};

const char kUsage[] =
    "usage: qmevo-features [options] [FILE...]\n"
    "\n"
    "Reads feature points from each FILE (CSV, or .npy; '-' is standard input),\n"
    "or uses the bundled sample, and prints the image bounding box, the enclosing\n"
    "principal rectangle and a summary of the converted featurelets.\n"
    "\n"
    "CSV: optional '#' comment lines, the header x,y,angle,weight,magnitude,flag, one\n"
    "feature per line; an optional chain section follows a line start,length,closed.\n"
    ".npy: a structured array of the feature record (x, y <f8; angle, weight,\n"
    "magnitude <f4; flag <i4), or float64 of shape (N, 2) or (N, 6).\n"
    "\n"
    "options:\n"
    "  --weighted          queries over the features whose weight is not <= 0 only\n"
    "  --per-chain         also the queries on each chain's features\n"
    "  --scale S           client-from-image scale (default 1)\n"
    "  --rotation DEG      client-from-image rotation in degrees, x towards y (default 0)\n"
    "  --translate TX,TY   client-from-image translation (default 0,0)\n"
    "  --json              print JSON (JSON Lines for several files); errors too\n"
    "  --svg FILE          also write a picture of the points and results (one input)\n"
    "  --background IMAGE  put a PNG or JPEG under the picture's points; pixel (i, j)\n"
    "                      is centred on the image point (i, j)\n"
    "  --chains FILE       the chains of a .npy feature file: int32 (M, 3) .npy\n"
    "  --allow-nonfinite   accept NaN and infinite positions\n"
    "  --synthetic N       use N generated features instead of a file\n"
    "  -j N                read and run N files at once (default 1)\n"
    "  --version           print the version\n"
    "  --help              print this text\n"
    "\n"
    "exit codes: 0 success; 1 bad input; 2 bad usage; 3 a query failed (including\n"
    "no feature taking part); 4 output could not be written (stdout included).\n";

struct Options {
    RunOptions run;
    InputOptions input;
    bool json = false;
    bool svgGiven = false;
    std::string svg;
    std::string background;
    std::vector<std::string> inputs;
    long long synthetic = -1;
    int jobs = 1;
};

bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parseCount(const char* text, long long low, long long high, long long* out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high) return false;
    *out = v;
    return true;
}

// Returns -1 to go on, else the exit code.
int parseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? kSuccess : kOutputFailed;
        } else if (a == "--version") {
            std::printf("qmevo-features %s\n", QMEVO_VERSION);
            return std::fflush(stdout) == 0 ? kSuccess : kOutputFailed;
        } else if (a == "--weighted") {
            o->run.weighted = true;
        } else if (a == "--per-chain") {
            o->run.perChain = true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--allow-nonfinite") {
            o->input.allowNonfinite = true;
        } else if (a == "--scale" || a == "--rotation") {
            const char* v = value(a.c_str());
            if (v == nullptr) return kBadUsage;
            double* target = a == "--scale" ? &o->run.transform.scale : &o->run.transform.rotationDeg;
            if (!parseNumber(v, target) || (a == "--scale" && *target == 0.0)) {
                *error = a +
                         (a == "--scale" ? ": expected a finite number other than 0, found "
                                         : ": expected a finite number, found ") +
                         quoteForMessage(v);
                return kBadUsage;
            }
        } else if (a == "--translate") {
            const char* v = value("--translate");
            if (v == nullptr) return kBadUsage;
            const std::string s = v;
            const size_t comma = s.find(',');
            if (comma == std::string::npos || !parseNumber(s.substr(0, comma).c_str(), &o->run.transform.tx) ||
                !parseNumber(s.substr(comma + 1).c_str(), &o->run.transform.ty)) {
                *error = "--translate: expected TX,TY, found " + quoteForMessage(s);
                return kBadUsage;
            }
        } else if (a == "--synthetic") {
            const char* v = value("--synthetic");
            if (v == nullptr) return kBadUsage;
            if (!parseCount(v, 0, INT32_MAX, &o->synthetic)) {
                *error = "--synthetic: expected a count from 0 to 2147483647, found " + quoteForMessage(v);
                return kBadUsage;
            }
        } else if (a == "-j") {
            const char* v = value("-j");
            long long jobs = 0;
            if (v == nullptr) return kBadUsage;
            if (!parseCount(v, 1, 256, &jobs)) {
                *error = "-j: expected a number of jobs from 1 to 256, found " + quoteForMessage(v);
                return kBadUsage;
            }
            o->jobs = static_cast<int>(jobs);
        } else if (a == "--svg" || a == "--chains" || a == "--background") {
            const char* v = value(a.c_str());
            if (v == nullptr) return kBadUsage;
            if (*v == '\0') {
                *error = a + ": expected a file name, found an empty one";
                return kBadUsage;
            }
            if (a == "--svg") {
                o->svgGiven = true;
                o->svg = v;
            } else if (a == "--background") {
                o->background = v;
            } else {
                o->input.chainsPath = v;
            }
        } else if (a == "-" || a.empty() || a[0] != '-') {
            o->inputs.push_back(a);
        } else {
            *error = "unknown option " + quoteForMessage(a);
            return kBadUsage;
        }
    }
    if (o->synthetic >= 0 && !o->inputs.empty()) {
        *error = "--synthetic takes the place of input files";
        return kBadUsage;
    }
    if (o->svgGiven && o->inputs.size() > 1) {
        *error = "--svg draws one input; give one file";
        return kBadUsage;
    }
    if (!o->background.empty() && !o->svgGiven) {
        *error = "--background goes with --svg";
        return kBadUsage;
    }
    if (!o->input.chainsPath.empty() && o->inputs.size() != 1) {
        *error = "--chains belongs to one .npy feature file";
        return kBadUsage;
    }
    return -1;
}

// Writes through a new temporary file in the same folder, so that a failure
// never leaves a half-written picture under the requested name. A symbolic
// link is written through to its target; a target that exists and is not a
// regular file (a device, a FIFO, a directory) is refused, never replaced.
bool writeFileAtomically(const std::string& requested, const std::string& text, std::string* error) {
    std::string path = requested;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            *error = requested + ": a symbolic link to nothing (" + std::strerror(errno) + ")";
            return false;
        }
        path = resolved;
        std::free(resolved);
    }
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = requested + ": not a regular file; refusing to replace it";
        return false;
    }
    std::string tmp = path + ".tmp.XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        *error = requested + ": cannot write: " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = requested + ": write error: " + std::strerror(errno);
            ::close(fd);
            std::remove(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    (void)fchmod(fd, 0644);
    if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = requested + ": cannot put the picture in place: " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// What one input gives: its report or its error, and the exit code.
struct Outcome {
    std::string out;  // for standard output
    std::string err;  // for standard error
    int code = kSuccess;
};

Outcome process(const Options& o, const std::string& path, bool single) {
    Outcome result;
    Input input;
    std::string error;
    std::string source;
    bool ok = true;
    if (o.synthetic >= 0) {
        source = "synthetic cloud";
        ok = makeSynthetic(o.synthetic, &input, &error);
    } else if (path.empty()) {
        source = "bundled sample";
        ok = parseFeaturesCsv(kSampleFeaturesCsv, source, &input, &error);
    } else {
        source = path == "-" ? "standard input" : path;
        InputOptions in = o.input;
        in.progress = single && isatty(STDERR_FILENO) != 0;
        ok = readInput(path, in, &input, &error);
    }
    auto fail = [&](const std::string& message, int code) {
        result.err = "qmevo-features: " + message + "\n";
        if (o.json) result.out = jsonError(source, message, code, !single);
        result.code = code;
        return result;
    };
    if (!ok) return fail(error, kBadInput);

    Results r;
    RunOptions runOptions = o.run;
    runOptions.releaseInput = true;
    if (!run(input, runOptions, &r)) {
        return fail(source + ": " +
                        (r.setupStatus == qsys_errOutOfMemory ? std::string("out of memory")
                                                              : "cannot set up: " + statusName(r.setupStatus)),
                    r.setupStatus == qsys_errOutOfMemory ? kBadInput : kBadUsage);
    }
    const Report report{source, &input, &o.run, &r};
    result.out = o.json ? jsonText(report, !single) : tableText(report);
    if (const int32_t failed = r.firstFailure(); failed < 0) {
        result.err = "qmevo-features: " + source + ": a query failed: " + statusName(failed) + "\n";
        result.code = kQueryFailed;
    }
    if (o.svgGiven) {
        Background background;
        if (!o.background.empty() && !loadBackground(o.background, &background, &error)) {
            result.err += "qmevo-features: " + error + "\n";
            result.code = std::max(result.code, static_cast<int>(kBadInput));
            return result;
        }
        const Picture picture{r.set.get(),
                              &input,
                              o.run.weighted,
                              &r.all,
                              o.run.perChain ? &r.perChain : nullptr,
                              o.background.empty() ? nullptr : &background};
        if (!writeFileAtomically(o.svg, renderSvg(picture), &error)) {
            result.err += "qmevo-features: " + error + "\n";
            result.code = std::max(result.code, static_cast<int>(kOutputFailed));
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string error;
    if (const int code = parseOptions(argc, argv, &opt, &error); code >= 0) {
        if (code == kBadUsage) {
            std::fprintf(stderr, "qmevo-features: %s\n%s", error.c_str(), kUsage);
            if (opt.json) std::fputs(jsonError("", error, kBadUsage, false).c_str(), stdout);
        }
        return code;
    }
    std::vector<std::string> inputs = opt.inputs;
    if (inputs.empty()) inputs.push_back("");  // the bundled sample, or the synthetic cloud
    const bool single = inputs.size() == 1;

    // Several files run on up to `jobs` threads (the library is safe on
    // separate sets); their outcomes are written in input order.
    std::vector<Outcome> outcomes(inputs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < inputs.size();) outcomes[i] = process(opt, inputs[i], single);
    };
    const size_t threads = std::min<size_t>(static_cast<size_t>(opt.jobs), inputs.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();

    int exitCode = kSuccess;
    for (const Outcome& o : outcomes) {
        std::fputs(o.out.c_str(), stdout);
        std::fputs(o.err.c_str(), stderr);
        exitCode = std::max(exitCode, o.code);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "qmevo-features: cannot write the results to standard output: %s\n", std::strerror(errno));
        return kOutputFailed;
    }
    return exitCode;
}
