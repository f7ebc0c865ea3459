/*
 * Counts the CPUs this process may run on, falling back to the hardware thread count. The result
 * is never zero.
 */
#include "util/cores.hpp"

#include <sched.h>

#include <thread>

namespace velnor::util {

std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0 when the count is unknown, so at least one core is
    // returned.
    return n == 0 ? 1 : n;
}

}  // namespace velnor::util
