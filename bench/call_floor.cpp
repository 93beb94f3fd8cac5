// Two services shaped like the featurelet angle and map services, in a shared
// library of their own, so that the benchmark can time the conversion's calls
// and member moves alone, and the calls with nothing done: the cost that the
// platform's map adds is what the conversion takes beyond these.
#include <cstdint>

#include "qplatform/qfeat.h"

namespace {

template <typename T>
T loadMember(const T& member) {
    return *static_cast<const volatile T*>(&member);
}

template <typename T>
void storeMember(T& member, T value) {
    *static_cast<volatile T*>(&member) = value;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t qmevo_bench_setAngle(qfeat_featurelet* featurelet,
                                                                               double angle) {
    if (featurelet == nullptr) return -1;
    featurelet->angle = angle;
    return 0;
}

// The arguments checked and nothing done: what the two calls cost alone.
extern "C" __attribute__((visibility("default"))) int32_t qmevo_bench_nothing(const qfeat_featurelet* source,
                                                                              const qstd_ptrhConst* xform,
                                                                              qfeat_featurelet* destination) {
    return source == nullptr || xform == nullptr || destination == nullptr ? -1 : 0;
}

// Every member copied as it is, one load and one store each, as the map
// moves the members it does not compute.
extern "C" __attribute__((visibility("default"))) int32_t qmevo_bench_copy(const qfeat_featurelet* source,
                                                                           const qstd_ptrhConst* xform,
                                                                           qfeat_featurelet* destination) {
    if (source == nullptr || xform == nullptr || destination == nullptr) return -1;
    const double x = loadMember(source->x), y = loadMember(source->y), angle = loadMember(source->angle);
    const double magnitude = loadMember(source->magnitude), weight = loadMember(source->weight);
    const uint32_t flags = loadMember(source->flags), reserved = loadMember(source->reserved_);
    storeMember(destination->x, x);
    storeMember(destination->y, y);
    storeMember(destination->angle, angle);
    storeMember(destination->magnitude, magnitude);
    storeMember(destination->weight, weight);
    storeMember(destination->flags, flags);
    storeMember(destination->reserved_, reserved);
    return 0;
}
