#pragma once
// Files that a folder scan or watch found to need more memory or time than a document reader may take.
// They are remembered in the store with their stamp (util::FileStamp: device, inode, size, modification and
// change times), so that they are not read again, at this start or a later one, until they change. At most
// MAX_REMEMBERED are kept, the latest found; files that no longer exist are forgotten at start and when their
// folder is scanned or watched again.
#include <cstddef>
#include <filesystem>
#include <optional>

#include "util/file_stamp.hpp"

namespace velnor::watcher::unreadable_files {

enum class Known {
    No,         // never found beyond the limits
    Unchanged,  // found so, and `now` is the stamp the file had then
    Changed,    // found so, but the file has changed since (or cannot be examined, or was remembered with
                // only its size and modification time, which cannot tell a copy from the file)
};

Known known(const std::filesystem::path& file, const std::optional<util::FileStamp>& now);
// Remembers the file with `stamp`, the one it had while it was read; forgets what was remembered of it. A
// store failure leaves it as it was.
void remember(const std::filesystem::path& file, const util::FileStamp& stamp);
void forget(const std::filesystem::path& file);

inline constexpr std::size_t MAX_REMEMBERED = 1000;
// Forgets the files remembered in `folder` or below it (every file remembered when it is empty) that no longer
// exist.
void forget_missing(const std::filesystem::path& folder = {});

}  // namespace velnor::watcher::unreadable_files
