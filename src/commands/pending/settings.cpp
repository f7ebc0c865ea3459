// Placeholder handlers for the settings commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult get_setting(std::string) { return pending("get_setting"); }
CommandResult save_setting(std::string, std::string) { return pending("save_setting"); }
CommandResult load_settings() { return pending("load_settings"); }
CommandResult reset_settings() { return pending("reset_settings"); }

}  // namespace velnor::commands::handlers
