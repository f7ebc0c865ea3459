// Placeholder handlers for the pdf_renderer commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

CommandResult get_pdf_page_count(std::string) { return pending("get_pdf_page_count"); }
CommandResult get_pdf_page_size(std::string, std::uint32_t) { return pending("get_pdf_page_size"); }
CommandResult render_pdf_page(std::string, std::uint32_t, float) { return pending("render_pdf_page"); }

}  // namespace velnor::commands::handlers
