// Placeholder handlers for the export commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult export_records_csv(std::optional<std::vector<std::int64_t>>, std::string) { return pending("export_records_csv"); }
CommandResult export_records_xlsx(std::optional<std::vector<std::int64_t>>, std::string) { return pending("export_records_xlsx"); }

}  // namespace velnor::commands::handlers
