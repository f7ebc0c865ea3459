#pragma once
// One running instance per data folder: the folder itself and the lock file in it, both held with flock for the
// rest of the process. The folder's own lock cannot be lost by anything done to the files in it (the lock file
// deleted, replaced or made something else); the lock file is what earlier versions hold, and what a lock over a
// network file system reaches the other machines with.
#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::platform {

inline constexpr std::string_view INSTANCE_LOCK_FILE = "velnor.lock";
// What a second start prints before it ends.
inline constexpr std::string_view ALREADY_RUNNING = "Velnor is already running with this data folder";

enum class InstanceLock {
    Held,           // this process holds it now
    HeldElsewhere,  // another process holds it
    Unavailable,    // the folder or its lock file cannot be opened or locked; the start must not go on either
};

struct LockAttempt {
    InstanceLock state = InstanceLock::Unavailable;
    // Unless held, the one sentence the start stops with: ALREADY_RUNNING, or what could not be locked and why,
    // e.g. "Cannot take the lock file /home/u/.local/share/Velnor/velnor.lock: it is a folder".
    std::string refusal;
};

// Takes the lock of `folder` without waiting: the folder first, then its lock file, created when missing. The
// lock file must be a regular file of the folder itself (a link, a folder or any other kind is refused) that this
// process can open for reading and writing. The descriptors are closed on exec, so neither a restarted program
// nor one this process starts inherits the lock; the system lets it go when the process ends, however it ends.
LockAttempt lock_data_folder(const std::filesystem::path& folder);

}  // namespace velnor::platform
