// Placeholder handlers for the records commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
// Wraps the command name in fixed words, e.g. pending("get_record") gives "Command get_record is
// not available in this build yet".
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

// Each record handler drops its page, search, id or id-list arguments and fails with that text, so
// the deletes and clear_database change nothing.
CommandResult get_records(std::uint32_t, std::uint32_t, std::optional<std::string>) { return pending("get_records"); }
CommandResult get_record(std::int64_t) { return pending("get_record"); }
CommandResult get_all_records() { return pending("get_all_records"); }
CommandResult get_record_count() { return pending("get_record_count"); }
CommandResult delete_record(std::int64_t) { return pending("delete_record"); }
CommandResult delete_records(std::vector<std::int64_t>) { return pending("delete_records"); }
CommandResult clear_database() { return pending("clear_database"); }

}  // namespace velnor::commands::handlers
