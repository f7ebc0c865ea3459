#pragma once
// One running instance per data folder: a lock file in the folder, held with flock for the rest of the process.
#include <filesystem>
#include <string_view>

namespace velnor::platform {

inline constexpr std::string_view INSTANCE_LOCK_FILE = "velnor.lock";
// What a second start prints before it ends.
inline constexpr std::string_view ALREADY_RUNNING = "Velnor is already running with this data folder";

enum class InstanceLock {
    Held,           // this process holds it now
    HeldElsewhere,  // another process holds it
    Unavailable,    // the lock file cannot be opened or locked (the folder's own trouble, left to the store to report)
};

// Takes the lock of `folder` without waiting. The descriptor is closed on exec, so neither a restarted program
// nor one this process starts inherits the lock; the system lets it go when the process ends, however it ends.
InstanceLock lock_data_folder(const std::filesystem::path& folder);

}  // namespace velnor::platform
