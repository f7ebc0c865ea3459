#pragma once
// Writing an output file without ever destroying what stood there when the write fails.
#include <functional>
#include <string>

#include "util/result.hpp"

namespace velnor::util {

// Runs `write` with the path it must write to. When `target` is a regular file or does not exist, that path is a
// temporary file beside the target, renamed over it once `write` succeeded and removed when it failed; any other
// target (a device, a pipe) is handed to `write` itself, so its failures are the writer's own.
Result<void> write_via_temp(const std::string& target, const std::function<Result<void>(const std::string&)>& write);

}  // namespace velnor::util
