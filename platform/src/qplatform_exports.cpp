// The exported C functions of the platform library: each forwards to its core.
#include "qplatform_core.hpp"

extern "C" {
#define QPLATFORM_STATUS(name, params, args, detail) \
    QPLATFORM_API int32_t name params {              \
        return qplatform::core::name args;           \
    }
#define QPLATFORM_VALUE(type, name, params, args) \
    QPLATFORM_API type name params {              \
        return qplatform::core::name args;        \
    }
#include "qplatform_services.def"
#undef QPLATFORM_STATUS
#undef QPLATFORM_VALUE
}
