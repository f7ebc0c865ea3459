// Placeholder handlers for the import_csv commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult preview_csv(std::string) { return pending("preview_csv"); }
CommandResult import_csv(std::string) { return pending("import_csv"); }

}  // namespace velnor::commands::handlers
