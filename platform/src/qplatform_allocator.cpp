// The production platform's blocks come from the C allocator.
#include <cstdlib>

#include "qplatform_core.hpp"

namespace qplatform::core {

void* systemRealloc(void* block, std::size_t size) {
    return std::realloc(block, size);
}

void* systemAllocZeroed(std::size_t size) {
    return std::calloc(1, size);
}

void systemFree(void* block) {
    std::free(block);
}

}  // namespace qplatform::core
