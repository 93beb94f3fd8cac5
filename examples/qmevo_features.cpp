// qmevo-features: feature points from a CSV file (or the bundled sample)
// through the whole library: bounding boxes, the principal rectangle and the
// conversion to featurelets in client coordinates.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "features_csv.hpp"
#include "features_svg.hpp"
#include "qmevo/synth_featureSet.h"
#include "qplatform/qxform.h"
#include "sample_data.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

const char kUsage[] =
    "usage: qmevo-features [options] [FEATURES.csv]\n"
    "\n"
    "Reads feature points (header x,y,angle,weight,magnitude,flag; an optional\n"
    "chain section follows a line start,length,closed) from FEATURES.csv, or\n"
    "uses the bundled sample. Prints the image bounding box, the enclosing\n"
    "principal rectangle and a summary of the converted featurelets.\n"
    "\n"
    "options:\n"
    "  --weighted          queries over the features whose weight is not <= 0 only\n"
    "  --scale S           client-from-image scale (default 1)\n"
    "  --rotation DEG      client-from-image rotation in degrees, x towards y (default 0)\n"
    "  --translate TX,TY   client-from-image translation (default 0,0)\n"
    "  --json              print JSON instead of a table\n"
    "  --svg FILE          also write a picture of the points and results to FILE\n"
    "  --synthetic N       use N generated features (a thin cloud at 35 degrees, with\n"
    "                      zero, negative and NaN weights) instead of a file\n"
    "  --help              print this text\n";

// The defaults give the identity transform and a table for the bundled sample. parseOptions
// overwrites only the fields whose options appear, and a repeated option keeps its last value.
struct Options {
    bool weighted = false;
    double scale = 1.0;
    double rotationDeg = 0.0;
    double tx = 0.0;
    double ty = 0.0;
    bool json = false;
    std::string svg;
    std::string input;
    // Negative means the option was not given; 0 is a valid request for an empty set, so main
    // tests for >= 0.
    long long synthetic = -1;
};

// A reproducible cloud from a fixed-seed generator of our own, so that every
// build and platform sees the same input.
void makeSynthetic(long long n, qmevo::tool::Input* out) {
    // The seed must not be 0: the shifts and XORs below would then yield 0 for ever.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Keeps the top 53 bits, as many as a double holds exactly, and multiplies by 2^-53, which
        // gives a value in [0, 1).
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    };
    const double c = std::cos(35.0 * kPi / 180.0);
    const double s = std::sin(35.0 * kPi / 180.0);
    const float weights[] = {1.0f, 0.5f, 0.0f, -0.0f, -1.0f, NAN, 2.0f, 0.25f};
    out->features.resize(static_cast<size_t>(n));
    for (auto& f : out->features) {
        // t runs along the cloud in [-1500, 1500) and q across it in [-20, 20), before both are
        // turned by 35 degrees around (2048, 1536). Each draw advances the shared state, so
        // adding, removing or reordering next() calls changes every later feature.
        const double t = (next() - 0.5) * 3000.0;
        const double q = (next() - 0.5) * 40.0;
        f.x = 2048.0 + t * c - q * s;
        f.y = 1536.0 + t * s + q * c;
        // The direction is perpendicular to the long axis of the cloud: 35 + 90 = 125 degrees.
        f.angle = static_cast<float>(35.0 * kPi / 180.0 + kPi / 2);
        // The product lies in [0, 8), so the cast gives an index from 0 to 7. Three of the eight
        // weights (0, -0 and -1) drop out of weighted queries, while NaN stays in.
        f.weight = weights[static_cast<size_t>(next() * 8.0) & 7U];
        // The range is [-5, 95), so a few magnitudes are not positive and their featurelets miss
        // the flag value 2.
        f.magnitude = static_cast<float>(next() * 100.0 - 5.0);
        f.flag = next() < 0.5 ? 0 : 1;
    }
    // Only full groups of 100 become chains: 250 features give two chains, starting at 0 and 100,
    // and the last 50 belong to none. The closed value alternates between 0 and 1.
    const long long chains = n / 100;
    for (long long j = 0; j < chains; ++j) {
        out->chains.push_back(qmevo_synth_chain{static_cast<int32_t>(j * 100), 100, static_cast<int32_t>(j % 2)});
    }
}

// Accepts the text only if strtod consumes all of it and the result is finite, so "2x", an empty
// string, "inf" and "nan" are refused. The output is written on success only, which leaves the
// caller's default in place otherwise.
bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    // strtod does not reset errno on success, so an old ERANGE would otherwise reject a good
    // number.
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Walks the arguments once, from left to right, and stops at the first bad one with a message in
// *error. Help prints and exits on the spot, so arguments after it are not examined.
bool parseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures the loop index by reference and advances it, so the loop skips the value
        // afterwards. The value is not tested for a leading dash, which is what lets "--translate
        // -5,3" work.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--weighted") {
            o->weighted = true;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--scale" || a == "--rotation") {
            const char* v = value(a.c_str());
            if (v == nullptr) return false;
            if (!parseNumber(v, a == "--scale" ? &o->scale : &o->rotationDeg)) {
                *error = a + ": expected a finite number, found '" + v + "'";
                return false;
            }
        } else if (a == "--translate") {
            const char* v = value("--translate");
            if (v == nullptr) return false;
            const std::string s = v;
            // Splits at the first comma: "10,20" gives 10 and 20, while "1,2,3" fails because the
            // second part "2,3" is not one number. The x part may already be stored when the y
            // part fails, which does no harm as main stops on false.
            const size_t comma = s.find(',');
            if (comma == std::string::npos || !parseNumber(s.substr(0, comma).c_str(), &o->tx) ||
                !parseNumber(s.substr(comma + 1).c_str(), &o->ty)) {
                *error = "--translate: expected TX,TY, found '" + s + "'";
                return false;
            }
        } else if (a == "--synthetic") {
            const char* v = value("--synthetic");
            if (v == nullptr) return false;
            char* end = nullptr;
            errno = 0;
            o->synthetic = std::strtoll(v, &end, 10);
            // The upper limit matters because main narrows the feature count to int32_t, the type
            // the library takes.
            if (end == v || *end != '\0' || errno == ERANGE || o->synthetic < 0 || o->synthetic > INT32_MAX) {
                *error = std::string("--synthetic: expected a count from 0 to 2147483647, found '") + v + "'";
                return false;
            }
        } else if (a == "--svg") {
            const char* v = value("--svg");
            if (v == nullptr) return false;
            o->svg = v;
        } else if (!a.empty() && a[0] == '-') {
            *error = "unknown option '" + a + "'";
            return false;
        } else if (o->input.empty()) {
            o->input = a;
        } else {
            *error = "more than one input file";
            return false;
        }
    }
    return true;
}

bool readFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    // For an empty file this sets a fail state on s, not on in. Only in.bad() is tested below, so
    // an empty file yields empty text and success.
    s << in.rdbuf();
    if (in.bad()) {
        *error = path + ": read error";
        return false;
    }
    *text = s.str();
    return true;
}

// Writes through a temporary file in the same folder, so a failure never
// leaves a half-written picture under the requested name.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    // rename cannot move a file between file systems, hence the same folder. The process id keeps
    // two runs writing the same picture from sharing a temporary file.
    const std::string tmp = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            *error = path + ": cannot write: " + std::strerror(errno);
            return false;
        }
        out << text;
        // Pushes buffered bytes out now, so that a write error such as a full disk shows in the
        // test below, before the rename. The enclosing block then closes the stream before the
        // file is moved.
        out.flush();
        if (!out) {
            *error = path + ": write error";
            std::remove(tmp.c_str());
            return false;
        }
    }
    // On POSIX systems this replaces an existing file in one step: a reader opening the path finds
    // either the old picture or the new one.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = path + ": cannot rename into place: " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// JSON has no NaN or infinity. NaN becomes null, and an infinity becomes a valid number too large
// for a double, which many parsers read back as infinite. Seventeen significant digits let a
// finite double be read back exactly.
std::string num(double v) {
    if (std::isnan(v)) return "null";
    if (std::isinf(v)) return v > 0 ? "1e999" : "-1e999";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string fixed(double v, int digits = 3) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string statusText(int32_t s) {
    char buf[32];
    // The cast shows the bit pattern, as the header lists its codes: errNoFeatures prints as
    // 0x80000582. The JSON output gives the same status as the signed decimal -2147482238.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(s));
    return buf;
}

// Holds what the library returned, so that the table, the JSON and the picture all draw on the
// same values. main zeroes it first; fields belonging to a failed or empty step stay 0, and the
// statuses and counts tell which ones have meaning.
struct Results {
    int32_t boxStatus;
    qstd_rect32 box;
    qstd_rectD boxExact;
    int32_t rectStatus;
    qmath_vect center;
    double xLength, yLength, theta;
    qmath_vect corners[4];
    int32_t convertStatus;
    int64_t numFeaturelets;
    int32_t numChains;
    // Indexed by the low two bits of a featurelet's flags: 1 stands for a non-zero feature flag
    // and 2 for a magnitude that is not <= 0, so index 3 means both.
    int64_t flagCounts[4];
    qstd_rectD clientBox;
    qfeat_featurelet first;
};

}  // namespace

// Runs in fixed stages: options, input, filling the set, queries, conversion, report, picture,
// release. Exit code 2 means bad options or an invalid transform, 1 a failure in reading,
// allocating, converting, writing or releasing. Once the set is constructed, every return has to
// destruct it first.
int main(int argc, char** argv) {
    Options opt;
    std::string error;
    if (!parseOptions(argc, argv, &opt, &error)) {
        std::fprintf(stderr, "qmevo-features: %s\n%s", error.c_str(), kUsage);
        return 2;
    }

    std::string text;
    std::string source = "bundled sample";
    qmevo::tool::Input input;
    // Generated input wins over a file name given on the same command line, and the file is then
    // not opened.
    if (opt.synthetic >= 0) {
        source = "synthetic cloud";
        makeSynthetic(opt.synthetic, &input);
    } else if (opt.input.empty()) {
        text = kSampleFeaturesCsv;
    } else {
        source = opt.input;
        if (!readFile(opt.input, &text, &error)) {
            std::fprintf(stderr, "qmevo-features: %s\n", error.c_str());
            return 1;
        }
    }
    // Large inputs take seconds to parse: show how far it got.
    const bool showProgress = text.size() > (size_t{32} << 20);
    int lastPercent = -1;
    auto progress = [&](double fraction) {
        const int percent = static_cast<int>(fraction * 100.0);
        // Repaints only when the whole percentage changes, however often the parser calls. The
        // carriage return rewrites the same line on stderr, which keeps stdout clean for the
        // report.
        if (percent == lastPercent) return;
        lastPercent = percent;
        std::fprintf(stderr, "\rreading %s: %3d%%", source.c_str(), percent);
        if (percent == 100) std::fputc('\n', stderr);
    };
    if (opt.synthetic < 0 &&
        !qmevo::tool::parseFeaturesCsv(text, source, &input, &error,
                                       showProgress ? std::function<void(double)>(progress) : nullptr)) {
        std::fprintf(stderr, "qmevo-features: %s\n", error.c_str());
        return 1;
    }

    qmevo_synth_featureSet set;
    // A set whose construction failed is still raw, so this return must not destruct it.
    if (qmevo_synth_featureSet_construct(&set) < 0) return 1;
    int exitCode = 0;
    Results r{};
    // Stays raw until the transform has been accepted, so the early returns before that point have
    // only the set to release.
    qfeat_featureletChainSet chains;
    const int32_t nf = static_cast<int32_t>(input.features.size());
    const int32_t nc = static_cast<int32_t>(input.chains.size());
    int32_t s = qmevo_synth_featureSet_alloc(&set, nf, nc);
    if (s < 0) {
        std::fprintf(stderr, "qmevo-features: cannot size the feature set: status %s\n", statusText(s).c_str());
        (void)qmevo_synth_featureSet_destruct(&set);
        return 1;
    }
    // A block with no records may be null, and memcpy must not be given a null pointer even for
    // zero bytes. The copy also has to follow alloc, which sizes the blocks but leaves new records
    // uninitialised.
    if (nf > 0) std::memcpy(set.features, input.features.data(), input.features.size() * sizeof(qmevo_synth_feature));
    if (nc > 0) std::memcpy(set.chains, input.chains.data(), input.chains.size() * sizeof(qmevo_synth_chain));

    qxform_affine xf;
    s = qxform_affine_initScaleRotateTranslate(&xf, opt.scale, opt.rotationDeg * kPi / 180.0, opt.tx, opt.ty);
    // The handle is set only after the transform initialised properly. The conversion maps
    // features through it, whereas both geometry queries stay in image coordinates.
    if (s >= 0) s = qxform_affine_share(&xf, &set.clientFromImageXform);
    if (s < 0) {
        std::fprintf(stderr, "qmevo-features: invalid transform (scale must not be 0)\n");
        (void)qmevo_synth_featureSet_destruct(&set);
        return 2;
    }

    const int32_t weighted = opt.weighted ? 1 : 0;
    r.boxStatus = qmevo_synth_featureSet_getImageBoundingBoxExact(&set, weighted, &r.box, &r.boxExact);
    qmath_shapeAffineRect rect;
    r.rectStatus = qmevo_synth_featureSet_getEncloseImagePrincipalRect(&set, weighted, &rect);
    // Without a participating feature the query leaves rect untouched, so it may be read only
    // after success. That outcome is reported but does not change the exit code.
    if (r.rectStatus >= 0) {
        r.center = qmath_shapeAffineRect_getCenter(&rect);
        r.xLength = qmath_shapeAffineRect_getXLength(&rect);
        r.yLength = qmath_shapeAffineRect_getYLength(&rect);
        r.theta = qmath_shapeAffineRect_getXRotation(&rect);
        (void)qmath_shapeAffineRect_getCorners(&rect, r.corners);
    }

    (void)qfeat_featureletChainSet_construct(&chains);
    // Converts every feature, whatever --weighted says; that option affects only the two queries
    // above and the picture.
    r.convertStatus = qmevo_synth_featureSet_convert(&set, &chains);
    if (r.convertStatus >= 0) {
        r.numFeaturelets = qstd_vector_qfeat_featurelet_getSize(&chains.featurelets);
        r.numChains = chains.numChains;
        qfeat_featurelet* f = nullptr;
        (void)qstd_vector_qfeat_featurelet_getBegin(&chains.featurelets, &f);
        // Starting from opposite infinities lets the first real coordinate replace both ends, and
        // fmin and fmax pass over NaN coordinates.
        double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
        for (int64_t i = 0; i < r.numFeaturelets; ++i) {
            ++r.flagCounts[f[i].flags & 3U];
            minX = std::fmin(minX, f[i].x);
            maxX = std::fmax(maxX, f[i].x);
            minY = std::fmin(minY, f[i].y);
            maxY = std::fmax(maxY, f[i].y);
        }
        // With no featurelets the extremes are still infinite and f[0] does not exist.
        if (r.numFeaturelets > 0) {
            r.clientBox = qstd_rectD{minX, minY, maxX - minX, maxY - minY};
            r.first = f[0];
        }
    } else {
        // Carries on instead of returning, so the query results are still reported, the picture is
        // still written and both objects are released.
        exitCode = 1;
    }

    const char* selection = opt.weighted ? "weighted" : "all";
    if (opt.json) {
        std::string o = "{\n";
        // Only a fixed word for the kind of input goes into the JSON, not the path, so no string
        // needs escaping.
        o += "  \"source\": \"" +
             std::string(opt.synthetic >= 0  ? "synthetic"
                         : opt.input.empty() ? "bundled sample"
                                             : "file") +
             "\",\n";
        o += "  \"features\": " + std::to_string(nf) + ", \"chains\": " + std::to_string(nc) + ",\n";
        o += "  \"selection\": \"" + std::string(selection) + "\",\n";
        o += "  \"transform\": {\"scale\": " + num(opt.scale) + ", \"rotationDeg\": " + num(opt.rotationDeg) +
             ", \"tx\": " + num(opt.tx) + ", \"ty\": " + num(opt.ty) + "},\n";
        o += "  \"boundingBox\": {\"status\": " + std::to_string(r.boxStatus) +
             ", \"exact\": {\"x\": " + num(r.boxExact.x) + ", \"y\": " + num(r.boxExact.y) +
             ", \"width\": " + num(r.boxExact.width) + ", \"height\": " + num(r.boxExact.height) +
             "}, \"integer\": {\"x\": " + std::to_string(r.box.x) + ", \"y\": " + std::to_string(r.box.y) +
             ", \"width\": " + std::to_string(r.box.width) + ", \"height\": " + std::to_string(r.box.height) + "}},\n";
        o += "  \"principalRect\": {\"status\": " + std::to_string(r.rectStatus);
        // The object is left open above so that these keys can be added on success; a reader must
        // check the status before expecting them.
        if (r.rectStatus >= 0) {
            o += ", \"center\": [" + num(r.center.x) + ", " + num(r.center.y) + "], \"xLength\": " + num(r.xLength) +
                 ", \"yLength\": " + num(r.yLength) + ", \"angleRad\": " + num(r.theta) +
                 ", \"angleDeg\": " + num(r.theta * 180.0 / kPi) + ", \"corners\": [";
            for (int i = 0; i < 4; ++i) {
                o += std::string(i ? ", " : "") + "[" + num(r.corners[i].x) + ", " + num(r.corners[i].y) + "]";
            }
            o += "]";
        }
        o += "},\n";
        o += "  \"featurelets\": {\"status\": " + std::to_string(r.convertStatus) +
             ", \"count\": " + std::to_string(r.numFeaturelets) + ", \"chains\": " + std::to_string(r.numChains) +
             ", \"flags\": [" + std::to_string(r.flagCounts[0]) + ", " + std::to_string(r.flagCounts[1]) + ", " +
             std::to_string(r.flagCounts[2]) + ", " + std::to_string(r.flagCounts[3]) + "]";
        // An empty or failed conversion leaves out clientBox and first, so both keys are optional
        // for a reader.
        if (r.numFeaturelets > 0) {
            o += ", \"clientBox\": {\"x\": " + num(r.clientBox.x) + ", \"y\": " + num(r.clientBox.y) +
                 ", \"width\": " + num(r.clientBox.width) + ", \"height\": " + num(r.clientBox.height) + "}" +
                 ", \"first\": {\"x\": " + num(r.first.x) + ", \"y\": " + num(r.first.y) +
                 ", \"angle\": " + num(r.first.angle) + ", \"magnitude\": " + num(r.first.magnitude) +
                 ", \"weight\": " + num(r.first.weight) + ", \"flags\": " + std::to_string(r.first.flags) + "}";
        }
        o += "}\n}\n";
        std::fputs(o.c_str(), stdout);
    } else {
        std::printf("qmevo-features: %d features, %d chains from %s; %s features take part\n", nf, nc, source.c_str(),
                    selection);
        std::printf("client-from-image transform: scale %g, rotation %g deg, translation (%g, %g)\n\n", opt.scale,
                    opt.rotationDeg, opt.tx, opt.ty);
        std::printf("image bounding box (image coordinates, y down)\n");
        // The strings made by fixed() live until the end of the whole printf statement, which
        // keeps their c_str() pointers valid during the call.
        std::printf("  exact      x %-12s y %-12s width %-12s height %s\n", fixed(r.boxExact.x).c_str(),
                    fixed(r.boxExact.y).c_str(), fixed(r.boxExact.width).c_str(), fixed(r.boxExact.height).c_str());
        std::printf("  integer    x %-12d y %-12d width %-12d height %d   (floor of min to ceiling of max)\n\n",
                    r.box.x, r.box.y, r.box.width, r.box.height);
        std::printf("enclosing principal rectangle (image coordinates)\n");
        if (r.rectStatus < 0) {
            std::printf("  none: %s (status %s)\n\n",
                        r.rectStatus == errNoFeatures ? "no feature takes part" : "failed",
                        statusText(r.rectStatus).c_str());
        } else {
            std::printf("  centre     (%s, %s)\n", fixed(r.center.x).c_str(), fixed(r.center.y).c_str());
            std::printf("  sides      first %s (along the angle), second %s\n", fixed(r.xLength).c_str(),
                        fixed(r.yLength).c_str());
            std::printf("  angle      %s rad = %s deg, from x towards y\n", fixed(r.theta, 6).c_str(),
                        fixed(r.theta * 180.0 / kPi, 3).c_str());
            std::printf("  corners   ");
            for (const qmath_vect& c : r.corners) std::printf(" (%s, %s)", fixed(c.x).c_str(), fixed(c.y).c_str());
            std::printf("\n\n");
        }
        std::printf("featurelets (client coordinates)\n");
        if (r.convertStatus < 0) {
            std::printf("  conversion failed: status %s\n", statusText(r.convertStatus).c_str());
        } else {
            std::printf("  %lld featurelets in %d chains; flags 0/1/2/3: %lld/%lld/%lld/%lld\n",
                        static_cast<long long>(r.numFeaturelets), r.numChains, static_cast<long long>(r.flagCounts[0]),
                        static_cast<long long>(r.flagCounts[1]), static_cast<long long>(r.flagCounts[2]),
                        static_cast<long long>(r.flagCounts[3]));
            if (r.numFeaturelets > 0) {
                // The box stores an origin and a size, so the upper ends are found by adding the
                // size back.
                std::printf("  extent     x %s .. %s, y %s .. %s\n", fixed(r.clientBox.x).c_str(),
                            fixed(r.clientBox.x + r.clientBox.width).c_str(), fixed(r.clientBox.y).c_str(),
                            fixed(r.clientBox.y + r.clientBox.height).c_str());
                std::printf("  first      (%s, %s) angle %s rad, magnitude %s, weight %s, flags %u\n",
                            fixed(r.first.x).c_str(), fixed(r.first.y).c_str(), fixed(r.first.angle, 4).c_str(),
                            fixed(r.first.magnitude, 2).c_str(), fixed(r.first.weight, 3).c_str(), r.first.flags);
            }
        }
    }

    if (!opt.svg.empty()) {
        qmevo::tool::Picture pic{};
        // Borrows the set's own block instead of copying it, so the picture has to be rendered
        // before the set is destructed.
        pic.features = set.features;
        pic.numFeatures = set.numFeatures;
        // Passing the same selection makes the crosses mark exactly the features the queries left
        // out.
        pic.weightedOnly = opt.weighted;
        pic.haveBox = nf > 0;
        pic.box = r.boxExact;
        pic.haveRect = r.rectStatus >= 0;
        for (int i = 0; i < 4; ++i) pic.corners[i] = r.corners[i];
        pic.center = r.center;
        pic.xLength = r.xLength;
        pic.yLength = r.yLength;
        pic.theta = r.theta;
        if (!writeFileAtomically(opt.svg, qmevo::tool::renderSvg(pic), &error)) {
            std::fprintf(stderr, "qmevo-features: %s\n", error.c_str());
            exitCode = 1;
        }
    }

    (void)qfeat_featureletChainSet_destruct(&chains);
    // The report is already printed by now, so a failed release can only show in the exit code.
    if (qmevo_synth_featureSet_destruct(&set) < 0) exitCode = 1;
    return exitCode;
}
