// The platform's exported C functions, recording each call and injecting the
// statuses a test asked for, otherwise delegating to the real implementation.
#include "qplat_seam_internal.hpp"
#include "qplatform_core.hpp"

extern "C" {
// Defines one exported function that returns a status. Without an injection the real call runs and
// its status is returned. An injected status of zero or more still runs the real call but replaces
// its result; a negative one skips the call, so outputs stay as they were. Injecting 4 therefore
// does the work and returns 4, while injecting -12 does nothing and returns -12.
#define QPLAT_STATUS(name, params, args, detailExpr)                                                          \
    QPLATFORM_API int32_t name params {                                                                       \
        const auto seamTicket_ = qplat_seam::internal::enter(#name, static_cast<uint64_t>(detailExpr), true); \
        int32_t seamStatus_ = seamTicket_.status;                                                             \
        if (!seamTicket_.inject || seamTicket_.status >= 0) {                                                 \
            const int32_t seamReal_ = qplat::core::name args;                                                 \
            if (!seamTicket_.inject) seamStatus_ = seamReal_;                                                 \
        }                                                                                                     \
        qplat_seam::internal::finish(seamTicket_, seamStatus_);                                               \
        return seamStatus_;                                                                                   \
    }
// Defines a function that returns a value instead of a status: the call is recorded with detail 0,
// the ticket is dropped and the real result always comes back.
#define QPLAT_VALUE(type, name, params, args)               \
    QPLATFORM_API type name params {                        \
        (void)qplat_seam::internal::enter(#name, 0, false); \
        return qplat::core::name args;                      \
    }
#include "qplatform_services.def"
#undef QPLAT_STATUS
#undef QPLAT_VALUE
}
