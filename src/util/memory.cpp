#include "util/memory.hpp"

#include <malloc.h>

namespace velnor::util {

void keep_little_free_memory() {
    // Fixed thresholds stop the allocator from raising the trim threshold after each large block it frees, which
    // lets every thread's arena keep tens of megabytes that a large request left behind. Blocks below 32 MiB
    // still come from the arenas, as they do once the allocator's own threshold has grown to its maximum.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_FREE_BYTES));
}

void give_back_free_memory() { ::malloc_trim(0); }

std::shared_ptr<void> give_back_after(std::size_t bytes) {
    if (bytes < LARGE_REQUEST_BYTES) return nullptr;
    return std::shared_ptr<void>(nullptr, [](void*) { give_back_free_memory(); });
}

}  // namespace velnor::util
