#pragma once
// The application's managed state: the one folder watcher behind a mutex.
#include <mutex>

#include "watcher/folder_watcher.hpp"

namespace velnor::watcher {

struct WatcherState {
    explicit WatcherState(WatchTimings timings = {}) : watcher(timings) {}

    std::mutex mutex;
    // Set when a command failed while holding the mutex; every later command is refused.
    bool poisoned = false;
    FolderWatcher watcher;
};

}  // namespace velnor::watcher
