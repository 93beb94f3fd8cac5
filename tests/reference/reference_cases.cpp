// The clouds, transforms and queries behind the committed results. The
// inputs made here come from integers and correctly rounded operations
// (+ - * / and sqrt), never from the mathematics library, so they are the
// same bits on every target; the others come through the tool's readers (CSV
// and .npy) and its synthetic cloud. Each cloud's records are summed up first
// ("input.records"), so a difference in the input shows apart from the
// library's results.
#include "reference_cases.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "csv_reader.hpp"
#include "input_reader.hpp"
#include "npy_reader.hpp"
#include "qmevo/synth_featureSet.h"
#include "qplatform/qfeat.h"
#include "qplatform/qxform.h"
#include "synthetic_cloud.hpp"

namespace qmevo::reference {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Of the featurelets, the first of each case is written out (position and
// angle), and every field of all of them as a digest per block: enough to
// name the block and the field that changed, without a line per value.
constexpr size_t kDigestBlock = 512;
// The small random sets whose rectangles are summed up by digest.
constexpr int kSmallSets = 2000;
constexpr int kSmallSetSize = 16;
constexpr int kSmallSetBlock = 100;

uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::string hex64(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

std::string hex32(int64_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIx32, static_cast<uint32_t>(v));
    return text;
}

std::string decimal(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// FNV-1a over the values' bits, least significant byte first whatever the
// byte order of the machine.
class Digest {
public:
    void add(uint64_t bits) {
        for (int i = 0; i < 8; ++i) {
            state_ ^= (bits >> (8 * i)) & 0xFFU;
            state_ *= 0x100000001B3ULL;
        }
    }
    void add(double v) { add(bitsOf(v)); }
    std::string text() const { return "fnv1a:" + hex64(state_); }

private:
    uint64_t state_ = 0xCBF29CE484222325ULL;
};

// Doubles in [0, 1) from a seed (xorshift64).
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t bits() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    double unit() { return static_cast<double>(bits() >> 11) * (1.0 / 9007199254740992.0); }
    // A weight of each kind the queries treat differently.
    float weight() {
        static const float kWeights[] = {1.0f, 0.5f, 0.0f, -0.0f, -1.0f, kNaNf, 2.0f, 1e-30f};
        return kWeights[bits() >> 61];
    }

private:
    uint64_t state_;
};

// A point of the unit circle from t, by the rational parametrisation: no
// trigonometry, so the same bits everywhere.
void circlePoint(double t, double* u, double* v) {
    const double d = 1.0 + t * t;
    *u = (1.0 - t * t) / d;
    *v = (2.0 * t) / d;
}

uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The low `size` bytes of v, least significant first: the byte order of a
// '<' .npy array, whatever the machine's.
void putLittle(std::string* out, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

// A version 1 .npy file of `data` with the given descr and shape.
std::string npyFile(const std::string& descr, const std::string& shape, const std::string& data) {
    std::string header = "{'descr': " + descr + ", 'fortran_order': False, 'shape': " + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    out += '\x00';
    putLittle(&out, header.size(), 2);
    return out + header + data;
}

struct Cloud {
    std::string name;
    std::vector<qmevo_synth_feature> features;
    std::vector<qmevo_synth_chain> chains;
};

qmevo_synth_feature feature(double x, double y, float weight, float angle = 0.5f, float magnitude = 1.0f,
                            int32_t flag = 1) {
    return qmevo_synth_feature{x, y, angle, weight, magnitude, flag};
}

// Eight points per t, symmetric under the square's symmetries: second
// moments equal in exact arithmetic, so the principal angle rests on
// rounding alone, the hardest case for it.
Cloud roundCloud(const std::string& name, int perOctant, double cx, double cy, double r, double jitter, uint64_t seed) {
    Cloud c{name, {}, {}};
    Random random(seed);
    for (int k = 0; k < perOctant; ++k) {
        double u;
        double v;
        circlePoint((k + 0.5) / perOctant * 0.4142135623730950, &u, &v);  // up to tan(pi/8)
        const double pts[8][2] = {{u, v}, {v, u}, {-v, u}, {-u, v}, {-u, -v}, {-v, -u}, {v, -u}, {u, -v}};
        for (const auto& p : pts) {
            // One draw a statement: the order of a call's arguments is the compiler's.
            const double jx = jitter * (random.unit() - 0.5);
            const double jy = jitter * (random.unit() - 0.5);
            const float weight = random.weight();
            const auto angle = static_cast<float>(random.unit() * 6.0 - 3.0);
            c.features.push_back(feature(cx + r * p[0] + jx, cy + r * p[1] + jy, weight, angle));
        }
    }
    c.chains.push_back(qmevo_synth_chain{0, static_cast<int32_t>(c.features.size()), 1});
    return c;
}

std::vector<Cloud> clouds(const std::string& dataDir) {
    std::vector<Cloud> all;
    // The tool's generated cloud (qmevo-features --synthetic 1679).
    {
        readers::Input input;
        std::string error;
        Cloud c{"synthetic1679", {}, {}};
        if (!readers::makeSynthetic(1679, &input, &error)) {
            c.name += "-failed:" + error;
        }
        c.features = input.features;
        c.chains = input.chains;
        all.push_back(c);
    }
    // The tool's bundled sample, through the CSV reader.
    {
        readers::Input input;
        std::string error;
        readers::InputOptions options;
        Cloud c{"sample_csv", {}, {}};
        if (!readers::readInput(dataDir + "/sample_features.csv", options, &input, &error)) {
            c.name += "-failed";
        }
        c.features = input.features;
        c.chains = input.chains;
        all.push_back(c);
    }
    // Positions read by the CSV reader: 8 decimals, which its fast path
    // takes (one correctly rounded division each), and 17 digits, exponents
    // and angles, which go to the standard library's from_chars.
    {
        Random random(8);
        std::string text = "x,y,angle,weight,magnitude,flag\n";
        char line[200];
        for (int i = 0; i < 3000; ++i) {
            const auto a = static_cast<long long>(random.bits() % 1000000000000ULL);
            const auto b = static_cast<long long>(random.bits() % 100000000000000000ULL);
            const char* sign = (i & 1) ? "-" : "";
            if (i % 3 == 0) {
                std::snprintf(line, sizeof line, "%s%lld.%08lld,%lld.%08lld,0.25,1,1.5,1\n", sign, a / 100000000,
                              a % 100000000, b / 1000000000000000, b % 100000000);
            } else if (i % 3 == 1) {
                std::snprintf(line, sizeof line, "%s%lld.%09lld,%lld.%012lld,%lld.%06lld,1,1.5,0\n", sign,
                              b / 1000000000, b % 1000000000, a / 1000000000000LL, b % 1000000000000LL, a % 7,
                              a % 1000000);
            } else {
                std::snprintf(line, sizeof line, "%s%lld.%016llde%d,%lld.%05lldE-%d,%s%lld.%06lld,2,1e-3,1\n", sign,
                              b / 10000000000000000LL, b % 10000000000000000LL, static_cast<int>(a % 9) - 3, a / 100000,
                              a % 100000, static_cast<int>(a % 5), sign, a % 4, b % 1000000);
            }
            text += line;
        }
        readers::Input input;
        std::string error;
        Cloud c{"csv_read", {}, {}};
        if (!readers::parseFeaturesCsv(text, "generated", &input, &error)) {
            c.name += "-failed";
        }
        c.features = input.features;
        all.push_back(c);
    }
    // Records read from .npy bytes, which are little-endian on every
    // machine: a structured array with chains, and float64 columns.
    {
        Random random(9);
        std::string records;
        std::string columns;
        for (int i = 0; i < 40; ++i) {
            const double x = random.unit() * 640.0 - 20.0;
            const double y = random.unit() * 480.0;
            const auto angle = static_cast<float>(random.unit() * 6.0 - 3.0);
            const float weight = random.weight();
            const auto magnitude = static_cast<float>(random.unit() * 10.0);
            const auto flag = static_cast<int32_t>(random.bits() % 5) - 1;
            putLittle(&records, bitsOf(x), 8);
            putLittle(&records, bitsOf(y), 8);
            putLittle(&records, bitsOf(angle), 4);
            putLittle(&records, bitsOf(weight), 4);
            putLittle(&records, bitsOf(magnitude), 4);
            putLittle(&records, static_cast<uint32_t>(flag), 4);
            for (const double v : {x, y, static_cast<double>(angle), static_cast<double>(weight),
                                   static_cast<double>(magnitude), static_cast<double>(flag)}) {
                putLittle(&columns, bitsOf(v), 8);
            }
        }
        std::string chains;
        for (const int32_t v : {0, 10, 1, 10, 25, 0, 35, 5, 1}) putLittle(&chains, static_cast<uint32_t>(v), 4);
        const std::string structured =
            "[('x', '<f8'), ('y', '<f8'), ('angle', '<f4'), ('weight', '<f4'), ('magnitude', '<f4'), ('flag', '<i4')]";
        readers::Input input;
        std::string error;
        Cloud c{"npy_structured", {}, {}};
        if (!readers::parseFeaturesNpy(npyFile(structured, "(40,)", records), "generated", &input, &error) ||
            !readers::parseChainsNpy(npyFile("'<i4'", "(3, 3)", chains), "generated", &input, &error)) {
            c.name += "-failed";
        }
        c.features = input.features;
        c.chains = input.chains;
        all.push_back(c);
        readers::Input plain;
        Cloud d{"npy_columns", {}, {}};
        if (!readers::parseFeaturesNpy(npyFile("'<f8'", "(40, 6)", columns), "generated", &plain, &error)) {
            d.name += "-failed";
        }
        d.features = plain.features;
        all.push_back(d);
    }
    // Near-round: symmetric, with jitter of a few ulp, slightly stretched.
    all.push_back(roundCloud("round_symmetric", 16, 512.0, 384.0, 100.0, 0.0, 1));
    all.push_back(roundCloud("round_jitter", 64, 2048.0, 1536.0, 1000.0, 1e-9, 2));
    {
        Cloud c = roundCloud("round_stretched", 32, 0.0, 0.0, 250.0, 0.0, 3);
        for (auto& f : c.features) f.x *= 1.0 + 0x1p-30;
        all.push_back(c);
    }
    {
        // The corners of a square: second moments exactly equal and no cross term.
        Cloud c{"square", {}, {}};
        for (const auto& p : {std::pair{10.0, 10.0}, {20.0, 10.0}, {20.0, 20.0}, {10.0, 20.0}}) {
            c.features.push_back(feature(p.first, p.second, 1.0f));
        }
        all.push_back(c);
    }
    // Uniform over an image, with every kind of weight.
    {
        Random random(4);
        Cloud c{"spread", {}, {}};
        for (int i = 0; i < 1500; ++i) {
            const double x = random.unit() * 4096.0;
            const double y = random.unit() * 3072.0;
            const float weight = random.weight();
            const auto angle = static_cast<float>(random.unit() * 6.2 - 3.1);
            const auto magnitude = static_cast<float>(random.unit() * 50.0 - 2.0);
            const auto flag = static_cast<int32_t>(random.bits() & 1U);
            c.features.push_back(feature(x, y, weight, angle, magnitude, flag));
        }
        for (int32_t s = 0; s + 50 <= 1500; s += 50) c.chains.push_back(qmevo_synth_chain{s, 50, s & 1});
        all.push_back(c);
    }
    // Thin along a rational direction, far from the origin: cancellation in
    // the moments.
    {
        Random random(5);
        double u;
        double v;
        circlePoint(0.3, &u, &v);
        Cloud c{"thin_far", {}, {}};
        for (int i = 0; i < 1000; ++i) {
            const double t = (random.unit() - 0.5) * 500.0;
            const double w = (random.unit() - 0.5) * 0.01;
            c.features.push_back(
                feature(1e9 + t * u - w * v, -3e8 + t * v + w * u, random.weight(), static_cast<float>(t)));
        }
        all.push_back(c);
    }
    {
        // Beyond the 32-bit range: the integer box saturates.
        Cloud c{"saturating", {}, {}};
        c.features = {feature(-5e9, 3e9, 1.0f), feature(4e9, -2.5e9, 1.0f), feature(1.5, 2.5, 0.0f)};
        all.push_back(c);
    }
    {
        // All on one vertical line: the angle is +pi/2.
        Cloud c{"vertical", {}, {}};
        for (int i = 0; i < 7; ++i) c.features.push_back(feature(3.25, 1.0 + i * 1.5, 1.0f));
        all.push_back(c);
    }
    {
        Cloud c{"single", {}, {}};
        c.features = {feature(-0.0, 7.75, 1.0f, -1.0f, 2.0f, 0)};
        all.push_back(c);
    }
    {
        // Zeros of both signs, and a selection that leaves none.
        Cloud c{"zeros", {}, {}};
        c.features = {feature(0.0, -0.0, -0.0f), feature(-0.0, 0.0, 1.0f), feature(0.0, 0.0, 1.0f),
                      feature(-0.0, -0.0, 0.0f)};
        all.push_back(c);
        Cloud none{"none_weighted", {}, {}};
        none.features = {feature(1.0, 2.0, 0.0f), feature(3.0, 4.0, -1.0f)};
        all.push_back(none);
    }
    {
        // Tiny and subnormal positions: the squares underflow.
        Cloud c{"tiny", {}, {}};
        c.features = {feature(1e-310, -2e-310, 1.0f), feature(3e-300, 1e-305, 1.0f), feature(-4e-308, 5e-320, 1.0f),
                      feature(2e-200, -1e-200, 1.0f)};
        all.push_back(c);
    }
    {
        // Direction angles far outside one turn, for the featurelets.
        Cloud c{"huge_angles", {}, {}};
        const float angles[] = {1e30f, -3e38f, 1e7f, 12345.678f, -7.0f, 3.5f, 1e-40f, 3.14159274f};
        int i = 0;
        for (const float a : angles) {
            c.features.push_back(feature(i * 2.0, 100.0 - i * 3.0, 1.0f, a, static_cast<float>(i) - 2.0f, i & 1));
            ++i;
        }
        all.push_back(c);
    }
    return all;
}

struct Transform {
    const char* name;
    bool shared;  // false: the set has no transform
    qxform_affine affine;
    bool scaleRotate;  // made by initScaleRotateTranslate from (scale, rotation, tx, ty)
    double scale, rotation, tx, ty;
};

std::vector<Transform> transforms() {
    return {
        {"none", false, {}, false, 0, 0, 0, 0},
        {"rotation", true, {}, true, 1.5, 0.3, 10.0, -20.0},
        {"rotation_wrap", true, {}, true, 0.75, -2.9, -100.0, 50.0},
        {"huge_rotation", true, {}, true, 1.0, 1e22, 0.0, 0.0},
        {"rotation_1e6", true, {}, true, 2.0, 1e6 + 0.25, 3.0, 4.0},
        {"general", true, {1.2, 0.3, 5.0, -0.4, 0.9, -7.0}, false, 0, 0, 0, 0},
        {"reflecting", true, {-0.7, 0.2, 1.0, 0.3, 0.9, 2.0}, false, 0, 0, 0, 0},
        {"mirror_y", true, {1.0, 0.0, 0.0, 0.0, -1.0, 480.0}, false, 0, 0, 0, 0},
    };
}

class Recorder {
public:
    explicit Recorder(std::vector<Result>* out) : out_(out) {}
    void setCase(std::string name) { case_ = std::move(name); }
    void real(const std::string& field, double v) { out_->push_back({case_, field, hex64(bitsOf(v)), decimal(v)}); }
    void integer(const std::string& field, int64_t v) { out_->push_back({case_, field, hex32(v), std::to_string(v)}); }
    void digest(const std::string& field, const Digest& d) { out_->push_back({case_, field, d.text(), ""}); }

private:
    std::vector<Result>* out_;
    std::string case_;
};

void recordQueries(Recorder& r, qmevo_synth_featureSet* set, int32_t weighted) {
    qstd_rect32 integer{};
    qstd_rectD exact{};
    r.integer("boxExact.status", qmevo_synth_featureSet_getImageBoundingBoxExact(set, weighted, &integer, &exact));
    r.real("boxExact.x", exact.x);
    r.real("boxExact.y", exact.y);
    r.real("boxExact.width", exact.width);
    r.real("boxExact.height", exact.height);
    r.integer("boxExact.integer.x", integer.x);
    r.integer("boxExact.integer.y", integer.y);
    r.integer("boxExact.integer.width", integer.width);
    r.integer("boxExact.integer.height", integer.height);

    if (weighted == 0) {  // the integer box alone always takes every feature
        qstd_rect32 box{};
        r.integer("box.status", qmevo_synth_featureSet_getImageBoundingBox(set, &box));
        r.integer("box.x", box.x);
        r.integer("box.y", box.y);
        r.integer("box.width", box.width);
        r.integer("box.height", box.height);
    }

    qmath_shapeAffineRect rect{};
    const int32_t status = qmevo_synth_featureSet_getEncloseImagePrincipalRect(set, weighted, &rect);
    r.integer("rect.status", status);
    if (status < 0) return;
    const qmath_vect c = qmath_shapeAffineRect_getCenter(&rect);
    r.real("rect.center.x", c.x);
    r.real("rect.center.y", c.y);
    r.real("rect.xLength", qmath_shapeAffineRect_getXLength(&rect));
    r.real("rect.yLength", qmath_shapeAffineRect_getYLength(&rect));
    r.real("rect.xRotation", qmath_shapeAffineRect_getXRotation(&rect));
    r.real("rect.yRotation", qmath_shapeAffineRect_getYRotation(&rect));
    qmath_vect corners[4];
    if (qmath_shapeAffineRect_getCorners(&rect, corners) >= 0) {
        for (int i = 0; i < 4; ++i) {
            r.real("rect.corner" + std::to_string(i + 1) + ".x", corners[i].x);
            r.real("rect.corner" + std::to_string(i + 1) + ".y", corners[i].y);
        }
    }
}

void recordFeaturelets(Recorder& r, qmevo_synth_featureSet* set) {
    qfeat_featureletChainSet chains;
    qfeat_featureletChainSet_construct(&chains);
    r.integer("convert.status", qmevo_synth_featureSet_convert(set, &chains));
    qfeat_featurelet* f = nullptr;
    qstd_vector_qfeat_featurelet_getBegin(&chains.featurelets, &f);
    const auto n = static_cast<size_t>(qstd_vector_qfeat_featurelet_getSize(&chains.featurelets));
    r.integer("convert.count", static_cast<int64_t>(n));
    if (n > 0) {
        r.real("featurelet0.x", f[0].x);
        r.real("featurelet0.y", f[0].y);
        r.real("featurelet0.angle", f[0].angle);
    }
    using Field = std::function<uint64_t(const qfeat_featurelet&)>;
    const std::pair<const char*, Field> fields[] = {
        {"x", [](const qfeat_featurelet& e) { return bitsOf(e.x); }},
        {"y", [](const qfeat_featurelet& e) { return bitsOf(e.y); }},
        {"angle", [](const qfeat_featurelet& e) { return bitsOf(e.angle); }},
        {"magnitude", [](const qfeat_featurelet& e) { return bitsOf(e.magnitude); }},
        {"weight", [](const qfeat_featurelet& e) { return bitsOf(e.weight); }},
        {"flags", [](const qfeat_featurelet& e) { return uint64_t{e.flags} | (uint64_t{e.reserved_} << 32); }},
    };
    for (size_t begin = 0; begin < n; begin += kDigestBlock) {
        const size_t end = begin + kDigestBlock < n ? begin + kDigestBlock : n;
        const std::string range = "featurelets[" + std::to_string(begin) + "," + std::to_string(end) + ").";
        for (const auto& [name, bits] : fields) {
            Digest d;
            for (size_t i = begin; i < end; ++i) d.add(bits(f[i]));
            r.digest(range + name, d);
        }
    }
    int32_t* start = nullptr;
    int32_t* length = nullptr;
    int32_t* closed = nullptr;
    qstd_vector32s_getBegin(&chains.chainStart, &start);
    qstd_vector32s_getBegin(&chains.chainLength, &length);
    qstd_vectorb_getBegin(&chains.chainClosed, &closed);
    Digest d;
    for (int32_t i = 0; i < chains.numChains; ++i) {
        d.add((static_cast<uint64_t>(static_cast<uint32_t>(start[i])) << 32) | static_cast<uint32_t>(length[i]));
        d.add(static_cast<uint64_t>(closed[i] != 0));
    }
    r.integer("chains.count", chains.numChains);
    r.digest("chains", d);
    qfeat_featureletChainSet_destruct(&chains);
}

// A set holding the cloud's records, destructed at the end of the scope.
class Set {
public:
    explicit Set(const Cloud& c) {
        qmevo_synth_featureSet_construct(&set_);
        ok_ = qmevo_synth_featureSet_alloc(&set_, static_cast<int32_t>(c.features.size()),
                                           static_cast<int32_t>(c.chains.size())) >= 0;
        if (!ok_) return;
        if (!c.features.empty())
            std::memcpy(set_.features, c.features.data(), c.features.size() * sizeof c.features[0]);
        if (!c.chains.empty()) std::memcpy(set_.chains, c.chains.data(), c.chains.size() * sizeof c.chains[0]);
    }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
    ~Set() { qmevo_synth_featureSet_destruct(&set_); }
    bool ok() const { return ok_; }
    qmevo_synth_featureSet* get() { return &set_; }

private:
    qmevo_synth_featureSet set_{};
    bool ok_ = false;
};

// Rectangles of many small random sets, as a digest per block and field:
// the case where differences of a few ulp between processors were seen.
void recordSmallSets(Recorder& r) {
    Random random(16);
    const char* names[] = {"center.x", "center.y", "xLength", "yLength", "xRotation"};
    for (int block = 0; block < kSmallSets; block += kSmallSetBlock) {
        Digest d[5];
        for (int k = block; k < block + kSmallSetBlock; ++k) {
            Cloud c{"", {}, {}};
            const double scale = 1.0 + random.unit() * 1000.0;
            for (int i = 0; i < kSmallSetSize; ++i) {
                const double x = random.unit() * scale;
                const double y = random.unit() * scale * 0.5;
                c.features.push_back(feature(x, y, 1.0f));
            }
            Set set(c);
            qmath_shapeAffineRect rect{};
            if (!set.ok() || qmevo_synth_featureSet_getEncloseImagePrincipalRect(set.get(), 0, &rect) < 0) {
                for (auto& e : d) e.add(kNaN);
                continue;
            }
            const qmath_vect center = qmath_shapeAffineRect_getCenter(&rect);
            d[0].add(center.x);
            d[1].add(center.y);
            d[2].add(qmath_shapeAffineRect_getXLength(&rect));
            d[3].add(qmath_shapeAffineRect_getYLength(&rect));
            d[4].add(qmath_shapeAffineRect_getXRotation(&rect));
        }
        r.setCase("random16x2000/sets[" + std::to_string(block) + "," + std::to_string(block + kSmallSetBlock) + ")");
        for (int i = 0; i < 5; ++i) r.digest(std::string("rect.") + names[i], d[i]);
    }
}

}  // namespace

std::vector<Result> computeResults(const std::string& dataDir) {
    std::vector<Result> out;
    Recorder r(&out);
    for (const Cloud& c : clouds(dataDir)) {
        Set set(c);
        r.setCase(c.name);
        r.integer("features", static_cast<int64_t>(c.features.size()));
        if (!set.ok()) continue;
        {
            // The input itself first: a difference here is in the making of
            // the cloud (or in the reader), not in the library.
            Digest records;
            for (const auto& f : c.features) {
                records.add(f.x);
                records.add(f.y);
                records.add(static_cast<double>(f.angle));
                records.add(static_cast<double>(f.weight));
                records.add(static_cast<double>(f.magnitude));
                records.add(static_cast<uint64_t>(static_cast<uint32_t>(f.flag)));
            }
            r.digest("input.records", records);
        }
        for (const int32_t weighted : {0, 1}) {
            r.setCase(c.name + (weighted ? "/weighted" : "/all"));
            recordQueries(r, set.get(), weighted);
        }
        for (const Transform& t : transforms()) {
            r.setCase(c.name + "/" + t.name);
            qstd_ptrhConst_destruct(&set.get()->clientFromImageXform);
            qstd_ptrhConst_construct(&set.get()->clientFromImageXform, nullptr);
            if (t.shared) {
                qxform_affine xf = t.affine;
                if (t.scaleRotate && qxform_affine_initScaleRotateTranslate(&xf, t.scale, t.rotation, t.tx, t.ty) < 0) {
                    r.integer("transform.status", -1);
                    continue;
                }
                r.integer("transform.status", qxform_affine_share(&xf, &set.get()->clientFromImageXform));
            }
            recordFeaturelets(r, set.get());
        }
    }
    recordSmallSets(r);
    return out;
}

std::string formatResults(const std::vector<Result>& results) {
    std::string text =
        "# Results that every processor and build must give bit for bit: the boxes,\n"
        "# the principal rectangle and the featurelets of the clouds and transforms in\n"
        "# tests/reference/reference_cases.cpp. One result a line: case, field, the\n"
        "# bits in hex (16 digits for a double, 8 for an int32, fnv1a: a digest of a\n"
        "# block of values' bits) and, after '#', the value in decimal, not compared.\n"
        "# test_reference_results compares every target with this file. After a\n"
        "# deliberate change to a result, regenerate it with\n"
        "#   cmake --workflow --preset reference-results\n"
        "# and commit it with the change.\n";
    for (const Result& r : results) {
        text += r.caseName + ' ' + r.field + ' ' + r.value;
        if (!r.note.empty()) text += "  # " + r.note;
        text += '\n';
    }
    return text;
}

bool parseResults(const std::string& text, std::vector<Result>* out, std::string* error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const size_t hash = line.find('#');
        std::istringstream words(line.substr(0, hash));
        Result r;
        std::string extra;
        if (!(words >> r.caseName >> r.field >> r.value) || (words >> extra)) {
            *error = "line " + std::to_string(number) + ": expected 'case field value', found '" + line + "'";
            return false;
        }
        if (hash != std::string::npos) {
            r.note = line.substr(hash + 1);
            const size_t first = r.note.find_first_not_of(' ');
            r.note = first == std::string::npos ? "" : r.note.substr(first);
        }
        out->push_back(r);
    }
    return true;
}

}  // namespace qmevo::reference
