// Between the fault platform's exported service shims and its state.
#ifndef QPLATFORM_FAULT_INTERNAL_HPP
#define QPLATFORM_FAULT_INTERNAL_HPP

#include <cstddef>
#include <cstdint>

#include "qplatform/qsys.h"

namespace qplatform::fault::internal {

struct Ticket {
    std::size_t index;
    bool inject;
    int32_t status;
};

// Records the call, in order of entry, and says whether to inject a status.
Ticket enter(const char* service, uint64_t detail, bool returnsStatus);

// Records what the call returned.
void finish(const Ticket& ticket, int32_t status);

}  // namespace qplatform::fault::internal

#endif
