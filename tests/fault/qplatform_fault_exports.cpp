// The platform's exported C functions, recording each call and injecting the
// statuses a test asked for, otherwise delegating to the real implementation.
#include "qplatform_core.hpp"
#include "qplatform_fault_internal.hpp"

extern "C" {
// The call is recorded on entry and gets its status from finish once that is settled. A negative
// injected status skips the core function. A non-negative one lets it run and then hides its
// result: with 5 injected and -3 returned by the core, the caller and the record both see 5. The
// trailing underscores keep the locals from clashing with parameter names in args.
#define QPLATFORM_STATUS(name, params, args, detailExpr)                                                             \
    QPLATFORM_API int32_t name params {                                                                              \
        const auto faultTicket_ = qplatform::fault::internal::enter(#name, static_cast<uint64_t>(detailExpr), true); \
        int32_t faultStatus_ = faultTicket_.status;                                                                  \
        if (!faultTicket_.inject || faultTicket_.status >= 0) {                                                      \
            const int32_t faultReal_ = qplatform::core::name args;                                                   \
            if (!faultTicket_.inject) faultStatus_ = faultReal_;                                                     \
        }                                                                                                            \
        qplatform::fault::internal::finish(faultTicket_, faultStatus_);                                              \
        return faultStatus_;                                                                                         \
    }
// A value service is listed but moves no injection count, because enter returns early for it.
// Nothing calls finish, so its recorded status stays 0.
#define QPLATFORM_VALUE(type, name, params, args)                 \
    QPLATFORM_API type name params {                              \
        (void)qplatform::fault::internal::enter(#name, 0, false); \
        return qplatform::core::name args;                        \
    }
#include "qplatform_services.def"
#undef QPLATFORM_STATUS
#undef QPLATFORM_VALUE
}
