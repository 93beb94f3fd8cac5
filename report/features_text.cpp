/*
 * Measures the formatted length first, then writes into a string of exactly that size; a
 * formatting error gives an empty string.
 */
#include "features_text.hpp"

#include <cstdarg>
#include <cstdio>

namespace qmevo::report {

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    // Measuring uses up args, so writing needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, pattern, again);
    va_end(again);
    return out;
}

}  // namespace qmevo::report
