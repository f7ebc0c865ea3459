// Placeholder handlers for the stats commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult get_statistics() { return pending("get_statistics"); }
CommandResult get_analytics(std::optional<std::int32_t>) { return pending("get_analytics"); }

}  // namespace velnor::commands::handlers
