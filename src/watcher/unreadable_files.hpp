#pragma once
// Files that a folder scan or watch found to need more memory or time than a document reader may take.
// They are remembered in the store with their size and modification time, so that they are not read again,
// at this start or a later one, until they change.
#include <filesystem>

namespace velnor::watcher::unreadable_files {

enum class Known {
    No,         // never found beyond the limits
    Unchanged,  // found so, and the file still has the size and modification time it had then
    Changed,    // found so, but the file has changed since
};

Known known(const std::filesystem::path& file);
// Remembers the file as it is now; forgets what was remembered of it. A store failure leaves it as it was.
void remember(const std::filesystem::path& file);
void forget(const std::filesystem::path& file);

}  // namespace velnor::watcher::unreadable_files
