// The one status idiom of the library's entry files.
//
// A status is a signed 32-bit value and only its sign is ever tested: a
// negative one is a failure that ends the function and is returned
// unchanged; any other is kept, because the last call's status is often
// the function's result.
#ifndef QMEVO_STATUS_HPP
#define QMEVO_STATUS_HPP

#include <cstdint>

namespace qmevo {

constexpr bool isFailure(int32_t status) {
    return status < 0;
}

}  // namespace qmevo

// status = expr; a failure returns it from the calling function at once.
#define QMEVO_FORWARD_IF_ERROR(status, expr)             \
    do {                                                 \
        (status) = (expr);                               \
        if (::qmevo::isFailure(status)) return (status); \
    } while (0)

#endif
