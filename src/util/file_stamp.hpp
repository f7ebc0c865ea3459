#pragma once
// What tells one state of a file from another without reading it: the file itself (device and inode) and
// its size, modification and change times. A copy renamed over it, or a rewrite that sets the old
// modification time again, still changes the inode or the change time, which no one can set.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velnor::util {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); none when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::string& path);

}  // namespace velnor::util
