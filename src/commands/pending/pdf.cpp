// Placeholder handlers for the pdf commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult process_pdf(std::string) { return pending("process_pdf"); }
CommandResult process_pdf_batch(std::vector<std::string>) { return pending("process_pdf_batch"); }

}  // namespace velnor::commands::handlers
