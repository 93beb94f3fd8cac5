// libFuzzer target: the input is a program over three feature sets and two
// chain sets, with service failures injected where the input says. After
// every operation the records are checked against a simple model, and the
// results of the queries and of the conversion against their definitions;
// at the end everything is destructed and LeakSanitizer looks for leaks.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "qmevo/synth_featureSet.h"
#include "qmevo_trig.hpp"
#include "qplatform/qxform.h"
#include "qplatform_fault.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature call sits in an #if of its own because a preprocessor without that operator
// could not parse it inside the same condition as the defined test.
#define QMEVO_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QMEVO_FUZZ_ASAN 1
#endif
#if defined(QMEVO_FUZZ_ASAN)
// The sanitizer allocator's queries, in clang's and g++'s runtimes alike; g++
// ships no header for them.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

// The checks' own branches are no coverage worth steering the fuzzer by, and
// tracing their comparisons per record would cost most of its time.
#if defined(__clang__)
#define QMEVO_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define QMEVO_NO_COVERAGE
#endif

namespace {

namespace fault = qplatform::fault;

constexpr uint64_t kMemoryBudget = uint64_t{1} << 20;  // larger blocks fail as out of memory
constexpr int kSets = 3;
constexpr int kChainSets = 2;

// Turns the input into values and never fails: past the end each byte reads as 0, so a caller
// needs no length checks. A loop driven by the input must ask empty() itself to stop.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // The first byte is the highest, so 00 00 04 00 gives 1024. A short input is filled up with
    // zeros at the low end: a lone last byte 01 gives 16777216.
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    // Counts of every kind: small, medium, huge and negative.
    int32_t count() {
        // The first byte picks the kind and the following ones the value. The huge kind stays
        // within 255 of INT32_MAX and the negative one runs from -1 to -256, so neither expression
        // overflows. An exhausted input gives 0.
        switch (byte() % 5) {
            case 0:
                return byte() % 8;
            case 1:
                return byte() % 64;
            case 2:
                return static_cast<int32_t>(u32() % 1000);
            case 3:
                return INT32_MAX - static_cast<int32_t>(byte());
            default:
                return -1 - static_cast<int32_t>(byte());
        }
    }
    double number() {
        // Two of the six selectors reach the default, which yields multiples of 1/1024 between
        // about -2097152 and 2097152. The others give NaN, infinities, values at the edges of the
        // double range and both zeros. An exhausted input gives NaN, because its selector is 0.
        switch (byte() % 6) {
            case 0:
                return NAN;
            case 1:
                return (byte() & 1) ? INFINITY : -INFINITY;
            case 2:
                return (byte() & 1) ? 1e308 : -5e-324;
            case 3:
                return (byte() & 1) ? 0.0 : -0.0;
            default:
                return static_cast<double>(static_cast<int32_t>(u32())) / 1024.0;
        }
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// What one set should hold. While live is false the set's storage must not be read. While known is
// false the vectors may be stale, and only counts, pointers and block sizes can be checked.
struct Model {
    bool live = false;
    bool known = false;  // contents known (written or copied since the last resize)
    std::vector<qmevo_synth_feature> features;
    std::vector<qmevo_synth_chain> chains;
};

// The feature sets start as raw storage that only a successful construct or copy makes usable,
// which the matching live flag tracks. The chain sets have no such flag, since they are
// constructed before the first operation and destructed after the last.
struct World {
    qmevo_synth_featureSet sets[kSets];
    Model model[kSets];
    qfeat_featureletChainSet chainSets[kChainSets];
};

// A block holds at least its count of records: asked of the sanitizer's
// allocator in O(1) where there is one, else by reading the last byte.
QMEVO_NO_COVERAGE void checkBlock(const void* block, size_t bytes) {
    // An empty array may have a null pointer, and there is no last byte to look at.
    if (bytes == 0) return;
#if defined(QMEVO_FUZZ_ASAN)
    // Ownership is asked first because the size query is only meant for a pointer that the
    // sanitizer's allocator handed out and has not freed.
    CHECK(__sanitizer_get_ownership(block));
    CHECK(__sanitizer_get_allocated_size(block) >= bytes);
#else
    // The volatile object keeps the compiler from dropping a read whose value is not used.
    volatile unsigned char last = static_cast<const unsigned char*>(block)[bytes - 1];
    (void)last;
#endif
}

// Both counts must already be known to be non-negative: the casts would turn -1 into an enormous
// size.
QMEVO_NO_COVERAGE void touch(const qmevo_synth_featureSet& s) {
    checkBlock(s.features, static_cast<size_t>(s.numFeatures) * sizeof(qmevo_synth_feature));
    checkBlock(s.chains, static_cast<size_t>(s.numChains) * sizeof(qmevo_synth_chain));
}

// Looks at every live set, not just the one the last operation named, so that damage done to a
// neighbour is found at once and not some operations later.
QMEVO_NO_COVERAGE void checkInvariants(World& w) {
    for (int i = 0; i < kSets; ++i) {
        if (!w.model[i].live) continue;
        const qmevo_synth_featureSet& s = w.sets[i];
        CHECK(s.numFeatures >= 0 && s.numChains >= 0);
        CHECK(s.numFeatures == 0 || s.features != nullptr);
        CHECK(s.numChains == 0 || s.chains != nullptr);
        touch(s);
        if (w.model[i].known) {
            // The sizes are compared before the bytes, so memcmp cannot run past the end of the
            // model's vectors.
            CHECK(w.model[i].features.size() == static_cast<size_t>(s.numFeatures));
            CHECK(w.model[i].chains.size() == static_cast<size_t>(s.numChains));
            // Bytes are compared, not values, so a NaN matches its own copy while 0.0 and -0.0
            // differ. The test for zero keeps null pointers away from memcmp.
            CHECK(s.numFeatures == 0 || std::memcmp(s.features, w.model[i].features.data(),
                                                    w.model[i].features.size() * sizeof(qmevo_synth_feature)) == 0);
            CHECK(s.numChains == 0 || std::memcmp(s.chains, w.model[i].chains.data(),
                                                  w.model[i].chains.size() * sizeof(qmevo_synth_chain)) == 0);
        }
        // Each pair is visited once, with j above i. Two live sets must not share a block, or
        // releasing one would leave the other with a dangling pointer; two null pointers are no
        // sharing.
        for (int j = i + 1; j < kSets; ++j) {
            if (!w.model[j].live) continue;
            CHECK(s.features == nullptr || s.features != w.sets[j].features);
            CHECK(s.chains == nullptr || s.chains != w.sets[j].chains);
        }
    }
}

// Takes the set's present contents as the expected ones, so the next comparison of this set passes
// by construction. It belongs only after an operation that is meant to define the contents;
// elsewhere it would hide a wrong change.
QMEVO_NO_COVERAGE void remember(World& w, int i) {
    const qmevo_synth_featureSet& s = w.sets[i];
    Model& m = w.model[i];
    m.known = true;
    m.features.assign(s.features, s.features + s.numFeatures);
    m.chains.assign(s.chains, s.chains + s.numChains);
}

void forget(World& w, int i) {
    w.model[i].known = false;
}

// With weighted set, weights of -0.125 and 0 drop out, while NaN stays in because its comparison
// is false. The reference loops use this function, so their selection does not depend on the
// library's.
bool takesPart(const qmevo_synth_feature& f, bool weighted) {
    return !weighted || !(f.weight <= 0.0f);
}

// Stricter than ==, which would accept 0.0 for -0.0 and reject a NaN compared with itself.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Bit for bit, except that any NaN equals any NaN: which operand's payload a
// NaN sum carries depends on the order the compiler gives the operands of a
// commutative addition.
bool sameValue(double a, double b) {
    return sameBits(a, b) || (std::isnan(a) && std::isnan(b));
}

// The extremes of the positions that take part, as a plain loop in array
// order: from +inf / -inf, only a strictly smaller (larger) value replaces.
struct Box {
    bool any = false;
    // If all positions taking part are NaN, no comparison succeeds and the ends stay infinite
    // while any is true. The expected width is then -inf minus +inf, which is -inf, and checkBox
    // asks for just that.
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
};

// Array order matters for zeros: x values -0.0 and then 0.0 leave both ends at -0.0, since neither
// zero is smaller or larger than the other. checkBox compares the position bit by bit and so
// notices the sign.
QMEVO_NO_COVERAGE Box referenceBox(const Model& m, bool weighted) {
    Box b;
    for (const auto& f : m.features) {
        if (!takesPart(f, weighted)) continue;
        b.any = true;
        if (f.x < b.minX) b.minX = f.x;
        if (f.y < b.minY) b.minY = f.y;
        if (f.x > b.maxX) b.maxX = f.x;
        if (f.y > b.maxY) b.maxY = f.y;
    }
    return b;
}

// Where a value is well inside the 32-bit range, the whole-pixel edge is the
// floor (ceiling) of the value rounded to float.
bool ordinary(double v) {
    // NaN and the infinities fail this test too. Below 1e9 the edges fit in int32_t, and so does
    // their difference, which is at most 2e9.
    return std::fabs(v) < 1e9;
}

QMEVO_NO_COVERAGE void checkBox(const Model& m, bool weighted, const qstd_rect32& r, const qstd_rectD& d) {
    const Box b = referenceBox(m, weighted);
    if (!b.any) {
        CHECK(d.x == 0.0 && d.y == 0.0 && d.width == 0.0 && d.height == 0.0);
        CHECK(r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0);
        return;
    }
    CHECK(sameBits(d.x, b.minX) && sameBits(d.y, b.minY));
    CHECK(sameBits(d.width, b.maxX - b.minX));
    CHECK(sameBits(d.height, b.maxY - b.minY));
    if (ordinary(b.minX) && ordinary(b.maxX)) {
        // The rounding to float comes before the floor and can change the pixel: 2.99999999
        // becomes 3.0f, so the left edge is 3 and not 2.
        const auto x = static_cast<int32_t>(std::floor(static_cast<float>(b.minX)));
        const auto right = static_cast<int32_t>(std::ceil(static_cast<float>(b.maxX)));
        CHECK(r.x == x);
        // A box is at least one pixel wide. One feature at x = 5.0 has both edges at 5 and gets
        // width 1; at 5.5 the edges are 5 and 6, which is 1 as well.
        CHECK(r.width == (right == x ? 1 : right - x));
    }
    if (ordinary(b.minY) && ordinary(b.maxY)) {
        const auto y = static_cast<int32_t>(std::floor(static_cast<float>(b.minY)));
        const auto bottom = static_cast<int32_t>(std::ceil(static_cast<float>(b.maxY)));
        CHECK(r.y == y);
        CHECK(r.height == (bottom == y ? 1 : bottom - y));
    }
}

// Every position that takes part lies in the rectangle, up to the rounding of
// its projections, and both sides are non-negative. Checked where the
// positions are finite and small enough for the moments not to overflow.
QMEVO_NO_COVERAGE void checkPrincipal(const Model& m, bool weighted, const qmath_shapeAffineRect& rect) {
    double scale = 0.0;
    for (const auto& f : m.features) {
        if (!takesPart(f, weighted)) continue;
        // One NaN, infinite or very large position ends the whole check, not just its own turn.
        // The condition is written negated so that NaN, which fails both comparisons, lands here.
        if (!(std::fabs(f.x) < 1e100 && std::fabs(f.y) < 1e100)) return;
        scale = std::fmax(scale, std::fmax(std::fabs(f.x), std::fabs(f.y)));
    }
    const double xLength = qmath_shapeAffineRect_getXLength(&rect);
    const double yLength = qmath_shapeAffineRect_getYLength(&rect);
    CHECK(xLength >= 0.0 && yLength >= 0.0);
    const double angle = qmath_shapeAffineRect_getXRotation(&rect);
    const qmath_vect c = qmath_shapeAffineRect_getCenter(&rect);
    const double ux = qmevo::trig::cos(angle), uy = qmevo::trig::sin(angle);
    // The margin grows with the largest coordinate: for 1000 it is about 1.4e-11. The added 1e-300
    // keeps it above zero when all positions are at the origin.
    const double tolerance = 64 * DBL_EPSILON * scale + 1e-300;
    for (const auto& f : m.features) {
        if (!takesPart(f, weighted)) continue;
        // Offsets are taken from the centre, so each projection may reach half a side length in
        // either direction. The second axis is the first turned by a right angle, (-uy, ux).
        const double dx = f.x - c.x, dy = f.y - c.y;
        CHECK(std::fabs(ux * dx + uy * dy) <= xLength * 0.5 + tolerance);
        CHECK(std::fabs(-uy * dx + ux * dy) <= yLength * 0.5 + tolerance);
    }
}

// Every featurelet is its feature through the transform: the position by the
// affine formula, magnitude and weight widened, the flags from the flag and
// the sign of the magnitude, the angle a direction; the chains copied.
QMEVO_NO_COVERAGE void checkConverted(const Model& m, const qmevo_synth_featureSet& s, qfeat_featureletChainSet& cs) {
    // The caller has already compared the output's counts with the set's and made sure that the
    // model is known. The loops below index by the model's sizes and rely on both.
    qxform_affine t;
    const int32_t kind = qxform_affine_fromHandle(&s.clientFromImageXform, &t);
    CHECK(kind >= 0);
    const bool none = kind == 1;  // no transform: every featurelet is a copy
    qfeat_featurelet* out = nullptr;
    CHECK(qstd_vector_qfeat_featurelet_getBegin(&cs.featurelets, &out) == 0);
    for (size_t i = 0; i < m.features.size(); ++i) {
        const qmevo_synth_feature& f = m.features[i];
        const qfeat_featurelet& o = out[i];
        // The expected value comes from the affine formula in double precision. Non-finite
        // positions or coefficients can make it NaN, which is why sameValue is used here and not
        // sameBits.
        CHECK(sameValue(o.x, none ? f.x : t.a * f.x + t.b * f.y + t.tx));
        CHECK(sameValue(o.y, none ? f.y : t.c * f.x + t.d * f.y + t.ty));
        // Without a transform the angle is only widened to double and may have any value, so the
        // range check further down exempts this case.
        if (none) CHECK(sameBits(o.angle, static_cast<double>(f.angle)));
        CHECK(sameBits(o.magnitude, static_cast<double>(f.magnitude)));
        CHECK(sameBits(o.weight, static_cast<double>(f.weight)));
        // Bit 0 stands for a nonzero flag and bit 1 for a magnitude that is not <= 0. Flag 1 with
        // magnitude 0 gives 1; flag -3 with a NaN magnitude gives 3.
        CHECK(o.flags == ((f.flag != 0 ? 1U : 0U) | (!(f.magnitude <= 0.0f) ? 2U : 0U)));
        CHECK(none || std::isnan(o.angle) || (o.angle >= -M_PI && o.angle <= M_PI));
    }
    int32_t* closed = nullptr;
    int32_t* start = nullptr;
    int32_t* length = nullptr;
    CHECK(qstd_vectorb_getBegin(&cs.chainClosed, &closed) == 0);
    CHECK(qstd_vector32s_getBegin(&cs.chainStart, &start) == 0);
    CHECK(qstd_vector32s_getBegin(&cs.chainLength, &length) == 0);
    for (size_t j = 0; j < m.chains.size(); ++j) {
        CHECK(closed[j] == m.chains[j].closed && start[j] == m.chains[j].start && length[j] == m.chains[j].length);
    }
}

// Decodes and runs one operation. The operation, both set indices and the injection choice are
// read before any state is looked at; an operation whose sets are not in the state it needs then
// does nothing. Values 13 and 14 share the default case.
void step(World& w, Reader& in) {
    const uint8_t op = in.byte() % 15;
    const int a = in.byte() % kSets;
    const int b = in.byte() % kSets;
    qmevo_synth_featureSet& s = w.sets[a];
    Model& m = w.model[a];
    bool injected = false;
    // About one operation in four gets an injection. The reset that ended the previous step makes
    // k start from this operation's first service call. With how = 7 the status is -1007; with how
    // = 8 it is 8. If fewer than k calls happen nothing is injected, so the injected flag means
    // requested, not delivered.
    if (in.byte() % 4 == 0) {
        // The k-th service call of this operation fails (or returns a positive status).
        const int64_t k = 1 + in.byte() % 8;
        const uint8_t how = in.byte();
        fault::inject(fault::kAnyService, k, (how & 1) ? -1000 - how : how);
        injected = true;
    }
    switch (op) {
        case 0:
            if (!m.live) {
                const int32_t st = qmevo_synth_featureSet_construct(&s);
                m.live = st >= 0;
                if (m.live) remember(w, a);
            }
            break;
        case 1:
            if (!m.live && w.model[b].live && a != b) {
                const int32_t st = qmevo_synth_featureSet_constructCopy(&s, &w.sets[b]);
                if (st >= 0) {
                    m.live = true;
                    m.known = w.model[b].known;
                    m.features = w.model[b].features;
                    m.chains = w.model[b].chains;
                    // A copy shares the source's transform object through its handle; it does not
                    // get a transform of its own.
                    CHECK(s.clientFromImageXform.object == w.sets[b].clientFromImageXform.object);
                    CHECK(std::memcmp(&s.rect, &w.sets[b].rect, sizeof s.rect) == 0);
                } else {
                    // A failed copy must leave the target empty. It is not marked live, so nothing
                    // will destruct it later, and a block left in it would leak.
                    CHECK(s.numFeatures == 0 && s.features == nullptr && s.numChains == 0 && s.chains == nullptr);
                }
            }
            break;
        case 2:
            if (m.live) {
                const int32_t nf = in.count(), nc = in.count();
                const int32_t oldF = s.numFeatures, oldC = s.numChains;
                const int32_t st = qmevo_synth_featureSet_alloc(&s, nf, nc);
                if (nf < 0 || nc < 0) CHECK(st == errOutOfRange && s.numFeatures == oldF && s.numChains == oldC);
                if (st >= 0) CHECK(s.numFeatures == nf && s.numChains == nc);
                // A failure may come after the features were resized but before the chains were.
                // Going from 4 features and 2 chains to 8 and 3 may thus end with 8 and 2, but
                // never with the new chain count.
                if (st < 0) CHECK(s.numChains == oldC && (s.numFeatures == oldF || s.numFeatures == nf));
                // If both counts are unchanged the model stays known, so checkInvariants demands
                // that the old records survived the call, whether it failed or not.
                if (s.numFeatures != oldF || s.numChains != oldC) forget(w, a);
            }
            break;
        case 3:
            if (m.live) {
                const int32_t nf = in.count(), oldF = s.numFeatures, oldC = s.numChains;
                const int32_t st = qmevo_synth_featureSet_resize(&s, nf);
                CHECK(s.numChains == oldC);
                // A resize is all or nothing: the count is the new one on success and the old one
                // on failure.
                CHECK(st >= 0 ? s.numFeatures == nf : s.numFeatures == oldF);
                if (s.numFeatures != oldF) forget(w, a);
            }
            break;
        case 4:
            if (m.live) {
                for (int32_t i = 0; i < s.numFeatures; ++i) {
                    // Braced initializers are evaluated from left to right, so the same input
                    // fills the fields identically with every compiler. The weight is a signed
                    // byte over 8, from -16 to 15.875, which brings up zero and negative weights
                    // often.
                    s.features[i] = qmevo_synth_feature{in.number(),
                                                        in.number(),
                                                        static_cast<float>(in.number()),
                                                        static_cast<float>(static_cast<int8_t>(in.byte())) / 8.0f,
                                                        static_cast<float>(in.number()),
                                                        static_cast<int8_t>(in.byte())};
                    // Stops once the input is used up, so a large set is not filled with records
                    // decoded from zeros. Later records keep their bytes, and remember takes them
                    // as they are.
                    if (in.empty()) break;
                }
                for (int32_t j = 0; j < s.numChains; ++j) {
                    s.chains[j] = qmevo_synth_chain{static_cast<int32_t>(in.u32()), static_cast<int32_t>(in.u32()),
                                                    static_cast<int8_t>(in.byte())};
                    if (in.empty()) break;
                }
                s.rect = qstd_rect32{static_cast<int32_t>(in.u32()), 0, 0, 0};
                remember(w, a);
            }
            break;
        case 5:
            if (m.live && w.model[b].live) {
                const int32_t st = qmevo_synth_featureSet_assign(&s, &w.sets[b]);
                // Assigning a set to itself must succeed when no failure was requested. The model
                // is left alone, so checkInvariants then proves that the records are intact.
                if (a == b) CHECK(injected || st == 0);
                if (st >= 0 && a != b) {
                    m.known = w.model[b].known;
                    m.features = w.model[b].features;
                    m.chains = w.model[b].chains;
                    CHECK(s.clientFromImageXform.object == w.sets[b].clientFromImageXform.object);
                } else if (st < 0) {
                    // After a failed assignment the target's contents are open, but its counts,
                    // pointers and blocks must still be consistent.
                    forget(w, a);
                }
            }
            break;
        case 6:
            if (m.live) {
                const int32_t st = qmevo_synth_featureSet_clear(&s);
                // The counts must be zero even if clear reports a failure; the null pointers and
                // the dropped transform are asked for only on success.
                CHECK(s.numFeatures == 0 && s.numChains == 0);
                if (st >= 0) {
                    CHECK(s.features == nullptr && s.chains == nullptr && s.clientFromImageXform.object == nullptr);
                    remember(w, a);
                } else {
                    forget(w, a);
                }
            }
            break;
        case 7:
            if (m.live) {
                // Conversions reuse these two chain sets, so the output often still holds an
                // earlier result that must be replaced completely.
                qfeat_featureletChainSet& cs = w.chainSets[b % kChainSets];
                const int32_t st = qmevo_synth_featureSet_convert(&s, &cs);
                fault::reset();  // an injection the conversion left unused must not hit the checks
                if (st >= 0) {
                    CHECK(cs.numChains == s.numChains);
                    CHECK(qstd_vector_qfeat_featurelet_getSize(&cs.featurelets) == s.numFeatures);
                    CHECK(qstd_vector32s_getSize(&cs.chainLength) == s.numChains);
                    CHECK(qstd_ptrhConst_get(qfeat_featureletChainSet_getClientFromImageXform(&cs)) ==
                          qstd_ptrhConst_get(&s.clientFromImageXform));
                    if (m.known) checkConverted(m, s, cs);
                } else {
                    // After a failed conversion the output must be empty, not partly filled or
                    // left with the earlier result.
                    CHECK(cs.numChains == 0 && qstd_vector_qfeat_featurelet_getSize(&cs.featurelets) == 0);
                }
            }
            break;
        case 8:
            if (m.live) {
                const bool weighted = in.byte() & 1;
                qstd_rect32 r;
                qstd_rectD d;
                const int32_t st = qmevo_synth_featureSet_getImageBoundingBoxExact(&s, weighted, &r, &d);
                // Results are skipped whenever an injection was requested, because an injected
                // non-negative status can cover a real service failure and make the returned
                // success meaningless.
                if (st >= 0 && !injected && m.known) checkBox(m, weighted, r, d);
            }
            break;
        case 9:
            if (m.live) {
                qmath_shapeAffineRect r;
                const bool weighted = in.byte() & 1;
                const int32_t st = qmevo_synth_featureSet_getEncloseImagePrincipalRect(&s, weighted, &r);
                CHECK(injected || st >= 0 || st == errNoFeatures || st == qsys_errBadArgument);
                if (!injected && s.numFeatures == 0) CHECK(st == errNoFeatures);
                if (!injected && st >= 0 && m.known) checkPrincipal(m, weighted, r);
            }
            break;
        case 10:
            if (m.live) {
                const int32_t st = qmevo_synth_featureSet_destruct(&s);
                if (st >= 0) {
                    // Clearing the model also clears live, which frees the slot for a later
                    // construct or copy.
                    m = Model{};
                } else {
                    forget(w, a);  // still constructed; destruct may run again
                }
            }
            break;
        case 11:
            if (m.live) {
                // The coefficients may be NaN or infinite. The statuses below are ignored because
                // checkConverted reads the transform back from the set and so follows whichever
                // one it ended up with.
                qxform_affine xf{in.number(), in.number(), in.number(), in.number(), in.number(), in.number()};
                if (in.byte() & 1)
                    (void)qxform_affine_initScaleRotateTranslate(&xf, in.number(), in.number(), 1.0, 2.0);
                (void)qxform_affine_share(&xf, &s.clientFromImageXform);
            }
            break;
        case 12:
            if (m.live && w.model[b].live) {
                (void)qstd_ptrhConst_assign(&s.clientFromImageXform, &w.sets[b].clientFromImageXform);
            }
            break;
        default:
            if (m.live) {
                // A null output pointer is passed here, and the only demand is that the call
                // returns.
                qmevo_synth_featureSet_getImageBoundingBox(&s, nullptr);
                qstd_rect32 r;
                (void)qmevo_synth_featureSet_getImageBoundingBox(&s, &r);
            }
            break;
    }
    // The reset drops an injection that did not fire, which would otherwise hit the next
    // operation. It also turns the allocation limit off, so the limit has to be set again after
    // it.
    fault::reset();
    fault::limitAllocation(kMemoryBudget);
    checkInvariants(w);
}

}  // namespace

// Runs one input from a fresh start: the fault state outlives a single run, so it is reset before
// the first service call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fault::reset();
    fault::limitAllocation(kMemoryBudget);
    World w;
    for (auto& cs : w.chainSets) CHECK(qfeat_featureletChainSet_construct(&cs) == 0);
    Reader in(data, size);
    // The cap of 64 operations bounds the time spent on a long input; bytes left over are ignored.
    for (int ops = 0; !in.empty() && ops < 64; ++ops) step(w, in);
    // Nothing may fail from here on, so a set that any earlier failure left live must now destruct
    // cleanly.
    fault::reset();
    for (int i = 0; i < kSets; ++i) {
        if (w.model[i].live) CHECK(qmevo_synth_featureSet_destruct(&w.sets[i]) >= 0);
    }
    for (auto& cs : w.chainSets) CHECK(qfeat_featureletChainSet_destruct(&cs) == 0);
    return 0;
}
