// Placeholder handlers for the watcher commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
// Turns a command name into the not-available error, e.g. "Command scan_folder_now is not
// available in this build yet".
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

// The app handle and watcher state are taken by reference but never touched, so no watch starts or
// stops and no event is emitted; each call only returns the error.
CommandResult start_folder_watch(framework::AppHandle&, watcher::WatcherState&, std::string, bool) { return pending("start_folder_watch"); }
CommandResult stop_folder_watch(watcher::WatcherState&) { return pending("stop_folder_watch"); }
CommandResult get_watch_status(watcher::WatcherState&) { return pending("get_watch_status"); }
CommandResult scan_folder_now(std::string, bool) { return pending("scan_folder_now"); }

}  // namespace velnor::commands::handlers
