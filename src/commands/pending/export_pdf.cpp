// Placeholder handlers for the export_pdf commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult export_record_pdf(std::int64_t, std::string) { return pending("export_record_pdf"); }
CommandResult export_records_pdf_batch(std::vector<std::int64_t>, std::string) { return pending("export_records_pdf_batch"); }

}  // namespace velnor::commands::handlers
