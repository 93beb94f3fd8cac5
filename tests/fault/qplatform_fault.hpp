// Control of the recording, fault-injecting build of the platform library.
// Test binaries link it in place of libqplatform; every exported platform
// service then records its call and can be made to return a chosen status.
#ifndef QPLATFORM_FAULT_HPP
#define QPLATFORM_FAULT_HPP

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qplatform/qplatform_export.h"

namespace qplatform::fault {

struct Call {
    std::string_view service;  // exported name, e.g. "qsys_memory_realloc_internal"
    uint64_t detail;           // the size or count argument where the service has one, else 0
    int32_t status;            // what the call returned (0 for value services)
    bool injected;             // the status came from an injection
    bool returnsStatus;        // a status service (injectable), not a value service
};

// Matches every status-returning service when used as the service name.
inline constexpr std::string_view kAnyService = "*";

// Forgets every recorded call and every pending injection.
QPLATFORM_API void reset();

// Makes the k-th call (1-based, counted from the last reset) of `service`
// return `status`. A negative status is returned without calling the real
// service; a non-negative one replaces the real service's status after it ran.
// With kAnyService, k counts calls of all status-returning services together.
QPLATFORM_API void inject(std::string_view service, int64_t k, int32_t status);

// When set, the real memory service is not called for sizes above `bytes`: the
// call is recorded and fails with qsys_errOutOfMemory, so tests can see the
// size a huge request asks for without holding that much memory. The budget
// holds even when a non-negative status is injected into that call. 0 turns it off.
QPLATFORM_API void limitAllocation(uint64_t bytes);

// Makes the k-th block that the platform obtains or grows for itself (1-based,
// counted from the last reset) fail as the C allocator fails: null, with the
// block untouched. These are the blocks behind every memory, vector and
// transform service, out of reach of inject(), which acts at the service's
// entry. Several may be pending.
QPLATFORM_API void failSystemAllocation(int64_t k);

// Blocks the platform holds at this moment, whoever asked for them. Not
// changed by reset(): compare it before and after.
QPLATFORM_API int64_t liveBlocks();

// Calls recorded since the last reset, in order.
QPLATFORM_API std::vector<Call> calls();

// The service names of calls(), in order.
QPLATFORM_API std::vector<std::string> services();

// Calls of status-returning services since the last reset.
QPLATFORM_API int64_t statusCalls();

}  // namespace qplatform::fault

#endif
