// Placeholder handlers for the backup commands until their module lands.
#include "commands/handlers.hpp"

namespace velnor::commands::handlers {
namespace {
// Turns a command name into the fixed not-available error. Being in an unnamed namespace, this
// pending belongs to this file only, like the same-named helper in each placeholder file.
CommandResult pending(const char* name) {
    return CommandResult::error(std::string("Command ") + name + " is not available in this build yet");
}
}  // namespace

// Every backup handler ignores its path, id or schedule arguments and returns that error, so
// nothing is uploaded, listed, fetched, deleted or rescheduled.
CommandResult upload_backup(std::string) { return pending("upload_backup"); }
CommandResult list_backups() { return pending("list_backups"); }
CommandResult download_backup(std::int64_t) { return pending("download_backup"); }
CommandResult delete_backup(std::int64_t) { return pending("delete_backup"); }
CommandResult get_backup_schedule() { return pending("get_backup_schedule"); }
CommandResult update_backup_schedule(bool, std::string) { return pending("update_backup_schedule"); }
CommandResult check_backup_status() { return pending("check_backup_status"); }

}  // namespace velnor::commands::handlers
