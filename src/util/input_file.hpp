#pragma once
// A look at a file the user named for reading, taken before any reader opens it: a pipe blocks its reader, a
// device such as /dev/zero never ends, a directory is no input, and some readers bound the size they accept.
#include <cstdint>
#include <limits>
#include <string>

namespace velnor::util {

inline constexpr std::uint64_t MIB = 1024 * 1024;

// Why `path` must not be read, or empty when it may. Links are followed. A path that cannot be examined at all
// (missing, not searchable) is left to the reader, whose own open then says why.
//   "not a regular file"     a directory, a pipe, a socket or a device
//   "larger than {} MiB"     a regular file of more than `max_bytes` bytes (a whole number of MiB)
std::string input_file_problem(const std::string& path,
                               std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace velnor::util
