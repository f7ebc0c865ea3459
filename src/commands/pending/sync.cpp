// Placeholder handlers for the sync commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
// Gives the same fixed error as the other placeholder files, e.g. "Command sync_now is not
// available in this build yet" for pending("sync_now").
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

// All six sync handlers fail this way, and set_sync_enabled ignores its flag, so no sync state is
// kept.
CommandResult sync_now() { return pending("sync_now"); }
CommandResult sync_pull() { return pending("sync_pull"); }
CommandResult sync_push() { return pending("sync_push"); }
CommandResult sync_full() { return pending("sync_full"); }
CommandResult get_sync_status() { return pending("get_sync_status"); }
CommandResult set_sync_enabled(bool) { return pending("set_sync_enabled"); }

}  // namespace velnor::commands::handlers
