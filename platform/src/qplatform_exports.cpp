// The exported C functions of the platform library: each forwards to its core.
#include "qplatform_core.hpp"

extern "C" {
#define QPLAT_STATUS(name, params, args, detail) \
    QPLATFORM_API int32_t name params {          \
        return qplat::core::name args;           \
    }
#define QPLAT_VALUE(type, name, params, args) \
    QPLATFORM_API type name params {          \
        return qplat::core::name args;        \
    }
#include "qplatform_services.def"
#undef QPLAT_STATUS
#undef QPLAT_VALUE
}
