#pragma once
// Writing an output file without ever destroying what stood there when the write fails.
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace velnor::util {

// Runs `write` with the path it must write to.
// - A symbolic link is written through: the file it names (followed to the end of a chain of links, created when
//   missing) is the target, and the link stays.
// - A target that is a regular file or does not exist is written as a temporary file beside it, renamed over it
//   once `write` succeeded and removed when it failed. An existing file whose permission bits allow no writing
//   (such as 0444) is refused with EACCES before anything is written, whoever runs the program.
// - Any other target (a device, a pipe) is handed to `write` itself, so its failures are the writer's own.
// Temporary files that a killed export left in the target's folder are removed first.
Result<void> write_via_temp(const std::string& target, const std::function<Result<void>(const std::string&)>& write);

// The temporary-file name of process `pid` (".velnor-<pid>-<n>.tmp"), and the pid of such a name (none otherwise).
std::string temp_name(long pid, unsigned long n);
std::optional<long> temp_owner(const std::string& name);

}  // namespace velnor::util
