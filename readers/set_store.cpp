#include "set_store.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace qmevo::readers {
namespace {

// The set's own sizing calls, which leave the records as the allocator
// gives them: every one is written by the reader. Neither call promises
// to keep what a block held, so records to keep are put aside first (only
// records made one by one grow so; readers size a block once).
class SetStore : public RecordStore {
public:
    void* size(Block block, size_t count, size_t recordBytes, size_t keep) override {
        qmevo_synth_featureSet* r = set.raw();
        if (count > static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
        const auto n = static_cast<int32_t>(count);
        void* now = block == Block::Features ? static_cast<void*>(r->features) : static_cast<void*>(r->chains);
        std::vector<char> kept(static_cast<const char*>(now), static_cast<const char*>(now) + keep * recordBytes);
        const int32_t status = block == Block::Features ? qmevo_synth_featureSet_resize(r, n)
                                                        : qmevo_synth_featureSet_alloc(r, r->numFeatures, n);
        if (status < 0) throw std::bad_alloc();
        void* sized = block == Block::Features ? static_cast<void*>(r->features) : static_cast<void*>(r->chains);
        if (!kept.empty()) std::memcpy(sized, kept.data(), kept.size());
        if (count != 0) preferLargePages(sized, count * recordBytes);
        return count == 0 ? nullptr : sized;
    }

    qmevo::FeatureSet set;
};

}  // namespace

Input inputInSet() {
    return Input(std::make_shared<SetStore>());
}

std::shared_ptr<qmevo::FeatureSet> shareSet(Input& in) {
    in.features.fit();
    in.chains.fit();
    if (const auto store = std::dynamic_pointer_cast<SetStore>(in.store)) {
        return std::shared_ptr<qmevo::FeatureSet>(store, &store->set);
    }
    auto set = std::make_shared<qmevo::FeatureSet>();
    qmevo::check(qmevo_synth_featureSet_alloc(set->raw(), static_cast<int32_t>(in.features.size()),
                                              static_cast<int32_t>(in.chains.size())));
    if (!in.features.empty()) {
        std::memcpy(set->raw()->features, in.features.data(), in.features.size() * sizeof(qmevo_synth_feature));
    }
    if (!in.chains.empty()) {
        std::memcpy(set->raw()->chains, in.chains.data(), in.chains.size() * sizeof(qmevo_synth_chain));
    }
    return set;
}

qmevo::FeatureSet takeSet(Input& in) {
    qmevo::FeatureSet out;
    if (const auto store = std::dynamic_pointer_cast<SetStore>(in.store)) {
        in.features.fit();
        in.chains.fit();
        out = std::move(store->set);
    } else {
        out = std::move(*shareSet(in));
    }
    in = Input();
    return out;
}

}  // namespace qmevo::readers
