// qmevo-bench: each of our functions measured in one run, interleaved with
// the limit (a vectorised read-only pass over the same bytes, and a memcpy)
// and with the peers, then printed as ns per feature and ratios.
//
//   qmevo-bench [--sizes=1000,100000,1000000,10000000] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "qmevo/synth_featureSet.h"
#include "qmevo_trig.hpp"
#include "qplatform/qxform.h"

#if defined(QMEVO_BENCH_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#if defined(QMEVO_BENCH_HAVE_EIGEN)
#include <Eigen/Dense>
#endif

// bench/call_floor.cpp, in a shared library of its own.
extern "C" int32_t qmevo_bench_setAngle(qfeat_featurelet* featurelet, double angle);
// Declared by hand, so these signatures must be kept equal to the definitions: C linkage carries
// no parameter types, and a mismatch would link without an error.
extern "C" int32_t qmevo_bench_copy(const qfeat_featurelet* source, const qstd_ptrhConst* xform,
                                    qfeat_featurelet* destination);
extern "C" int32_t qmevo_bench_nothing(const qfeat_featurelet* source, const qstd_ptrhConst* xform,
                                       qfeat_featurelet* destination);

namespace {

constexpr double kPi = 3.14159265358979323846;

// The inputs and outputs of one cloud at one size, shared by its benchmarks. The registered
// benchmarks hold a plain pointer to it, so it must stay at its address until they have run.
struct Workload {
    std::string cloud;
    int64_t n = 0;
    qmevo_synth_featureSet set{};
    // The destination of the assign benchmark and of its memcpy limit.
    qmevo_synth_featureSet copy{};
    // Written by both conversions and by the call floors, which rely on its featurelet vector
    // already holding n elements.
    qfeat_featureletChainSet chains{};
    qmevo_synth_featureSet general{};     // the same records under a general affine transform
    std::vector<unsigned char> from, to;  // memcpy buffers
    // The memory comes from std::aligned_alloc, so the deleter has to be std::free and not delete.
    std::unique_ptr<unsigned char, void (*)(void*)> traffic{nullptr, &std::free};  // 64-byte aligned featurelets
#if defined(QMEVO_BENCH_HAVE_OPENCV)
    std::vector<cv::Point2f> points;
    // Refilled from the records in each pass of cv_copy_boundingRect, whereas points is filled
    // once during setup.
    std::vector<cv::Point2f> scratch;
    cv::Mat data;  // n x 2 doubles
#endif
};

// Builds the data before timing starts: records, chains, transforms, grown outputs and touched
// buffers. The seed depends just on the size and the cloud, so repeated runs measure the same
// data. A set that cannot be built ends the program.
std::unique_ptr<Workload> makeWorkload(const std::string& cloud, int64_t n) {
    auto w = std::make_unique<Workload>();
    w->cloud = cloud;
    w->n = n;
    const auto count = static_cast<int32_t>(n);
    // One chain per 64 features, rounded down and at least one: 1000 features give 15 chains,
    // 100000 give 1562.
    const int32_t numChains = std::max<int32_t>(1, count / 64);
    // The order matters: a set is constructed before it is allocated or assigned to, and the first
    // negative status stops the rest.
    if (qmevo_synth_featureSet_construct(&w->set) < 0 || qmevo_synth_featureSet_alloc(&w->set, count, numChains) < 0 ||
        qmevo_synth_featureSet_construct(&w->copy) < 0 || qmevo_synth_featureSet_assign(&w->copy, &w->set) < 0) {
        std::fprintf(stderr, "cannot build a set of %lld features\n", static_cast<long long>(n));
        std::exit(1);
    }
    // The two clouds of one size get neighbouring seeds: for 1000 features 31000 for uniform and
    // 31001 for thin.
    std::mt19937_64 rng(static_cast<uint64_t>(n) * 31 + (cloud == "thin" ? 1 : 0));
    std::uniform_real_distribution<double> ux(0.0, 4096.0), uy(0.0, 3072.0), u01(0.0, 1.0);
    std::normal_distribution<double> across(0.0, 4.0);
    const double c = std::cos(35.0 * kPi / 180.0), s = std::sin(35.0 * kPi / 180.0);
    // Positive, zero, negative zero, negative and NaN weights, picked at random with equal chance.
    // A branch on the weight therefore has no pattern to predict, and the NaN makes ordered
    // comparisons false.
    const float weights[] = {1.0f, 0.25f, 2.0f, std::nanf(""), -0.0f, 0.0f, -1.0f, 0.75f};
    for (int32_t i = 0; i < count; ++i) {
        qmevo_synth_feature& f = w->set.features[i];
        if (cloud == "thin") {
            // A long narrow band: t runs from -1500 to 1500 along an axis at 35 degrees and q
            // scatters across it with a standard deviation of 4. The rotation about (2048, 1536)
            // puts the axis at about x 819 to 3277 and y 676 to 2396, inside the range of the
            // uniform cloud.
            const double t = (u01(rng) - 0.5) * 3000.0, q = across(rng);
            f.x = 2048.0 + t * c - q * s;
            f.y = 1536.0 + t * s + q * c;
        } else {
            f.x = ux(rng);
            f.y = uy(rng);
        }
        // Angles lie in [-pi, pi].
        f.angle = static_cast<float>(u01(rng) * 2.0 * kPi - kPi);
        f.weight = weights[rng() % 8];
        // The range is -10 to 90, so about one record in ten has a magnitude that is not positive
        // and takes the other side of the flag test in callFloor.
        f.magnitude = static_cast<float>(u01(rng) * 100.0 - 10.0);
        f.flag = static_cast<int32_t>(rng() % 2);
    }
    // Every third chain, from chain 0 on, has its last member set.
    for (int32_t j = 0; j < numChains; ++j) w->set.chains[j] = qmevo_synth_chain{j * 64, 64, j % 3 == 0};
    qxform_affine xf;
    (void)qxform_affine_initScaleRotateTranslate(&xf, 0.5, 0.3, 12.5, -7.25);
    (void)qxform_affine_share(&xf, &w->set.clientFromImageXform);
    (void)qfeat_featureletChainSet_construct(&w->chains);
    (void)qmevo_synth_featureSet_convert(&w->set, &w->chains);  // grow the vectors once, as a pipeline would
    (void)qmevo_synth_featureSet_assign(&w->copy, &w->set);
    (void)qmevo_synth_featureSet_construct(&w->general);
    (void)qmevo_synth_featureSet_assign(&w->general, &w->set);
    // The linear part (0.5, 0.2; -0.1, 0.45) is no scaled rotation: its columns are neither
    // perpendicular nor equally long. limit_libm and limit_trig repeat these four numbers, so
    // change them together.
    const qxform_affine shear{0.5, 0.2, 12.5, -0.1, 0.45, -7.25};
    (void)qxform_affine_share(&shear, &w->general.clientFromImageXform);
    // Room for the larger of the memcpy limits, which copies a record and a featurelet per
    // feature; the records-only limit uses the front of the same buffers.
    const size_t bytes = static_cast<size_t>(n) * (sizeof(qmevo_synth_feature) + sizeof(qfeat_featurelet));
    // A featurelet takes 48 bytes, and aligned_alloc wants a size that is a multiple of the
    // alignment. The sum rounds up: 1001 features need 48048 bytes and get 48064.
    const size_t trafficBytes = (static_cast<size_t>(n) * 48 + 63) / 64 * 64;
    w->traffic.reset(static_cast<unsigned char*>(std::aligned_alloc(64, trafficBytes)));
    // Writing the block here makes the system map its pages now, so that the first timed pass does
    // not pay for page faults. The two assign calls below do the same for the memcpy buffers.
    std::memset(w->traffic.get(), 3, trafficBytes);
    w->from.assign(bytes, 1);
    w->to.assign(bytes, 2);
#if defined(QMEVO_BENCH_HAVE_OPENCV)
    w->points.resize(static_cast<size_t>(n));
    w->scratch.resize(static_cast<size_t>(n));
    w->data.create(count, 2, CV_64F);
    // The peers get the same positions in their own layouts: single-precision points for the
    // rectangles, a matrix of doubles for the PCA.
    for (int32_t i = 0; i < count; ++i) {
        w->points[static_cast<size_t>(i)] =
            cv::Point2f(static_cast<float>(w->set.features[i].x), static_cast<float>(w->set.features[i].y));
        w->data.at<double>(i, 0) = w->set.features[i].x;
        w->data.at<double>(i, 1) = w->set.features[i].y;
    }
#endif
    return w;
}

// The limit: one read-only pass over every byte of the records, as wide as
// the processor allows.
#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t readPassAvx2(const void* p, size_t bytes) {
    // Aligned 32-byte loads after a short head, so that no load straddles a
    // cache line whatever the block's alignment: the fastest read there is.
    const auto* c = static_cast<const unsigned char*>(p);
    // The words are combined by OR and returned, so the compiler cannot drop the loads as unused.
    uint64_t head = 0;
    size_t k = 0;
    // Steps of 8 bytes reach a 32-byte boundary only from an 8-byte aligned start, which records
    // holding doubles have. An address 8 past a boundary takes three steps, leaving k at 24.
    for (; k < bytes && (reinterpret_cast<uintptr_t>(c + k) & 31U) != 0; k += 8) {
        uint64_t w;
        std::memcpy(&w, c + k, 8);
        head |= w;
    }
    const auto* v = reinterpret_cast<const __m256i*>(c + k);
    // Counts whole 32-byte blocks after the head; a tail shorter than that is not part of the
    // pass.
    const size_t words = (bytes - k) / 32;
    // Four separate accumulators, so that the ORs of one turn do not wait for each other and the
    // loads set the pace.
    __m256i a = _mm256_setzero_si256(), b = a, d = a, e = a;
    size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        a = _mm256_or_si256(a, _mm256_load_si256(v + i));
        b = _mm256_or_si256(b, _mm256_load_si256(v + i + 1));
        d = _mm256_or_si256(d, _mm256_load_si256(v + i + 2));
        e = _mm256_or_si256(e, _mm256_load_si256(v + i + 3));
    }
    // Takes the up to three blocks that the unrolled loop leaves.
    for (; i < words; ++i) a = _mm256_or_si256(a, _mm256_load_si256(v + i));
    // Folds the four accumulators into one, and then its four 64-bit lanes and the head into one
    // word.
    a = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(d, e));
    return head | static_cast<uint64_t>(_mm256_extract_epi64(a, 0) | _mm256_extract_epi64(a, 1) |
                                        _mm256_extract_epi64(a, 2) | _mm256_extract_epi64(a, 3));
}
#endif

// The conversion's traffic: each 32-byte record read, a 48-byte featurelet
// written. Streaming stores lose in cache and win out of it; the floor is the
// faster of the two at each size.
#if defined(__x86_64__)
template <bool kStream>
__attribute__((target("avx2"))) void trafficAvx2(const void* in, void* out, int64_t n) {
    // Pointer steps of 32 bytes match the size of one record; the load is unaligned because the
    // records' block promises no 32-byte alignment.
    const auto* r = static_cast<const __m256i*>(in);
    auto* w = static_cast<unsigned char*>(out);
    for (int64_t i = 0; i < n; ++i) {
        const __m256i v = _mm256_loadu_si256(r + i);
        auto* d = w + i * 48;
        if constexpr (kStream) {
            // 48-byte records are 16-byte aligned in a 64-byte aligned block.
            _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(v, 1));
            // The record has just 32 bytes, so its lower half is written again to fill the
            // featurelet's last 16. The values do not matter here, only the amount written.
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), _mm256_castsi256_si128(v));
        } else {
            // The ordinary variant makes a 32-byte and a 16-byte store, which need no alignment.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm256_castsi256_si128(v));
        }
    }
    // Streaming stores are weakly ordered and may still sit in write-combining buffers. The fence
    // makes them complete within the timed pass.
    if constexpr (kStream) _mm_sfence();
}
#endif

// Chooses the widest variant that the processor supports. The test is kept in a static, so later
// passes do not repeat it. For streaming, out must be 16-byte aligned.
void traffic(const void* in, void* out, int64_t n, bool stream) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        if (stream) {
            trafficAvx2<true>(in, out, n);
        } else {
            trafficAvx2<false>(in, out, n);
        }
        return;
    }
#endif
    (void)stream;
    // Without AVX2 both traffic limits run this same loop and differ just by noise. It also writes
    // 48 bytes per 32 read, the last 16 being the record's first 16 again.
    for (int64_t i = 0; i < n; ++i) {
        std::memcpy(static_cast<unsigned char*>(out) + i * 48, static_cast<const unsigned char*>(in) + i * 32, 32);
        std::memcpy(static_cast<unsigned char*>(out) + i * 48 + 32, static_cast<const unsigned char*>(in) + i * 32, 16);
    }
}

// The conversion's loop with the platform's two services replaced by ones that
// only move the members, or that do nothing at all: what two calls per
// feature across a library boundary cost before any mapping is done.
using MapService = int32_t (*)(const qfeat_featurelet*, const qstd_ptrhConst*, qfeat_featurelet*);
// The service is a template parameter, so each instance calls it directly and not through a
// pointer held at run time. Staying out of line keeps the loop apart from its caller. The first
// negative status ends the loop and is returned.
template <MapService kMap>
__attribute__((noinline)) int32_t callFloor(const qmevo_synth_feature* f, const qmevo_synth_feature* end,
                                            const qstd_ptrhConst* xform, qfeat_featurelet* to) {
    // One featurelet is reused for all records; its reserved member stays zero from this
    // initialisation, as the loop does not write it.
    qfeat_featurelet scratch{};
    int32_t status = 0;
    for (; f != end; ++f, ++to) {
        scratch.x = f->x;
        scratch.y = f->y;
        scratch.magnitude = static_cast<double>(f->magnitude);
        scratch.weight = static_cast<double>(f->weight);
        // Bit 0 says that the flag is nonzero, bit 1 that the magnitude is not at or below zero.
        // Flag 1 with magnitude -5 gives 1, flag 0 with magnitude 3 gives 2. The negated
        // comparison also sets bit 1 for a NaN magnitude, which a plain "> 0" would not.
        scratch.flags = (f->flag != 0 ? 1U : 0U) | (!(f->magnitude <= 0.0f) ? 2U : 0U);
        if ((status = qmevo_bench_setAngle(&scratch, static_cast<double>(f->angle))) < 0) return status;
        if ((status = kMap(&scratch, xform, to)) < 0) return status;
    }
    return status;
}

// Writes into the storage that the conversion in makeWorkload has grown, so this does not
// allocate. It must not run on a workload whose chains were never converted into.
template <MapService kMap>
void runCallFloor(Workload& w) {
    qfeat_featurelet* to = nullptr;
    (void)qstd_vector_qfeat_featurelet_getBegin(&w.chains.featurelets, &to);
    benchmark::DoNotOptimize(callFloor<kMap>(w.set.features, w.set.features + w.n, &w.set.clientFromImageXform, to));
    benchmark::ClobberMemory();
}

// The fallback reads two words per turn into separate accumulators. A 32-byte record is four
// words, so the pairs come out even.
uint64_t readPassPlain(const void* p, size_t bytes) {
    const auto* v = static_cast<const uint64_t*>(p);
    uint64_t a = 0, b = 0;
    for (size_t i = 0; i + 1 < bytes / 8; i += 2) {
        a |= v[i];
        b |= v[i + 1];
    }
    return a | b;
}

// Picks the AVX2 pass when the processor has it, and remembers the answer after the first call.
uint64_t readPass(const void* p, size_t bytes) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return readPassAvx2(p, bytes);
#endif
    return readPassPlain(p, bytes);
}

// A principal-axes rectangle from a mean and a unit axis (ax, ay), by one
// projection pass: what a caller of a PCA routine must add.
struct AxesRect {
    // Extents along the axis (P) and across it (Q), measured from the origin and not from the
    // mean; a shift of the origin moves both ends alike.
    double minP, maxP, minQ, maxQ;
};
template <typename Get>
AxesRect project(int64_t n, double ax, double ay, Get get) {
    // Starting from inverted infinities lets the first point set all four bounds. With no points
    // they stay inverted.
    AxesRect r{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (int64_t i = 0; i < n; ++i) {
        double x, y;
        get(i, &x, &y);
        // The second direction is the axis turned by 90 degrees, (-ay, ax). The axis must have
        // length 1, or both extents come out scaled by its length.
        const double p = ax * x + ay * y, q = -ay * x + ax * y;
        // With the bound as first argument, std::min and std::max keep it when the new value is
        // NaN.
        r.minP = std::min(r.minP, p);
        r.maxP = std::max(r.maxP, p);
        r.minQ = std::min(r.minQ, q);
        r.maxQ = std::max(r.maxQ, q);
    }
    return r;
}

using Body = void (*)(Workload&);

// One benchmark for each workload. The body is a plain function pointer, so the lambdas in the
// table must not capture anything.
struct Entry {
    const char* name;
    Body body;
};

// The names are the link to the table printed by main, which looks the times up by them. A renamed
// entry has to be renamed in main's rows too.
const Entry kEntries[] = {
    {"bbox_all",
     [](Workload& w) {
         qstd_rect32 r;
         // Both the status and the result are marked as used, so the compiler has to produce them
         // in each pass.
         benchmark::DoNotOptimize(qmevo_synth_featureSet_getImageBoundingBox(&w.set, &r));
         benchmark::DoNotOptimize(r);
     }},
    {"bbox_weighted",
     [](Workload& w) {
         qstd_rect32 r;
         qstd_rectD d;
         benchmark::DoNotOptimize(qmevo_synth_featureSet_getImageBoundingBoxExact(&w.set, 1, &r, &d));
         benchmark::DoNotOptimize(d);
     }},
    {"principal_all",
     [](Workload& w) {
         qmath_shapeAffineRect r;
         benchmark::DoNotOptimize(qmevo_synth_featureSet_getEncloseImagePrincipalRect(&w.set, 0, &r));
         benchmark::DoNotOptimize(r);
     }},
    {"principal_weighted",
     [](Workload& w) {
         qmath_shapeAffineRect r;
         benchmark::DoNotOptimize(qmevo_synth_featureSet_getEncloseImagePrincipalRect(&w.set, 1, &r));
         benchmark::DoNotOptimize(r);
     }},
    {"convert", [](Workload& w) { benchmark::DoNotOptimize(qmevo_synth_featureSet_convert(&w.set, &w.chains)); }},
    {"convert_general",
     [](Workload& w) { benchmark::DoNotOptimize(qmevo_synth_featureSet_convert(&w.general, &w.chains)); }},
    {"limit_calls", runCallFloor<&qmevo_bench_copy>},
    {"limit_bare_calls", runCallFloor<&qmevo_bench_nothing>},
    {"limit_libm",
     [](Workload& w) {
         // What mapping a direction through a general transform cannot avoid:
         // the cosine and sine of the angle and the atan2 of the mapped vector.
         const qmevo_synth_feature* f = w.set.features;
         // The sum makes each result needed, so that no call can be dropped.
         double sink = 0.0;
         for (int64_t i = 0; i < w.n; ++i) {
             const double a = static_cast<double>(f[i].angle);
             const double c = std::cos(a), s = std::sin(a);
             // The direction (c, s) through the linear part of the general transform: the y
             // component comes first, as atan2 takes it.
             sink += std::atan2(-0.1 * c + 0.45 * s, 0.5 * c + 0.2 * s);
         }
         benchmark::DoNotOptimize(sink);
     }},
    {"limit_trig",
     [](Workload& w) {
         // The same with the library's own trigonometry, which the conversion calls.
         const qmevo_synth_feature* f = w.set.features;
         double sink = 0.0;
         for (int64_t i = 0; i < w.n; ++i) {
             double s;
             double c;
             // The sine is returned through the first pointer and the cosine through the second.
             qmevo::trig::sincos(static_cast<double>(f[i].angle), &s, &c);
             sink += qmevo::trig::atan2(-0.1 * c + 0.45 * s, 0.5 * c + 0.2 * s);
         }
         benchmark::DoNotOptimize(sink);
     }},
    {"assign", [](Workload& w) { benchmark::DoNotOptimize(qmevo_synth_featureSet_assign(&w.copy, &w.set)); }},
    {"limit_read",
     [](Workload& w) {
         benchmark::DoNotOptimize(readPass(w.set.features, static_cast<size_t>(w.n) * sizeof(qmevo_synth_feature)));
     }},
    {"limit_memcpy_records",
     [](Workload& w) {
         std::memcpy(w.to.data(), w.from.data(), static_cast<size_t>(w.n) * sizeof(qmevo_synth_feature));
         // Nothing reads the destination, so without this barrier the compiler could leave the
         // copy out.
         benchmark::ClobberMemory();
     }},
    {"limit_memcpy_convert",
     [](Workload& w) {
         // Copies 80 bytes per feature, 32 for the record and 48 for the featurelet. It thus reads
         // and writes 80, where the conversion's own traffic reads 32 and writes 48; a ratio below
         // 1 against this limit is possible.
         std::memcpy(w.to.data(), w.from.data(),
                     static_cast<size_t>(w.n) * (sizeof(qmevo_synth_feature) + sizeof(qfeat_featurelet)));
         benchmark::ClobberMemory();
     }},
    {"limit_traffic_stores",
     [](Workload& w) {
         traffic(w.set.features, w.traffic.get(), w.n, false);
         benchmark::ClobberMemory();
     }},
    {"limit_traffic_streaming",
     [](Workload& w) {
         traffic(w.set.features, w.traffic.get(), w.n, true);
         benchmark::ClobberMemory();
     }},
    {"limit_memcpy_assign",
     [](Workload& w) {
         const size_t f = static_cast<size_t>(w.set.numFeatures) * sizeof(qmevo_synth_feature);
         const size_t c = static_cast<size_t>(w.set.numChains) * sizeof(qmevo_synth_chain);
         // The assign in makeWorkload has already given the copy room for these counts. The bytes
         // written equal those already there, so the assign benchmark finds the same contents
         // whichever runs first.
         std::memcpy(w.copy.features, w.set.features, f);
         std::memcpy(w.copy.chains, w.set.chains, c);
         benchmark::ClobberMemory();
     }},
#if defined(QMEVO_BENCH_HAVE_OPENCV)
    {"cv_boundingRect", [](Workload& w) { benchmark::DoNotOptimize(cv::boundingRect(w.points)); }},
    {"cv_copy_boundingRect",
     [](Workload& w) {
         // Includes what a caller with records of doubles must do first: gather the positions into
         // single-precision points.
         const qmevo_synth_feature* f = w.set.features;
         for (int64_t i = 0; i < w.n; ++i) {
             w.scratch[static_cast<size_t>(i)] = cv::Point2f(static_cast<float>(f[i].x), static_cast<float>(f[i].y));
         }
         benchmark::DoNotOptimize(cv::boundingRect(w.scratch));
     }},
    {"cv_minAreaRect", [](Workload& w) { benchmark::DoNotOptimize(cv::minAreaRect(w.points)); }},
    {"cv_pca_project",
     [](Workload& w) {
         cv::Mat mean, vectors, values;
         cv::PCACompute(w.data, mean, vectors, values);  // the overload with eigenvalues (PCACompute2)
         // OpenCV stores the eigenvectors as rows with the largest eigenvalue first, so row 0 is
         // the long axis.
         const double ax = vectors.at<double>(0, 0), ay = vectors.at<double>(0, 1);
         const double* d = w.data.ptr<double>();
         benchmark::DoNotOptimize(project(w.n, ax, ay, [d](int64_t i, double* x, double* y) {
             *x = d[2 * i];
             *y = d[2 * i + 1];
         }));
     }},
#endif
#if defined(QMEVO_BENCH_HAVE_EIGEN)
    {"eigen_cov_project",
     [](Workload& w) {
         using Points =
             Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>, 0, Eigen::OuterStride<4>>;
         // Views the records in place as an n x 2 matrix. The stride of 4 doubles is the 32-byte
         // record, and x and y must be neighbours in it; a change of the record's layout breaks
         // this view.
         const Points pts(&w.set.features[0].x, w.n, 2, Eigen::OuterStride<4>(4));
         const Eigen::RowVector2d mean = pts.colwise().mean();
         // Stored in a new matrix, so each pass pays for allocating and filling n x 2 doubles.
         const Eigen::Matrix<double, Eigen::Dynamic, 2> centered = pts.rowwise() - mean;
         // Dividing by n or by n - 1 would scale the eigenvalues but leave the axes as they are.
         const Eigen::Matrix2d cov = (centered.transpose() * centered) / static_cast<double>(w.n);
         const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(cov);
         // Eigen sorts eigenvalues in increasing order, so the long axis is the last column, the
         // reverse of OpenCV's order.
         const Eigen::Vector2d axis = solver.eigenvectors().col(1);
         const qmevo_synth_feature* f = w.set.features;
         benchmark::DoNotOptimize(project(w.n, axis(0), axis(1), [f](int64_t i, double* x, double* y) {
             *x = f[i].x;
             *y = f[i].y;
         }));
     }},
#endif
};

// Keeps the per-repetition times so that the table can use their medians.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregates such as the mean and the deviation arrive as runs too, and would spoil
            // the medians if they were stored as times.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            // Real time per iteration, in ns.
            times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime() * 1e9 /
                                                       benchmark::GetTimeUnitMultiplier(r.time_unit));
        }
        // The usual console lines are still printed by the base class.
        ConsoleReporter::ReportRuns(runs);
    }
    // Gives NaN for a name without times, for example a peer that was not built or a benchmark
    // removed by a filter. For an even count it takes the upper of the two middle values: index 2
    // of 4.
    double median(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return NAN;
        // Sorts a copy, as the method is const and the stored times keep their order.
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

// Builds names such as "uniform/1000/convert". Registration and lookup both go through here, which
// keeps them in step.
std::string key(const Workload& w, const char* name) {
    return w.cloud + "/" + std::to_string(w.n) + "/" + name;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> sizes = {1000, 100000, 1000000, 10000000};
    std::vector<char*> args = {argv[0]};
    // The defaults are named strings because args keeps pointers into them; they must live until
    // Initialize has read them.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string reps = "--benchmark_repetitions=5";
    std::string minTime = "--benchmark_min_time=0.05";
    std::string color = "--benchmark_color=false";
    // The defaults go in before the user's flags, so that a flag given on the command line is
    // parsed later and wins.
    args.push_back(color.data());
    args.push_back(interleave.data());
    args.push_back(reps.data());
    args.push_back(minTime.data());
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
            // A given list replaces the default sizes instead of adding to them.
            sizes.clear();
            for (const char* p = argv[i] + 8; *p != '\0';) {
                char* end = nullptr;
                sizes.push_back(std::strtoll(p, &end, 10));
                // Steps over a comma or stops at the terminator: "1000,5000" gives two sizes, and
                // a trailing comma adds none.
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
#if defined(QMEVO_BENCH_HAVE_OPENCV)
    // Keeps OpenCV to one thread, so that its times do not depend on the number of cores.
    cv::setNumThreads(1);
#else
    std::printf("peers: OpenCV not found, its rows are skipped (apt-get install libopencv-dev)\n");
#endif
#if !defined(QMEVO_BENCH_HAVE_EIGEN)
    std::printf("peers: Eigen not found, its rows are skipped (apt-get install libeigen3-dev)\n");
#endif

    // Held by pointer, so that a workload keeps its address when this vector grows; the registered
    // lambdas hold that address. It is declared out here to outlive the runs and the table.
    std::vector<std::unique_ptr<Workload>> workloads;
    // The workloads exist together, because the runs are interleaved. The memcpy and traffic
    // buffers alone take 208 bytes per feature, about 2 GB for each cloud at ten million.
    for (const int64_t n : sizes) {
        for (const char* cloud : {"uniform", "thin"}) {
            workloads.push_back(makeWorkload(cloud, n));
            Workload* w = workloads.back().get();
            for (const Entry& e : kEntries) {
                benchmark::RegisterBenchmark(key(*w, e.name).c_str(),
                                             [w, body = e.body](benchmark::State& st) {
                                                 // One iteration is one pass over the whole workload;
                                                 // the item count below turns that into features per
                                                 // second.
                                                 for (auto _ : st) body(*w);
                                                 st.SetItemsProcessed(st.iterations() * w->n);
                                             })
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    int count = static_cast<int>(args.size());
    // Initialize takes the flags it knows out of args and lowers count accordingly.
    benchmark::Initialize(&count, args.data());
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // ns per feature, our function against its limit and the peers (peer time
    // over ours: above 1 means we are faster).
    struct Row {
        const char* ours;
        const char* limit;
        std::vector<const char*> peers;
    };
    // A limit or function name without a matching benchmark does not stop the program; its figures
    // print as nan. "floor_traffic" has no benchmark of its own and is resolved by limitTime.
    const std::vector<Row> rows = {
        {"bbox_all", "limit_read", {"cv_boundingRect", "cv_copy_boundingRect"}},
        {"bbox_weighted", "limit_read", {}},
        {"principal_all", "limit_read", {"cv_pca_project", "eigen_cov_project", "cv_minAreaRect"}},
        {"principal_weighted", "limit_read", {}},
        {"convert", "limit_memcpy_convert", {}},
        {"convert", "floor_traffic", {}},
        {"convert", "limit_calls", {}},
        {"convert", "limit_bare_calls", {}},
        {"convert_general", "limit_trig", {}},
        {"convert_general", "limit_libm", {}},
        {"assign", "limit_memcpy_assign", {}},
    };
    // The conversion's traffic floor: the faster of ordinary and streaming stores.
    auto limitTime = [&](const Workload& w, const char* limit) {
        if (std::strcmp(limit, "floor_traffic") != 0) return reporter.median(key(w, limit));
        // Chosen anew for each workload, as the better kind of store changes with the size.
        return std::min(reporter.median(key(w, "limit_traffic_stores")),
                        reporter.median(key(w, "limit_traffic_streaming")));
    };
    std::printf("\n%-9s %-9s %-16s %-21s %10s %10s %8s  %s\n", "cloud", "n", "function", "limit", "ns/feature",
                "limit ns/f", "x limit", "peer time / ours");
    for (const auto& wp : workloads) {
        const Workload& w = *wp;
        const double n = static_cast<double>(w.n);
        for (const Row& row : rows) {
            // The medians are ns per pass over n features. They are divided by n for the two
            // printed times, while the ratio needs no division.
            const double ours = reporter.median(key(w, row.ours));
            const double limit = limitTime(w, row.limit);
            std::printf("%-9s %-9lld %-18s %-21s %10.3f %10.3f %8.2f ", w.cloud.c_str(), static_cast<long long>(w.n),
                        row.ours, row.limit, ours / n, limit / n, ours / limit);
            for (const char* peer : row.peers) {
                const double t = reporter.median(key(w, peer));
                // NaN here means that the peer has no times in this run.
                if (std::isnan(t)) {
                    std::printf(" %s: skipped", peer);
                } else {
                    std::printf(" %s %.2f", peer, t / ours);
                }
            }
            std::printf("\n");
        }
    }
    benchmark::Shutdown();
    return 0;
}
