#pragma once
// The async runtime: a worker pool for blocking command handlers, created on first use.
// It starts with at least 8 threads and adds one whenever every worker is busy. The pool is never
// destroyed, so nothing at process exit races a task that is still running.
#include <cstddef>
#include <functional>

namespace velnor::framework::runtime {

// Runs `task` on a worker thread; returns at once. The task must not throw.
void spawn(std::function<void()> task);

// Threads the pool holds at the moment.
std::size_t worker_count();

}  // namespace velnor::framework::runtime
