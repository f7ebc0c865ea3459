#include "util/memory.hpp"

#include <malloc.h>

namespace velnor::util {

void keep_little_free_memory() {
    // A fixed threshold also stops the allocator from raising it after each large block it frees, which would let
    // every thread's arena keep tens of megabytes that a large request left behind.
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_BYTES));
}

void give_back_free_memory() { ::malloc_trim(0); }

std::shared_ptr<void> give_back_after(std::size_t bytes) {
    if (bytes < LARGE_REQUEST_BYTES) return nullptr;
    return std::shared_ptr<void>(nullptr, [](void*) { give_back_free_memory(); });
}

}  // namespace velnor::util
