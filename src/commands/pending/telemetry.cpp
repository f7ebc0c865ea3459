// Placeholder handlers for the telemetry commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult send_telemetry_ping() { return pending("send_telemetry_ping"); }

}  // namespace velnor::commands::handlers
