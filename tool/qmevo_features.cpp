// qmevo-features: feature points from files (readers/input_formats.cpp lists
// their formats), standard input, the
// bundled sample or a generated cloud, through the whole library: bounding
// boxes, the principal rectangle, per chain if asked, and the conversion to
// featurelets in client coordinates. main() only wires options, reading,
// running, reporting and writing.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "csv_reader.hpp"
#include "features_export.hpp"
#include "features_image.hpp"
#include "features_manpage.hpp"
#include "features_output.hpp"
#include "features_report.hpp"
#include "features_run.hpp"
#include "features_svg.hpp"
#include "input_reader.hpp"
#include "sample_data.hpp"
#include "set_store.hpp"
#include "synthetic_cloud.hpp"

namespace {

using namespace qmevo::tool;
namespace report = qmevo::report;
namespace trig = qmevo::trig;
using qmevo::readers::formatNames;
using qmevo::readers::Input;
using qmevo::readers::InputOptions;
using qmevo::readers::quoteForMessage;

std::string description() {
    return "Reads feature points from each FILE (" + formatNames() +
           "; '-' is standard input, which is also read when no FILE is\n"
           "given and it is not a terminal), from the bundled sample (--sample) or from a generated cloud "
           "(--synthetic),\nand prints the image bounding box, the enclosing principal rectangle and a summary of "
           "the featurelets.";
}

const char kFooter[] =
    "Output: a table for people; with --json one JSON object per input, one per line (JSON Lines), printed as\n"
    "soon as that input and every one before it are done; --pretty indents it instead.\n"
    "\n"
    "Exit codes: 0 success; 1 bad input (a file that cannot be read or parsed, a background that cannot be\n"
    "decoded); 2 bad usage (including an output that is one of the inputs); 3 a query on the whole set or the\n"
    "conversion failed (including no feature taking part; a chain with nothing taking part is a result, none\n"
    "for that chain); 4 an output could not be written (standard output included); 5 an input needs more\n"
    "memory than --max-memory allows. Several inputs: the highest.";

// An input refused by --max-memory: told apart from a bad one, as a larger
// limit (or machine) may read it.
constexpr int kOverMemoryLimit = 5;

struct Options {
    report::RunOptions run;
    InputOptions input;
    bool json = false;
    bool pretty = false;
    bool quiet = false;
    bool sample = false;
    std::string svg;
    std::string background;
    bool svgAngles = false;
    long long svgRasterAbove = kRasterAbovePoints;
    std::string featurelets;
    std::string featureletChains;
    std::vector<std::string> inputs;
    long long synthetic = -1;
    int jobs = 1;
};

bool parseNumber(const std::string& text, double* out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// A whole number, also as a decimal with a point or an exponent whose value
// is integral (1e6, 2.5e3), as the readers take integers.
bool parseCount(const std::string& text, long long low, long long high, long long* out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end != '\0' && errno != ERANGE &&
        text.find_first_not_of("+-0123456789.eE") == std::string::npos) {
        errno = 0;
        const double d = std::strtod(text.c_str(), &end);
        if (*end != '\0' || errno == ERANGE || d != std::floor(d) || d < static_cast<double>(low) ||
            d > static_cast<double>(high)) {
            return false;
        }
        v = static_cast<long long>(d);
    }
    if (text.empty() || *end != '\0' || errno == ERANGE || v < low || v > high) return false;
    *out = v;
    return true;
}

// Everything --help shows comes from this one table.
struct Parser {
    CLI::App app{description(), "qmevo-features"};
    std::string scale, rotation, translate, synthetic, jobs, maxMemory;
    bool manPage = false;

    explicit Parser(Options* o) {
        app.get_formatter()->column_width(26);
        app.footer(kFooter);
        app.set_help_flag("-h,--help", "print this text");
        app.set_version_flag("--version", std::string("qmevo-features ") + QMEVO_VERSION, "print the version");
        app.add_option("FILE", o->inputs, formatNames() + " feature files; '-' is standard input")->type_name("");
        app.add_flag("--sample", o->sample, "use the bundled sample, in place of files");
        app.add_option("--synthetic", synthetic, "use N generated features, in place of files")->type_name("N");
        app.add_flag("--weighted", o->run.weighted, "queries over the features whose weight is not <= 0 only");
        app.add_flag("--per-chain", o->run.perChain, "also the queries on each chain's features");
        app.add_option("--scale", scale, "client-from-image scale (default 1)")->type_name("S");
        app.add_option("--rotation", rotation, "client-from-image rotation in degrees, x towards y (default 0)")
            ->type_name("DEG");
        app.add_option("--translate", translate, "client-from-image translation (default 0,0)")->type_name("TX,TY");
        app.add_flag("--json", o->json, "print JSON Lines, one object per input; errors too");
        app.add_flag("--pretty", o->pretty, "JSON, indented over several lines (implies --json)");
        app.add_flag("-q,--quiet", o->quiet, "print no results and no progress; only failures, on standard error");
        app.add_option("--svg", o->svg,
                       "also write a picture of the points and results (one input; FILE.svg, or - with -q)")
            ->type_name("FILE");
        app.add_option("--background", o->background,
                       "put a PNG or JPEG under the picture; pixel (i, j) is centred on the image point (i, j)")
            ->type_name("IMAGE");
        app.add_flag("--svg-angles", o->svgAngles, "with --svg: each feature's angle as a short tick");
        app.add_option("--svg-raster-above", o->svgRasterAbove,
                       "with --svg: above N points, draw them as a density image (default 20000)")
            ->type_name("N");
        app.add_option("--featurelets", o->featurelets,
                       "also write the featurelets: FILE.npy (the record), .npz (with the chain arrays) or .csv "
                       "(one input; - with -q: .npy)")
            ->type_name("FILE");
        app.add_option("--featurelet-chains", o->featureletChains,
                       "also write the featurelets' chains: FILE.csv, start,length,closed (one input)")
            ->type_name("FILE");
        app.add_option("--chains", o->input.chainsPath,
                       "the chains of a " + formatNames(true) + " feature file: " + qmevo::readers::chainsFileHelp())
            ->type_name("FILE");
        app.add_flag("--allow-nonfinite", o->input.allowNonfinite, "accept NaN and infinite positions");
        app.add_flag("--ignore-columns", o->input.ignoreUnknownColumns,
                     "skip a CSV's columns of unknown names (label, score) rather than refuse them");
        app.add_option("-j,--jobs", jobs, "read and run N files at once (default 1)")->type_name("N");
        app.add_option("--max-memory", maxMemory,
                       "refuse an input whose reading needs more memory (K, M, G suffixes; default half the "
                       "machine's, or of ulimit -v)")
            ->type_name("SIZE");
        // The build writes qmevo-features.1 with it; hidden from --help.
        app.add_flag("--help-man", manPage, "print the manual page in roff")->group("");
    }
};

// Values CLI11 took as text, checked with the tool's own messages; then the
// combinations. Returns -1 to go on, else the exit code.
int checkOptions(Parser& p, Options* o, std::string* error) {
    double v = 0.0;
    if (p.app.count("--scale") != 0) {
        if (!parseNumber(p.scale, &v) || v == 0.0) {
            *error = "--scale: expected a finite number other than 0, found " + quoteForMessage(p.scale);
            return report::kBadUsage;
        }
        o->run.transform.scale = v;
    }
    if (p.app.count("--rotation") != 0) {
        if (!parseNumber(p.rotation, &v)) {
            *error = "--rotation: expected a finite number, found " + quoteForMessage(p.rotation);
            return report::kBadUsage;
        }
        o->run.rotationDeg = v;
        o->run.transform.rotation = v * trig::kPi / 180.0;
    }
    if (p.app.count("--translate") != 0) {
        const size_t comma = p.translate.find(',');
        if (comma == std::string::npos || !parseNumber(p.translate.substr(0, comma), &o->run.transform.tx) ||
            !parseNumber(p.translate.substr(comma + 1), &o->run.transform.ty)) {
            *error = "--translate: expected TX,TY, found " + quoteForMessage(p.translate);
            return report::kBadUsage;
        }
    }
    if (p.app.count("--synthetic") != 0 && !parseCount(p.synthetic, 0, INT32_MAX, &o->synthetic)) {
        *error = "--synthetic: expected a count from 0 to 2147483647, found " + quoteForMessage(p.synthetic);
        return report::kBadUsage;
    }
    long long jobs = 1;
    if (p.app.count("--jobs") != 0 && !parseCount(p.jobs, 1, 256, &jobs)) {
        *error = "-j: expected a number of jobs from 1 to 256, found " + quoteForMessage(p.jobs);
        return report::kBadUsage;
    }
    o->jobs = static_cast<int>(jobs);
    if (p.app.count("--max-memory") != 0 && !qmevo::readers::parseMemorySize(p.maxMemory, &o->input.maxMemory)) {
        *error = "--max-memory: expected a size such as 512M or 2G, found " + quoteForMessage(p.maxMemory);
        return report::kBadUsage;
    }
    if (o->pretty) o->json = true;
    for (const char* name : {"--svg", "--background", "--chains", "--featurelets", "--featurelet-chains"}) {
        if (p.app.count(name) != 0 && p.app[name]->as<std::string>().empty()) {
            *error = std::string(name) + ": expected a file name, found an empty one";
            return report::kBadUsage;
        }
    }

    const bool generated = o->sample || o->synthetic >= 0;
    if (o->sample && o->synthetic >= 0) {
        *error = "--sample and --synthetic are two inputs; give one";
        return report::kBadUsage;
    }
    if (generated && !o->inputs.empty()) {
        *error = std::string(o->sample ? "--sample" : "--synthetic") + " takes the place of input files";
        return report::kBadUsage;
    }
    if (!generated && o->inputs.empty()) {
        if (isatty(STDIN_FILENO) != 0) {
            *error = "no input: give FILE..., '-' or a pipe for standard input, or --sample for the bundled sample";
            return report::kBadUsage;
        }
        o->inputs.push_back("-");
    }
    const bool oneInput = generated || o->inputs.size() == 1;
    if (!o->svg.empty() && !oneInput) {
        *error = "--svg draws one input; give one file";
        return report::kBadUsage;
    }
    if (!o->featurelets.empty() && !oneInput) {
        *error = "--featurelets writes one input's featurelets; give one file";
        return report::kBadUsage;
    }
    if (!o->featureletChains.empty() && !oneInput) {
        *error = "--featurelet-chains writes one input's chains; give one file";
        return report::kBadUsage;
    }
    // "-" is standard output, which must then carry nothing else.
    if (o->svg == "-" && o->featurelets == "-") {
        *error = "--svg and --featurelets both name standard output; give one of them a file";
        return report::kBadUsage;
    }
    for (const auto& [option, path] : {std::pair<const char*, const std::string&>{"--svg", o->svg},
                                       std::pair<const char*, const std::string&>{"--featurelets", o->featurelets}}) {
        if (path == "-" && !o->quiet) {
            *error =
                std::string(option) + " -: the results go to standard output too; add -q to have only the output there";
            return report::kBadUsage;
        }
    }
    if (!o->background.empty() && o->svg.empty()) {
        *error = "--background goes with --svg";
        return report::kBadUsage;
    }
    if (!o->input.chainsPath.empty() && (generated || o->inputs.size() != 1)) {
        *error = "--chains belongs to one " + formatNames(true) + " feature file";
        return report::kBadUsage;
    }
    return -1;
}

bool endsWithNoCase(const std::string& text, const char* ending) {
    const size_t n = std::strlen(ending);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != ending[i]) return false;
    }
    return true;
}

// Each output's format follows its name. Checked after outputsSpareInputs,
// whose refusal says more when an output names an input.
bool outputFormatsKnown(const Options& o, std::string* error) {
    if (!o.svg.empty() && o.svg != "-" && !endsWithNoCase(o.svg, ".svg")) {
        *error = "--svg: expected a name ending in .svg, or '-' for standard output, found " + quoteForMessage(o.svg);
        return false;
    }
    if (!o.featurelets.empty() && exportFormatOf(o.featurelets) == ExportFormat::none) {
        *error =
            "--featurelets: expected a name ending in .npy, .npz or .csv, or '-' for .npy on standard output, "
            "found " +
            quoteForMessage(o.featurelets);
        return false;
    }
    if (!o.featureletChains.empty() &&
        (o.featureletChains == "-" || exportFormatOf(o.featureletChains) != ExportFormat::csv)) {
        *error = "--featurelet-chains: expected a name ending in .csv, found " + quoteForMessage(o.featureletChains);
        return false;
    }
    return true;
}

// An output that is one of the files read would be destroyed by writing it:
// refused before anything is read, by device and inode, so that links and
// other names of the same file count.
bool outputsSpareInputs(const Options& o, std::string* error) {
    std::vector<std::pair<std::string, FileId>> read;
    auto add = [&](const std::string& path, const char* what) {
        FileId id;
        if (!path.empty() && fileIdOf(path, &id)) {
            read.emplace_back(path == "-" ? std::string("standard input") : what + quoteForMessage(path, 200), id);
        }
    };
    for (const std::string& in : o.inputs) add(in, "the input ");
    add(o.input.chainsPath, "the chains file ");
    add(o.background, "the background ");
    std::vector<std::pair<std::string, OutputTarget>> written;
    const std::pair<const char*, const std::string&> outputs[] = {
        {"--svg", o.svg}, {"--featurelets", o.featurelets}, {"--featurelet-chains", o.featureletChains}};
    for (const auto& [option, path] : outputs) {
        if (path.empty() || path == "-") continue;
        FileId id;
        if (fileIdOf(path, &id)) {
            for (const auto& [name, other] : read) {
                if (id == other) {
                    *error = std::string(option) + " " + quoteForMessage(path, 200) + " is the same file as " + name +
                             "; refusing to write over it";
                    return false;
                }
            }
        }
        // Outputs are compared also when they do not exist yet: two names
        // for one new file would leave only the second written.
        OutputTarget target;
        if (!outputTargetOf(path, &target)) continue;
        for (const auto& [name, other] : written) {
            if (target == other) {
                *error = std::string(option) + " " + quoteForMessage(path, 200) + " is the same file as " + name +
                         "; give two outputs";
                return false;
            }
        }
        written.emplace_back(std::string(option) + " " + quoteForMessage(path, 200), target);
    }
    // By name too, for outputs whose folder cannot be looked at.
    for (size_t i = 0; i < std::size(outputs); ++i) {
        for (size_t j = i + 1; j < std::size(outputs); ++j) {
            if (!outputs[i].second.empty() && outputs[i].second == outputs[j].second) {
                *error = std::string(outputs[i].first) + " and " + outputs[j].first +
                         " name the same file; give two outputs";
                return false;
            }
        }
    }
    return true;
}

// A picture whose points miss its background is most often one of x and y
// swapped: numpy.argwhere, a usual way to get points from an image, gives
// (row, column), that is (y, x). Said on standard error; the picture is
// still drawn as asked. Empty when the box overlaps the image.
std::string backgroundMissed(const report::Queries& q, const Background& image) {
    if (!q.haveBox()) return {};
    const double lowX = -kPixelCentreOffset, highX = image.width - kPixelCentreOffset;
    const double lowY = -kPixelCentreOffset, highY = image.height - kPixelCentreOffset;
    const qstd_rectD& b = q.boxExact;
    auto overlaps = [&](double x0, double x1, double y0, double y1) {
        return x0 <= highX && x1 >= lowX && y0 <= highY && y1 >= lowY;
    };
    if (overlaps(b.x, b.x + b.width, b.y, b.y + b.height)) return {};
    char text[512];
    std::snprintf(text, sizeof text,
                  "warning: the bounding box (x %.6g .. %.6g, y %.6g .. %.6g) does not overlap the background "
                  "(%d x %d pixels: x -0.5 .. %.6g, y -0.5 .. %.6g)",
                  b.x, b.x + b.width, b.y, b.y + b.height, image.width, image.height, highX, highY);
    std::string message = text;
    if (overlaps(b.y, b.y + b.height, b.x, b.x + b.width)) {
        message +=
            "; with x and y swapped it would: are the points (row, column), as numpy.argwhere gives them? x is "
            "the column";
    }
    return message;
}

// One line on a terminal's standard error that says what a single input's
// run is doing (reading, with its percentage; running; writing), rewritten
// in place. It appears only once the run has taken half a second, and is
// cleared before the run returns, so that the results never follow it on
// the same line.
class StatusLine {
public:
    explicit StatusLine(bool on) : on_(on), start_(std::chrono::steady_clock::now()) {}
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    ~StatusLine() { clear(); }
    void show(const std::string& text) {
        if (!on_ || text == last_) return;
        if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(500)) return;
        std::fprintf(stderr, "\r\033[Kqmevo-features: %s", text.c_str());
        std::fflush(stderr);
        shown_ = true;
        last_ = text;
    }
    void clear() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
        last_.clear();
    }

private:
    bool on_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::string last_;
};

// A message for standard error whose file name, the longest of `names` it
// starts with, is escaped as the table escapes names, so that no name can
// move a terminal's cursor or break the line (a reader escapes the rest of
// its message already). --json keeps the name as it is, JSON-escaped.
std::string forTerminal(const std::string& message, std::initializer_list<const std::string*> names) {
    const std::string* longest = nullptr;
    for (const std::string* name : names) {
        if (name->empty() || message.compare(0, name->size(), *name) != 0 || message.size() == name->size() ||
            message[name->size()] != ':') {
            continue;
        }
        if (longest == nullptr || name->size() > longest->size()) longest = name;
    }
    if (longest == nullptr) return message;
    return report::terminalName(*longest) + message.substr(longest->size());
}

// What one input gives: its report or its error, and the exit code.
struct Outcome {
    std::string out;  // for standard output
    std::string err;  // for standard error
    int code = report::kSuccess;
};

Outcome process(const Options& o, const std::string& path, bool single) {
    Outcome result;
    StatusLine status(single && !o.quiet && isatty(STDERR_FILENO) != 0);
    // Read straight into the blocks of the set that the run works on.
    Input input = qmevo::readers::inputInSet();
    std::string error;
    std::string source;
    bool ok = true;
    if (o.synthetic >= 0) {
        source = "synthetic cloud";
        ok = qmevo::readers::makeSynthetic(o.synthetic, &input, &error);
    } else if (o.sample) {
        source = "bundled sample";
        ok = qmevo::readers::parseFeaturesCsv(kSampleFeaturesCsv, source, &input, &error);
    } else {
        source = path == "-" ? "standard input" : path;
        InputOptions in = o.input;
        in.onProgress = [&](double fraction) {
            status.show("reading " + report::terminalName(source) + ": " +
                        std::to_string(static_cast<int>(fraction * 100.0)) + "%");
        };
        ok = qmevo::readers::readInput(path, in, &input, &error);
    }
    auto fail = [&](const std::string& message, int code) {
        result.err += "qmevo-features: " + forTerminal(message, {&source, &o.input.chainsPath}) + "\n";
        if (o.json) result.out = report::jsonError(source, message, code, o.pretty);
        result.code = code;
        return result;
    };
    if (!ok) return fail(error, qmevo::readers::exceedsMemoryLimit(error) ? kOverMemoryLimit : report::kBadInput);
    const std::string shown = report::terminalName(source);
    if (input.weightsToZero > 0 && !o.quiet) {
        // Told apart only while reading: in the set they are weights of 0.
        const int64_t n = input.weightsToZero;
        result.err += "qmevo-features: " + shown + ": warning: " + std::to_string(n) +
                      (n == 1 ? " weight" : " weights") +
                      " became 0 in 32 bits (positive and below about 7e-46; the smallest 32-bit float is 1.4e-45), so "
                      "--weighted "
                      "leaves " +
                      (n == 1 ? "its feature" : "their features") + " out\n";
    }

    report::Results r;
    report::RunOptions runOptions = o.run;
    runOptions.keepFeaturelets = !o.featurelets.empty() || !o.featureletChains.empty();
    status.show(shown + ": running the queries and the conversion");
    if (!run(input, runOptions, &r)) {
        int code = report::kBadUsage;
        const std::string message = setupFailure(source, r, &code);
        return fail(message, code);
    }
    const report::Report report{source, &input, &o.run, &r};
    result.out = o.json ? report::jsonText(report, o.pretty) : report::tableText(report);
    result.code = report::reportExitCode(r);
    if (result.code != report::kSuccess) {
        result.err += "qmevo-features: " + shown + ": a query failed: " + qmevo::statusMessage(r.firstFailure()) + "\n";
    }
    for (const auto& [file, write] :
         {std::pair{&o.featurelets, &writeFeaturelets}, std::pair{&o.featureletChains, &writeFeatureletChains}}) {
        if (file->empty()) continue;
        if (r.chainSet == nullptr) {
            result.err += "qmevo-features: " + report::terminalName(*file) + ": not written, the conversion failed\n";
            result.code = std::max(result.code, static_cast<int>(report::kQueryFailed));
            continue;
        }
        status.show(shown + ": writing " + report::terminalName(*file));
        if (!write(*file, *r.chainSet, &error)) {
            result.err += "qmevo-features: " + forTerminal(error, {file}) + "\n";
            result.code = std::max(result.code, static_cast<int>(report::kOutputFailed));
        }
    }
    if (!o.svg.empty()) {
        Background background;
        if (!o.background.empty() && !loadBackground(o.background, &background, &error)) {
            result.err += "qmevo-features: " + forTerminal(error, {&o.background}) + "\n";
            result.code = std::max(result.code, static_cast<int>(report::kBadInput));
            return result;
        }
        if (!o.background.empty() && !o.quiet) {
            const std::string missed = backgroundMissed(r.all, background);
            if (!missed.empty()) result.err += "qmevo-features: " + shown + ": " + missed + "\n";
        }
        const Picture picture{r.set.get(),
                              &input,
                              o.run.weighted,
                              &r.all,
                              o.run.perChain ? &r.perChain : nullptr,
                              o.background.empty() ? nullptr : &background,
                              o.svgAngles,
                              o.svgRasterAbove};
        status.show(shown + ": drawing " + report::terminalName(o.svg));
        if (!writeOutput(o.svg, renderSvg(picture), &error)) {
            result.err += "qmevo-features: " + forTerminal(error, {&o.svg}) + "\n";
            result.code = std::max(result.code, static_cast<int>(report::kOutputFailed));
        }
    }
    return result;
}

// The exit code once `what` went to standard output, saying why it could not.
int printed(const char* what) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return report::kSuccess;
    std::fprintf(stderr, "qmevo-features: cannot write %s to standard output: %s\n", what, std::strerror(errno));
    return report::kOutputFailed;
}

int usageError(const Options& o, const std::string& error, bool hint = true) {
    std::fprintf(stderr, "qmevo-features: %s\n%s", error.c_str(), hint ? "Run with --help for the options.\n" : "");
    if (o.json && !o.quiet) {
        std::fputs(report::jsonError("", error, report::kBadUsage, o.pretty).c_str(), stdout);
        std::fflush(stdout);
    }
    return report::kBadUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // An interrupted run leaves no new file half-made beside its outputs.
    removeTemporaryFilesOnSignals();
    Options opt;
    std::string error;
    {
        Parser parser(&opt);
        try {
            parser.app.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            std::fputs(parser.app.help().c_str(), stdout);
            return printed("the help");
        } catch (const CLI::CallForVersion& e) {
            std::printf("%s\n", e.what());
            return printed("the version");
        } catch (const CLI::ParseError& e) {
            return usageError(opt, e.what());
        }
        if (parser.manPage) {
            std::fputs(manPage(parser.app, std::string("qmevo-features ") + QMEVO_VERSION).c_str(), stdout);
            return printed("the manual page");
        }
        if (const int code = checkOptions(parser, &opt, &error); code >= 0) return usageError(opt, error);
    }
    if (!outputsSpareInputs(opt, &error)) return usageError(opt, error, false);
    if (!outputFormatsKnown(opt, &error)) return usageError(opt, error);

    std::vector<std::string> inputs = opt.inputs;
    if (inputs.empty()) inputs.push_back("");  // the bundled sample, or the synthetic cloud
    const bool single = inputs.size() == 1;
    const bool progress = !single && !opt.quiet && isatty(STDERR_FILENO) != 0;

    // Inputs run on up to `jobs` threads (the library is safe on separate
    // sets). Each outcome is printed as soon as it and all before it are in,
    // and released once printed.
    std::vector<Outcome> outcomes(inputs.size());
    std::vector<char> ready(inputs.size(), 0);
    std::mutex lock;
    std::condition_variable done;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto worker = [&] {
        for (size_t i; !stop.load() && (i = next.fetch_add(1)) < inputs.size();) {
            Outcome o = process(opt, inputs[i], single);
            const std::lock_guard<std::mutex> hold(lock);
            outcomes[i] = std::move(o);
            ready[i] = 1;
            done.notify_all();
        }
    };
    const size_t threads = std::min<size_t>(static_cast<size_t>(opt.jobs), inputs.size());
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);

    int exitCode = report::kSuccess;
    bool stdoutFailed = false;
    // The count is drawn only while the next result is awaited, and cleared
    // before it is printed: a pipe's reader that writes to the same terminal
    // has had the time to, so its lines do not follow the count.
    bool shown = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
        Outcome o;
        {
            std::unique_lock<std::mutex> hold(lock);
            if (progress && !done.wait_for(hold, std::chrono::milliseconds(300), [&] { return ready[i] != 0; })) {
                std::fprintf(stderr, "qmevo-features: %zu of %zu files done", i, inputs.size());
                shown = true;
            }
            done.wait(hold, [&] { return ready[i] != 0; });
            o = std::move(outcomes[i]);
            outcomes[i] = Outcome{};
        }
        if (shown) std::fputs("\r\033[K", stderr);
        shown = false;
        if (!opt.quiet) std::fputs(o.out.c_str(), stdout);
        std::fputs(o.err.c_str(), stderr);
        exitCode = std::max(exitCode, o.code);
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            stdoutFailed = true;
            error = std::strerror(errno);
            stop = true;
            break;
        }
    }
    for (std::thread& t : pool) t.join();
    if (stdoutFailed) {
        std::fprintf(stderr, "qmevo-features: cannot write the results to standard output: %s\n", error.c_str());
        return report::kOutputFailed;
    }
    return exitCode;
}
