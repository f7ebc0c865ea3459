/*
 * Takes a stat of the path, following links, into a FileStamp of device, inode, size and
 * nanosecond modification and change times; a failed stat gives none.
 */
#include "util/file_stamp.hpp"

#include <sys/stat.h>

namespace velnor::util {
namespace {

// Seconds scaled to nanoseconds plus the remainder: 2 s and 5 ns give 2000000005.
std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

}  // namespace velnor::util
