// State of the fault-injecting test platform. Test-only: the production platform has none of this.
#include "qplatform_fault.hpp"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "qplatform_core.hpp"
#include "qplatform_fault_internal.hpp"

namespace qplatform::fault {
namespace {

struct Injection {
    std::string service;
    int64_t k;
    int32_t status;
};

struct State {
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<Injection> injections;
    // Status calls of each service so far, by the address of its name: every
    // shim passes its own string literal, so no string is made per call.
    std::unordered_map<const char*, int64_t> perService;
    int64_t statusCalls = 0;
    uint64_t allocationLimit = 0;
    std::vector<int64_t> failingAllocations;
    int64_t systemAllocations = 0;  // since the last reset
    int64_t liveBlocks = 0;         // never reset
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.injections.clear();
    s.perService.clear();
    s.statusCalls = 0;
    s.allocationLimit = 0;
    s.failingAllocations.clear();
    s.systemAllocations = 0;
}

void inject(std::string_view service, int64_t k, int32_t status) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.injections.push_back(Injection{std::string(service), k, status});
}

void limitAllocation(uint64_t bytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.allocationLimit = bytes;
}

void failSystemAllocation(int64_t k) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failingAllocations.push_back(k);
}

int64_t liveBlocks() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.liveBlocks;
}

std::vector<Call> calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

std::vector<std::string> services() {
    std::vector<std::string> names;
    for (const Call& c : calls()) names.emplace_back(c.service);
    return names;
}

int64_t statusCalls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.statusCalls;
}

namespace internal {

Ticket enter(const char* service, uint64_t detail, bool returnsStatus) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Ticket t{};
    t.index = s.calls.size();
    s.calls.push_back(Call{service, detail, 0, false, returnsStatus});
    if (!returnsStatus) return t;
    ++s.statusCalls;
    const int64_t nth = ++s.perService[service];
    for (const Injection& inj : s.injections) {
        const bool any = inj.service == kAnyService;
        if ((any && inj.k == s.statusCalls) || (!any && inj.service == service && inj.k == nth)) {
            t.inject = true;
            t.status = inj.status;
            break;
        }
    }
    // The budget holds whatever else was asked: a real block that large is never obtained.
    if (s.allocationLimit != 0 && std::string_view(service) == "qsys_memory_realloc_internal" &&
        detail > s.allocationLimit && !(t.inject && t.status < 0)) {
        t.inject = true;
        t.status = qsys_errOutOfMemory;
    }
    s.calls[t.index].injected = t.inject;
    return t;
}

void finish(const Ticket& ticket, int32_t status) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (ticket.index < s.calls.size()) s.calls[ticket.index].status = status;
}

}  // namespace internal
}  // namespace qplatform::fault

// The fault platform's allocator: the C allocator, counted, failing on request.
namespace qplatform::core {

namespace {

// Counts the allocation, and says whether it is one that is made to fail.
bool failsNext() {
    fault::State& s = fault::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int64_t nth = ++s.systemAllocations;
    for (const int64_t k : s.failingAllocations) {
        if (k == nth) return true;
    }
    return false;
}

void countNewBlock() {
    fault::State& s = fault::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.liveBlocks;
}

}  // namespace

void* systemRealloc(void* block, std::size_t size) {
    if (failsNext()) return nullptr;
    void* grown = std::realloc(block, size);
    if (grown != nullptr && block == nullptr) countNewBlock();
    return grown;
}

void* systemAllocZeroed(std::size_t size) {
    if (failsNext()) return nullptr;
    void* block = std::calloc(1, size);
    if (block != nullptr) countNewBlock();
    return block;
}

void systemFree(void* block) {
    if (block == nullptr) return;
    std::free(block);
    fault::State& s = fault::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.liveBlocks;
}

}  // namespace qplatform::core
