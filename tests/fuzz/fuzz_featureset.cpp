// libFuzzer target: the input is a program over three feature sets and two
// chain sets, with service failures injected where the input says. After
// every operation the records are checked against a simple model; at the end
// everything is destructed and LeakSanitizer looks for leaks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmevo/synth_featureSet.h"
#include "qplatform/qxform.h"
#include "qplatform_fault.hpp"

namespace {

namespace fault = qplatform::fault;

constexpr uint64_t kMemoryBudget = uint64_t{1} << 20;  // larger blocks fail as out of memory
constexpr int kSets = 3;
constexpr int kChainSets = 2;

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    // Counts of every kind: small, medium, huge and negative.
    int32_t count() {
        switch (byte() % 5) {
            case 0:
                return byte() % 8;
            case 1:
                return byte() % 64;
            case 2:
                return static_cast<int32_t>(u32() % 5000);
            case 3:
                return INT32_MAX - static_cast<int32_t>(byte());
            default:
                return -1 - static_cast<int32_t>(byte());
        }
    }
    double number() {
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

struct Model {
    bool live = false;
    bool known = false;  // contents known (written or copied since the last resize)
    std::vector<qmevo_synth_feature> features;
    std::vector<qmevo_synth_chain> chains;
};

struct World {
    qmevo_synth_featureSet sets[kSets];
    Model model[kSets];
    qfeat_featureletChainSet chainSets[kChainSets];
};

void touch(const qmevo_synth_featureSet& s) {
    // Reading every record: an undersized block is caught by AddressSanitizer.
    unsigned char sink = 0;
    const auto* f = reinterpret_cast<const unsigned char*>(s.features);
    for (size_t i = 0; i < static_cast<size_t>(s.numFeatures) * sizeof(qmevo_synth_feature); ++i) sink ^= f[i];
    const auto* c = reinterpret_cast<const unsigned char*>(s.chains);
    for (size_t i = 0; i < static_cast<size_t>(s.numChains) * sizeof(qmevo_synth_chain); ++i) sink ^= c[i];
    volatile unsigned char keep = sink;
    (void)keep;
}

void checkInvariants(World& w) {
    for (int i = 0; i < kSets; ++i) {
        if (!w.model[i].live) continue;
        const qmevo_synth_featureSet& s = w.sets[i];
        CHECK(s.numFeatures >= 0 && s.numChains >= 0);
        CHECK(s.numFeatures == 0 || s.features != nullptr);
        CHECK(s.numChains == 0 || s.chains != nullptr);
        touch(s);
        if (w.model[i].known) {
            CHECK(w.model[i].features.size() == static_cast<size_t>(s.numFeatures));
            CHECK(w.model[i].chains.size() == static_cast<size_t>(s.numChains));
            CHECK(s.numFeatures == 0 || std::memcmp(s.features, w.model[i].features.data(),
                                                    w.model[i].features.size() * sizeof(qmevo_synth_feature)) == 0);
            CHECK(s.numChains == 0 || std::memcmp(s.chains, w.model[i].chains.data(),
                                                  w.model[i].chains.size() * sizeof(qmevo_synth_chain)) == 0);
        }
        for (int j = i + 1; j < kSets; ++j) {
            if (!w.model[j].live) continue;
            CHECK(s.features == nullptr || s.features != w.sets[j].features);
            CHECK(s.chains == nullptr || s.chains != w.sets[j].chains);
        }
    }
}

void remember(World& w, int i) {
    const qmevo_synth_featureSet& s = w.sets[i];
    Model& m = w.model[i];
    m.known = true;
    m.features.assign(s.features, s.features + s.numFeatures);
    m.chains.assign(s.chains, s.chains + s.numChains);
}

void forget(World& w, int i) {
    w.model[i].known = false;
}

// Reference extremes of the positions that take part, when none is NaN.
bool referenceBox(const Model& m, bool weighted, qstd_rectD* out) {
    bool any = false;
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const auto& f : m.features) {
        if (weighted && f.weight <= 0.0f) continue;
        if (std::isnan(f.x) || std::isnan(f.y)) return false;
        if (!any) {
            minX = maxX = f.x;
            minY = maxY = f.y;
            any = true;
            continue;
        }
        minX = f.x < minX ? f.x : minX;
        maxX = f.x > maxX ? f.x : maxX;
        minY = f.y < minY ? f.y : minY;
        maxY = f.y > maxY ? f.y : maxY;
    }
    *out = any ? qstd_rectD{minX, minY, maxX - minX, maxY - minY} : qstd_rectD{0, 0, 0, 0};
    return true;
}

void step(World& w, Reader& in) {
    const uint8_t op = in.byte() % 15;
    const int a = in.byte() % kSets;
    const int b = in.byte() % kSets;
    qmevo_synth_featureSet& s = w.sets[a];
    Model& m = w.model[a];
    bool injected = false;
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
                    CHECK(s.clientFromImageXform.object == w.sets[b].clientFromImageXform.object);
                    CHECK(std::memcmp(&s.rect, &w.sets[b].rect, sizeof s.rect) == 0);
                } else {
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
                if (st < 0) CHECK(s.numChains == oldC && (s.numFeatures == oldF || s.numFeatures == nf));
                if (s.numFeatures != oldF || s.numChains != oldC) forget(w, a);
            }
            break;
        case 3:
            if (m.live) {
                const int32_t nf = in.count(), oldF = s.numFeatures, oldC = s.numChains;
                const int32_t st = qmevo_synth_featureSet_resize(&s, nf);
                CHECK(s.numChains == oldC);
                CHECK(st >= 0 ? s.numFeatures == nf : s.numFeatures == oldF);
                if (s.numFeatures != oldF) forget(w, a);
            }
            break;
        case 4:
            if (m.live) {
                for (int32_t i = 0; i < s.numFeatures; ++i) {
                    s.features[i] = qmevo_synth_feature{in.number(),
                                                        in.number(),
                                                        static_cast<float>(in.number()),
                                                        static_cast<float>(static_cast<int8_t>(in.byte())) / 8.0f,
                                                        static_cast<float>(in.number()),
                                                        static_cast<int8_t>(in.byte())};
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
                if (a == b) CHECK(injected || st == 0);
                if (st >= 0 && a != b) {
                    m.known = w.model[b].known;
                    m.features = w.model[b].features;
                    m.chains = w.model[b].chains;
                    CHECK(s.clientFromImageXform.object == w.sets[b].clientFromImageXform.object);
                } else if (st < 0) {
                    forget(w, a);
                }
            }
            break;
        case 6:
            if (m.live) {
                const int32_t st = qmevo_synth_featureSet_clear(&s);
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
                qfeat_featureletChainSet& cs = w.chainSets[b % kChainSets];
                const int32_t st = qmevo_synth_featureSet_convert(&s, &cs);
                if (st >= 0) {
                    CHECK(cs.numChains == s.numChains);
                    CHECK(qstd_vector_qfeat_featurelet_getSize(&cs.featurelets) == s.numFeatures);
                    CHECK(qstd_vector32s_getSize(&cs.chainLength) == s.numChains);
                } else {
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
                qstd_rectD ref;
                if (st >= 0 && !injected && m.known && referenceBox(m, weighted, &ref)) {
                    CHECK(d.x == ref.x && d.y == ref.y);
                    CHECK((d.width == ref.width) || (std::isnan(d.width) && std::isnan(ref.width)));
                }
            }
            break;
        case 9:
            if (m.live) {
                qmath_shapeAffineRect r;
                const int32_t st = qmevo_synth_featureSet_getEncloseImagePrincipalRect(&s, in.byte() & 1, &r);
                CHECK(injected || st >= 0 || st == errNoFeatures || st == qsys_errBadArgument);
                if (!injected && s.numFeatures == 0) CHECK(st == errNoFeatures);
            }
            break;
        case 10:
            if (m.live) {
                const int32_t st = qmevo_synth_featureSet_destruct(&s);
                if (st >= 0) {
                    m = Model{};
                } else {
                    forget(w, a);  // still constructed; destruct may run again
                }
            }
            break;
        case 11:
            if (m.live) {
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
                qmevo_synth_featureSet_getImageBoundingBox(&s, nullptr);
                qstd_rect32 r;
                (void)qmevo_synth_featureSet_getImageBoundingBox(&s, &r);
            }
            break;
    }
    fault::reset();
    fault::limitAllocation(kMemoryBudget);
    checkInvariants(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fault::reset();
    fault::limitAllocation(kMemoryBudget);
    World w;
    for (auto& cs : w.chainSets) CHECK(qfeat_featureletChainSet_construct(&cs) == 0);
    Reader in(data, size);
    for (int ops = 0; !in.empty() && ops < 64; ++ops) step(w, in);
    fault::reset();
    for (int i = 0; i < kSets; ++i) {
        if (w.model[i].live) CHECK(qmevo_synth_featureSet_destruct(&w.sets[i]) >= 0);
    }
    for (auto& cs : w.chainSets) CHECK(qfeat_featureletChainSet_destruct(&cs) == 0);
    return 0;
}
