#pragma once
// The number of cores this process may run on.
#include <cstddef>

namespace velnor::util {

// The CPUs in this process's affinity mask (a CPU set or container limit), else the machine's count; at least 1.
std::size_t usable_cores();

}  // namespace velnor::util
