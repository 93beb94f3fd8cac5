// Every path of the geometry loops, and the queries built on them, give the
// same bits as a plain loop in array order written here: the first value
// sets an end, only a strictly smaller (larger) one replaces it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "featureset_test_support.hpp"
#include "geometry_kernels.hpp"
#include "qmevo/synth_featureSet.h"
#include "qmevo_trig.hpp"

namespace {

namespace g = qmevo::geometry;

// The selection rule of the public header, which its own tests hold to its
// wording; every path here is held to it.
bool takes(const qmevo_synth_feature& f, bool weighted) {
    return qmevo_synth_feature_takesPart(&f, weighted ? 1 : 0) != 0;
}

// The operator == would accept +0.0 for -0.0 and reject two NaNs. Comparing the bytes tells the
// zeros apart and accepts a NaN only against the same NaN pattern.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Each argument appears again in the failure message and is evaluated a second time when the check
// fails, so pass expressions without side effects.
#define EXPECT_SAME_BITS(a, b) EXPECT_TRUE(sameBits((a), (b))) << #a " = " << (a) << ", " #b " = " << (b)

// The position sums and the central moments about (mx, my), one feature
// after another in array order, over the features that take part.
g::Sums referenceSums(const std::vector<qmevo_synth_feature>& f, bool weighted) {
    // The sums start at +0.0, and +0.0 + -0.0 is +0.0, so a column of nothing but negative zeros
    // sums to +0.0. An empty selection leaves the count at zero, which callers test before they
    // divide.
    g::Sums s{};
    for (const auto& r : f) {
        if (!takes(r, weighted)) continue;
        s.sumX += r.x;
        s.sumY += r.y;
        ++s.count;
    }
    return s;
}

g::Moments referenceMoments(const std::vector<qmevo_synth_feature>& f, bool weighted, double mx, double my) {
    g::Moments m{};
    for (const auto& r : f) {
        if (!takes(r, weighted)) continue;
        // The mean comes from the caller, so this is a second pass over the same selection. A
        // product rounded before the addition and one fused with it can differ in the last bit, so
        // reference and kernel must treat these products alike.
        const double dx = r.x - mx, dy = r.y - my;
        m.sxx += dx * dx;
        m.sxy += dx * dy;
        m.syy += dy * dy;
    }
    return m;
}

// The first feature that takes part sets both ends; each later one lowers the
// minimum or raises the maximum.
template <typename Pair>
bool referenceExtremes(const std::vector<qmevo_synth_feature>& f, bool weighted, Pair pair, double out[4]) {
    // Starting from a real feature instead of infinities means that a NaN in first place would
    // stay at both ends, since no comparison with it is true. The clouds given to this function
    // hold finite positions.
    bool first = true;
    for (const auto& r : f) {
        if (!takes(r, weighted)) continue;
        double a;
        double b;
        pair(r, &a, &b);
        if (first) {
            // The layout is {min a, min b, max a, max b}, so indices i and i + 2 are the two ends
            // of one axis.
            out[0] = out[2] = a;
            out[1] = out[3] = b;
            first = false;
            continue;
        }
        // The comparisons are strict so that the earlier of two equal values stays. After -0.0, a
        // +0.0 is neither smaller nor larger, and both ends keep the sign of the first zero.
        if (a < out[0]) out[0] = a;
        if (a > out[2]) out[2] = a;
        if (b < out[1]) out[1] = b;
        if (b > out[3]) out[3] = b;
    }
    // False means that no feature took part and out was not written, so a caller initialises it or
    // looks at this result first.
    return !first;
}

// Spread over an image, thin along a line at 35 degrees, or made of few
// values with zeros of both signs, where only array order decides an end.
enum class Cloud { Spread, Thin, Zeros };

// The four ends of one pass, in the order the references give them.
void expectExtremes(const g::Extremes& got, const double want[4]) {
    EXPECT_SAME_BITS(got.minA, want[0]);
    EXPECT_SAME_BITS(got.minB, want[1]);
    EXPECT_SAME_BITS(got.maxA, want[2]);
    EXPECT_SAME_BITS(got.maxB, want[3]);
}

// A new Cloud value would print as "zeros" here but take the spread branch in randomCloud, so both
// places need a case for it.
const char* name(Cloud c) {
    return c == Cloud::Spread ? "spread" : c == Cloud::Thin ? "thin" : "zeros";
}

// Every feature draws its position and then its weight from the shared engine. One more draw, or
// another order of the loops in a test, changes all the clouds that follow.
std::vector<qmevo_synth_feature> randomCloud(std::mt19937_64& rng, int n, Cloud cloud) {
    std::uniform_real_distribution<double> ux(0.0, 4096.0);
    std::uniform_real_distribution<double> uy(0.0, 3072.0);
    std::normal_distribution<double> across(0.0, 3.0);
    std::uniform_int_distribution<int> kind(0, 7);
    // Under weighting 0.0f, -0.0f and -2.0f drop out, while NaN and the tiny 1e-30f take part.
    // With three of eight weights left out, a small cloud can end up with no selected feature at
    // all.
    const float weights[] = {1.0f, 0.5f, 0.0f, -0.0f, -2.0f, std::nanf(""), 3.0f, 1e-30f};
    const double c = std::cos(35.0 * M_PI / 180.0);
    const double s = std::sin(35.0 * M_PI / 180.0);
    // x never below zero, y never above: one end of each is a zero.
    const double few[] = {0.0, -0.0, 9.0};
    std::uniform_int_distribution<int> pickFew(0, 2);
    std::vector<qmevo_synth_feature> f(static_cast<size_t>(n));
    for (auto& r : f) {
        if (cloud == Cloud::Zeros) {
            r.x = few[pickFew(rng)];
            // The minus flips the sign of a zero too, so y comes from {-0.0, 0.0, -9.0}. Writing
            // 0.0 - value instead would give +0.0 for both zeros and lose the case under test.
            r.y = -few[pickFew(rng)];
        } else if (cloud == Cloud::Thin) {
            // t runs along the line and w across it, and the pair is rotated by 35 degrees about
            // (2048, 1536). With t = 1000 and w = 0 the feature lands near (2867.2, 2109.6).
            const double t = ux(rng) - 2048.0;
            const double w = across(rng);
            r.x = 2048.0 + t * c - w * s;
            r.y = 1536.0 + t * s + w * c;
        } else {
            r.x = ux(rng);
            r.y = uy(rng);
        }
        r.angle = 0.5f;
        r.weight = weights[kind(rng)];
        r.magnitude = 1.0f;
        r.flag = 1;
    }
    return f;
}

// Pairs the two extremes functions of one implementation with the name that a failure trace shows.
struct Path {
    const char* name;
    g::Extremes (*position)(const qmevo_synth_feature*, int32_t, bool);
    g::Extremes (*projection)(const qmevo_synth_feature*, int32_t, bool, const g::Projection&);
};

// The dispatched entry calls the public functions, so whichever implementation stands behind them
// has to give the reference bits too.
std::vector<Path> paths() {
    std::vector<Path> p = {{"plain", &g::paths::positionExtremesPlain, &g::paths::projectionExtremesPlain},
                           {"dispatched", &g::positionExtremes, &g::projectionExtremes}};
#if defined(QMEVO_GEOMETRY_HAVE_AVX2)
    // The AVX2 functions join the list only after this check, because running their instructions
    // on a processor without them ends the process with an illegal instruction.
    if (g::paths::cpuHasAvx2()) {
        p.push_back({"avx2", &g::paths::positionExtremesAvx2, &g::paths::projectionExtremesAvx2});
    } else {
        std::printf("this processor has no AVX2: that path is not exercised\n");
    }
#endif
    return p;
}

#if defined(QMEVO_GEOMETRY_HAVE_AVX2)
// Declares a function without parameters that returns a pointer to an extremes function. With C
// linkage the symbol carries no types, so the linker would not report a signature that differs
// from the definition; keep the two in step by hand.
extern "C" g::Extremes (*qmevo_geometry_resolvePositionExtremes())(const qmevo_synth_feature*, int32_t, bool);
extern "C" g::Extremes (*qmevo_geometry_resolveProjectionExtremes())(const qmevo_synth_feature*, int32_t, bool,
                                                                     const g::Projection&);

// Whether this processor runs AVX2 code, as the kernel reports it (it clears
// the flag where the operating system does not save the YMM registers), or
// as the environment says: an emulator shows the host's /proc/cpuinfo.
bool expectAvx2() {
    // The variable wins over /proc/cpuinfo, and any value other than "avx2", even an empty one,
    // means that the plain path is expected.
    if (const char* path = std::getenv("QMEVO_EXPECT_GEOMETRY_PATH")) return std::string(path) == "avx2";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line);
        std::string flag;
        // Whole words are compared, so a longer flag that merely contains the text avx2 does not
        // count.
        while (words >> flag) {
            if (flag == "avx2") return true;
        }
        // The first flags line settles the answer; the lines of further processors are not read.
        return false;
    }
    // This marks the test as failed but does not stop it, and the caller goes on with the plain
    // path as its expectation.
    ADD_FAILURE() << "no flags line in /proc/cpuinfo";
    return false;
}

TEST(GeometryPaths, TheLoaderChoosesThePathTheProcessorSupports) {
    const bool avx2 = expectAvx2();
    std::printf("expected path: %s\n", avx2 ? "avx2" : "plain");
    EXPECT_EQ(g::paths::cpuHasAvx2(), avx2);
    // The addresses are compared because results could not reveal the choice: the paths are meant
    // to give equal bits.
    EXPECT_EQ(qmevo_geometry_resolvePositionExtremes(),
              avx2 ? &g::paths::positionExtremesAvx2 : &g::paths::positionExtremesPlain);
    EXPECT_EQ(qmevo_geometry_resolveProjectionExtremes(),
              avx2 ? &g::paths::projectionExtremesAvx2 : &g::paths::projectionExtremesPlain);
}
#endif

// Which paths this build compiled and the processor chose: the sums have one
// path per architecture (SSE2 on x86, scalar elsewhere: aarch64, s390x), the
// extremes a plain one and, on x86-64, AVX2. CI names the paths it expects
// for each target (QMEVO_EXPECT_GEOMETRY_PATH, QMEVO_EXPECT_SUMS_PATH), so a
// target that silently takes another path fails.
std::string sumsPath() {
#if defined(__SSE2__)
    return "sse2";
#else
    return "scalar";
#endif
}

// Two conditions have to hold for "avx2": the path was compiled in, and the processor reports it
// at run time.
std::string extremesPath() {
#if defined(QMEVO_GEOMETRY_HAVE_AVX2)
    if (g::paths::cpuHasAvx2()) return "avx2";
#endif
    return "plain";
}

TEST(GeometryPaths, TheBuildRunsThePathsExpectedForItsTarget) {
    std::printf("sums path: %s, extremes path: %s\n", sumsPath().c_str(), extremesPath().c_str());
    // With the variables unset nothing is compared, and the test only prints the paths it found.
    if (const char* expected = std::getenv("QMEVO_EXPECT_SUMS_PATH")) {
        EXPECT_EQ(sumsPath(), expected);
    }
    if (const char* expected = std::getenv("QMEVO_EXPECT_GEOMETRY_PATH")) {
        EXPECT_EQ(extremesPath(), expected);
    }
}

// The sums of this build's path, called directly: single chains in array
// order, a feature left out adding nothing, whatever its position holds.
TEST(GeometryPaths, SumsMatchTheSequentialReferenceBitForBit) {
    std::mt19937_64 rng(7);
    for (const int n : {0, 1, 2, 3, 17, 1000, 4099}) {
        for (const Cloud cloud : {Cloud::Spread, Cloud::Thin, Cloud::Zeros}) {
            auto f = randomCloud(rng, n, cloud);
            // Left-out features with positions that would show if they were added.
            for (size_t i = 0; i < f.size(); i += 5) {
                // At odd indices a left-out feature gets a NaN and at even ones -1e300, so index 5
                // may hold a NaN and index 10 a huge value. The weighted run must skip them. The
                // unweighted run adds them on both sides, and the resulting NaNs or infinities
                // must then agree in their bits as well.
                if (!takes(f[i], true)) f[i].x = i % 2 ? std::nan("") : -1e300;
            }
            for (const bool weighted : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << sumsPath() << " n=" << n << " " << name(cloud) << " weighted=" << weighted);
                const g::Sums want = referenceSums(f, weighted);
                const g::Sums s = g::positionSums(f.data(), n, weighted);
                EXPECT_EQ(s.count, want.count);
                EXPECT_SAME_BITS(s.sumX, want.sumX);
                EXPECT_SAME_BITS(s.sumY, want.sumY);
                // An empty selection uses a mean of 0.0 instead of 0/0. Kernel and reference
                // receive the same mean, so an error in the position sums cannot spread into the
                // check of the moments.
                const double mx = want.count > 0 ? want.sumX / want.count : 0.0;
                const double my = want.count > 0 ? want.sumY / want.count : 0.0;
                const g::Moments wantM = referenceMoments(f, weighted, mx, my);
                const g::Moments m = g::centralMoments(f.data(), n, weighted, mx, my);
                EXPECT_SAME_BITS(m.sxx, wantM.sxx);
                EXPECT_SAME_BITS(m.sxy, wantM.sxy);
                EXPECT_SAME_BITS(m.syy, wantM.syy);
            }
        }
    }
}

TEST(GeometryPaths, ExtremesOfEveryPathMatchTheSequentialReference) {
    std::mt19937_64 rng(2024);
    const g::Projection axes{std::cos(0.61), std::sin(0.61), -std::sin(0.61), std::cos(0.61)};
    for (const int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 64, 257, 1000, 4099}) {
        for (const Cloud cloud : {Cloud::Spread, Cloud::Thin, Cloud::Zeros}) {
            const auto f = randomCloud(rng, n, cloud);
            for (const bool weighted : {false, true}) {
                double pos[4] = {};
                double proj[4] = {};
                const bool anyPos = referenceExtremes(
                    f, weighted,
                    [](const qmevo_synth_feature& r, double* a, double* b) {
                        *a = r.x;
                        *b = r.y;
                    },
                    pos);
                referenceExtremes(
                    f, weighted,
                    [&](const qmevo_synth_feature& r, double* a, double* b) {
                        *a = axes.ux * r.x + axes.uy * r.y;
                        *b = axes.vx * r.x + axes.vy * r.y;
                    },
                    proj);
                for (const Path& path : paths()) {
                    SCOPED_TRACE(testing::Message()
                                 << path.name << " n=" << n << " " << name(cloud) << " weighted=" << weighted);
                    const g::Extremes e = path.position(f.data(), n, weighted);
                    ASSERT_EQ(e.any, anyPos);
                    const g::Extremes p = path.projection(f.data(), n, weighted, axes);
                    ASSERT_EQ(p.any, anyPos);
                    if (!anyPos) continue;
                    expectExtremes(e, pos);
                    expectExtremes(p, proj);
                }
            }
        }
    }
}

// Each kind of weight in every position of the vector paths: whole blocks of
// four (two pairs of records per register) and the tail. A probe far from the
// other features carries the weight; the others all take part, or none does.
// Every path takes the probe exactly when the rule does, so the probe sets
// the ends, the count and the sums exactly then.
TEST(GeometryPaths, EveryPathSelectsAsTheRuleForEveryKindOfWeightInEveryLane) {
    const struct {
        const char* what;
        uint32_t bits;
    } weights[] = {
        {"1.0", 0x3F800000u},        {"subnormal", 0x00000001u},      {"+inf", 0x7F800000u}, {"quiet NaN", 0x7FC00000u},
        {"-NaN", 0xFFC00000u},       {"signalling NaN", 0x7F800001u}, {"+0.0", 0x00000000u}, {"-0.0", 0x80000000u},
        {"-subnormal", 0x80000001u}, {"-1.0", 0xBF800000u},           {"-inf", 0xFF800000u},
    };
    constexpr int32_t n = 11;  // two blocks of four, then three records on their own
    constexpr size_t kRecords = n;
    const g::Projection axes{std::cos(0.3), std::sin(0.3), -std::sin(0.3), std::cos(0.3)};
    auto position = [](const qmevo_synth_feature& r, double* a, double* b) {
        *a = r.x;
        *b = r.y;
    };
    auto projection = [&](const qmevo_synth_feature& r, double* a, double* b) {
        *a = axes.ux * r.x + axes.uy * r.y;
        *b = axes.vx * r.x + axes.vy * r.y;
    };
    for (const auto& w : weights) {
        for (const float others : {1.0f, 0.0f}) {
            for (size_t probe = 0; probe < kRecords; ++probe) {
                std::vector<qmevo_synth_feature> f(kRecords);
                for (size_t i = 0; i < kRecords; ++i)
                    f[i] = {1.0 + static_cast<double>(i % 3), 2.0 + static_cast<double>(i % 2), 0.0f, others, 1.0f, 0};
                f[probe].x = 1000.0 + static_cast<double>(probe);
                f[probe].y = -1000.0;
                std::memcpy(&f[probe].weight, &w.bits, sizeof w.bits);
                for (const bool weighted : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "weight " << w.what << ", others " << others << ", probe at "
                                                    << probe << ", weighted=" << weighted);
                    const bool probeTakes = takes(f[probe], weighted);
                    const g::Sums wantSums = referenceSums(f, weighted);
                    ASSERT_EQ(wantSums.count, probeTakes + (!weighted || others > 0 ? n - 1 : 0));
                    const g::Sums sums = g::positionSums(f.data(), n, weighted);
                    EXPECT_EQ(sums.count, wantSums.count);
                    EXPECT_SAME_BITS(sums.sumX, wantSums.sumX);
                    EXPECT_SAME_BITS(sums.sumY, wantSums.sumY);
                    const g::Moments wantM = referenceMoments(f, weighted, 3.0, 1.0);
                    const g::Moments m = g::centralMoments(f.data(), n, weighted, 3.0, 1.0);
                    EXPECT_SAME_BITS(m.sxx, wantM.sxx);
                    EXPECT_SAME_BITS(m.sxy, wantM.sxy);
                    EXPECT_SAME_BITS(m.syy, wantM.syy);
                    double pos[4] = {};
                    double proj[4] = {};
                    const bool any = referenceExtremes(f, weighted, position, pos);
                    referenceExtremes(f, weighted, projection, proj);
                    // The probe is the largest x and the smallest y exactly when it takes part.
                    ASSERT_EQ(any && pos[2] == f[probe].x && pos[1] == -1000.0, probeTakes);
                    for (const Path& path : paths()) {
                        SCOPED_TRACE(path.name);
                        const g::Extremes e = path.position(f.data(), n, weighted);
                        const g::Extremes p = path.projection(f.data(), n, weighted, axes);
                        ASSERT_EQ(e.any, any);
                        ASSERT_EQ(p.any, any);
                        if (!any) continue;
                        expectExtremes(e, pos);
                        expectExtremes(p, proj);
                    }
                }
            }
        }
    }
}

// The whole principal rectangle, written out in the plainest form.
struct Reference {
    bool any;
    double cx, cy, xLength, yLength, angle;
};

Reference referencePrincipal(const std::vector<qmevo_synth_feature>& f, bool weighted) {
    const g::Sums sums = referenceSums(f, weighted);
    if (sums.count == 0) return Reference{false, 0, 0, 0, 0, 0};
    const double inv = 1.0 / static_cast<double>(sums.count);
    const double mx = inv * sums.sumX, my = inv * sums.sumY;
    const auto [sxx, sxy, syy] = referenceMoments(f, weighted, mx, my);
    double angle = 0.0;
    if (!(sxy == 0.0 && sxx == syy)) {
        const double a = 2.0 * sxy, b = sxx - syy;
        const double len = std::sqrt(b * b + a * a);
        angle = (std::isfinite(len) && len != 0.0) ? 0.5 * qmevo::trig::atan2((1.0 / len) * a, (1.0 / len) * b)
                                                   : 0.5 * qmevo::trig::atan2(a, b);
    }
    const double angleV = angle + qmevo::trig::kHalfPi;
    const double ux = 1.0 * qmevo::trig::cos(angle), uy = 1.0 * qmevo::trig::sin(angle);
    const double vx = 1.0 * qmevo::trig::cos(angleV), vy = 1.0 * qmevo::trig::sin(angleV);
    double e[4] = {0.0, 0.0, 0.0, 0.0};
    referenceExtremes(
        f, weighted,
        [&](const qmevo_synth_feature& r, double* a, double* b) {
            *a = ux * r.x + uy * r.y;
            *b = vx * r.x + vy * r.y;
        },
        e);
    const double cp = (e[0] + e[2]) * 0.5, cq = (e[1] + e[3]) * 0.5;
    return Reference{true, ux * cp + vx * cq, uy * cp + vy * cq, e[2] - e[0], e[3] - e[1], angle};
}

TEST(GeometryPaths, QueriesMatchTheSequentialReferenceBitForBit) {
    std::mt19937_64 rng(99);
    for (const int n : {1, 2, 3, 5, 8, 100, 1001, 20000}) {
        for (const Cloud kind : {Cloud::Spread, Cloud::Thin, Cloud::Zeros}) {
            const auto cloud = randomCloud(rng, n, kind);
            qmevo_synth_featureSet set;
            ASSERT_EQ(qmevo_synth_featureSet_construct(&set), 0);
            ASSERT_EQ(qmevo_synth_featureSet_resize(&set, n), 0);
            std::memcpy(set.features, cloud.data(), cloud.size() * sizeof cloud[0]);
            for (const int32_t weighted : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " " << name(kind) << " weighted=" << weighted);
                const Reference ref = referencePrincipal(cloud, weighted != 0);
                qmath_shapeAffineRect rect;
                const int32_t status = qmevo_synth_featureSet_getEncloseImagePrincipalRect(&set, weighted, &rect);
                if (!ref.any) {
                    EXPECT_EQ(status, errNoFeatures);
                    continue;
                }
                ASSERT_EQ(status, 0);
                const qmath_vect c = qmath_shapeAffineRect_getCenter(&rect);
                EXPECT_SAME_BITS(c.x, ref.cx);
                EXPECT_SAME_BITS(c.y, ref.cy);
                EXPECT_SAME_BITS(qmath_shapeAffineRect_getXLength(&rect), ref.xLength);
                EXPECT_SAME_BITS(qmath_shapeAffineRect_getYLength(&rect), ref.yLength);
                EXPECT_SAME_BITS(qmath_shapeAffineRect_getXRotation(&rect), ref.angle);

                double box[4] = {0.0, 0.0, 0.0, 0.0};
                referenceExtremes(
                    cloud, weighted != 0,
                    [](const qmevo_synth_feature& r, double* a, double* b) {
                        *a = r.x;
                        *b = r.y;
                    },
                    box);
                qstd_rectD exact;
                qstd_rect32 integer;
                ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(&set, weighted, &integer, &exact), 0);
                EXPECT_SAME_BITS(exact.x, box[0]);
                EXPECT_SAME_BITS(exact.y, box[1]);
                EXPECT_SAME_BITS(exact.width, box[2] - box[0]);
                EXPECT_SAME_BITS(exact.height, box[3] - box[1]);
                EXPECT_EQ(integer.x, static_cast<int32_t>(std::floor(static_cast<float>(box[0]))));
                // A box of no width is one pixel wide.
                const int32_t width = static_cast<int32_t>(std::ceil(static_cast<float>(box[2]))) - integer.x;
                EXPECT_EQ(integer.width, width == 0 ? 1 : width);
            }
            ASSERT_EQ(qmevo_synth_featureSet_destruct(&set), 0);
        }
    }
}

// Small sets where only the order of +0.0 and -0.0 decides the bits of the
// result, through the public queries.
namespace zeros {

using qmevo::test::OwnedSet;
using qmevo::test::Point;

TEST(GeometryPaths, OfEqualZerosTheEarliestInArrayOrderIsTheBoxEnd) {
    // The points around the zeros place them at chosen indices. In the first case -0.0 is at index
    // 2 and +0.0 at index 4; dealt to four streams, index 4 falls into stream 0. Joining the
    // streams in their own order would then prefer the later zero.
    const struct {
        const char* name;
        std::vector<Point> points;
        int32_t weighted;
        double minY;
    } cases[] = {
        {"-0 in stream 2, +0 in stream 0", {{9, 9, 1}, {9, 9, 1}, {0, -0.0, 1}, {9, 9, 1}, {-1, 0, 1}}, 0, -0.0},
        {"-0 then +0, adjacent", {{0, -0.0, 1}, {-1, 0, 1}}, 0, -0.0},
        {"+0 first, -0 later", {{5, 0.0, 1}, {9, 9, 1}, {9, 9, 1}, {9, 9, 1}, {9, 9, 1}, {9, -0.0, 1}}, 0, 0.0},
        {"the earlier zero does not take part", {{1, -0.0, 0}, {2, 0.0, 1}, {3, -0.0, 1}}, 1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedSet s(c.points);
        qstd_rectD exact;
        ASSERT_EQ(qmevo_synth_featureSet_getImageBoundingBoxExact(s.get(), c.weighted, nullptr, &exact), 0);
        EXPECT_SAME_BITS(exact.y, c.minY);
    }
}

TEST(GeometryPaths, SelectingByWeightGivesTheSameZerosAsSelectingAll) {
    // One feature at (0, -0): its rectangle has sides of +0, selected or not.
    {
        OwnedSet s({{0.0, -0.0, 1.0f}});
        for (const int32_t weighted : {0, 1}) {
            SCOPED_TRACE(weighted);
            qmath_shapeAffineRect rect;
            ASSERT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(s.get(), weighted, &rect), 0);
            // Equal ends subtract to +0.0 whatever their sign, since -0.0 - -0.0 is +0.0 as well.
            EXPECT_SAME_BITS(qmath_shapeAffineRect_getXLength(&rect), 0.0);
            EXPECT_SAME_BITS(qmath_shapeAffineRect_getYLength(&rect), 0.0);
        }
    }
    // Weights select (-0, -0) and then (+0, +0): the earlier sets the centre.
    OwnedSet mixed({{9, 9, 0}, {9, 9, 0}, {-0.0, -0.0, 1}, {9, 9, 0}, {0.0, 0.0, 1}});
    // Holds just the two features that the weights pick from the mixed set, in the same order, so
    // the unweighted query on it must give the same rectangle.
    OwnedSet selected({{-0.0, -0.0, 1}, {0.0, 0.0, 1}});
    qmath_shapeAffineRect byWeight;
    qmath_shapeAffineRect all;
    ASSERT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(mixed.get(), 1, &byWeight), 0);
    ASSERT_EQ(qmevo_synth_featureSet_getEncloseImagePrincipalRect(selected.get(), 0, &all), 0);
    const qmath_vect c = qmath_shapeAffineRect_getCenter(&byWeight);
    // Both ends keep the earlier -0.0, and (-0.0 + -0.0) * 0.5 is still -0.0. A single +0.0 among
    // the ends would turn the sum into +0.0.
    EXPECT_SAME_BITS(c.x, -0.0);
    EXPECT_SAME_BITS(c.y, -0.0);
    // Comparing the bytes covers the whole rectangle, not just the values that the accessors
    // return.
    EXPECT_EQ(std::memcmp(&byWeight, &all, sizeof all), 0);
}

}  // namespace zeros

}  // namespace
