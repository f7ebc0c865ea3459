#pragma once
// The usage ping: device id, application version and platform, sent without a session. Its command
// handler is send_telemetry_ping in commands/handlers.hpp.
#include <string>

#include "util/result.hpp"

namespace velnor::commands::telemetry {

// The stored device id, creating one when there is no row; the read and the creation hold the
// store's lock as one step.
Result<std::string> get_or_create_device_id();

// The ping body: {"app_version":…,"device_id":…,"platform":…}.
std::string ping_body(const std::string& device_id);

}  // namespace velnor::commands::telemetry
