// Placeholder handlers for the auth commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
// Builds the failure each handler below returns from the command's name alone, e.g.
// pending("auth_logout") gives "Command auth_logout is not available in this build yet".
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

// The parameters are unnamed and never read, so every auth handler fails with that text whatever
// credentials, token or email it is given.
CommandResult auth_login(std::string, std::string) { return pending("auth_login"); }
CommandResult auth_register(std::string, std::string) { return pending("auth_register"); }
CommandResult auth_logout() { return pending("auth_logout"); }
CommandResult auth_check_session() { return pending("auth_check_session"); }
CommandResult auth_forgot_password(std::string) { return pending("auth_forgot_password"); }
CommandResult auth_reset_password(std::string, std::string) { return pending("auth_reset_password"); }

}  // namespace velnor::commands::handlers
