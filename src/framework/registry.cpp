/*
 * Holds the table of the application's commands and routes one delivered call to its handler by
 * name. dispatch looks the name up, builds the handler's context from the request, and runs the
 * handler inline or on the runtime's pool according to the entry's thread. A result or a thrown
 * exception becomes one Reply sent through the request's responder. A name not in the table leaves
 * the request untouched and is reported by a false return.
 */
#include "framework/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "commands/handlers.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"

namespace velnor::framework {

namespace h = commands::handlers;
using enum Thread;

const std::vector<CommandSpec>& command_registry() {
    // Built on the first call (a local static's initialisation is thread-safe) and never deleted,
    // so the CommandSpec pointers handed out by find_command stay valid until the process ends,
    // even while statics are being destroyed. Every entry here is a Task, so each one is run
    // through runtime::spawn.
    static const std::vector<CommandSpec>* table = new std::vector<CommandSpec>{
        // records
        command<&h::get_records>("get_records", Task, {"page", "pageSize", "search"}),
        command<&h::get_record>("get_record", Task, {"id"}),
        command<&h::get_all_records>("get_all_records", Task, {}),
        command<&h::query_records>("query_records", Task,
                                   {"page", "pageSize", "search", "dateFrom", "dateTo", "status", "company", "sortKey",
                                    "sortDirection", "locale", "ids", "idsOnly", "companies", "exceptIds", "alsoIds"}),
        command<&h::get_record_count>("get_record_count", Task, {}),
        command<&h::delete_record>("delete_record", Task, {"id"}),
        command<&h::delete_records>("delete_records", Task, {"app", "ids"}),
        command<&h::clear_database>("clear_database", Task, {}),
        // statistics
        command<&h::get_statistics>("get_statistics", Task, {}),
        command<&h::get_analytics>("get_analytics", Task, {"days", "dueDates", "today"}),
        // settings
        command<&h::get_setting>("get_setting", Task, {"key"}),
        command<&h::save_setting>("save_setting", Task, {"key", "value"}),
        command<&h::load_settings>("load_settings", Task, {}),
        command<&h::reset_settings>("reset_settings", Task, {}),
        // the store's upgrade at start-up: answered at once, also while the upgrade runs
        command<&h::get_database_status>("get_database_status", Task, {}),
        // report import
        command<&h::process_pdf>("process_pdf", Task, {"path"}),
        command<&h::process_pdf_batch>("process_pdf_batch", Task, {"app", "paths"}),
        // folder watch and scan
        command<&h::start_folder_watch>("start_folder_watch", Task, {"app", "state", "path", "recursive"}),
        command<&h::stop_folder_watch>("stop_folder_watch", Task, {"state"}),
        command<&h::get_watch_status>("get_watch_status", Task, {"state"}),
        command<&h::scan_folder_now>("scan_folder_now", Task, {"path", "recursive"}),
        // page view: on the pool like the others, so that a slow file never holds up the main loop
        command<&h::get_pdf_page_count>("get_pdf_page_count", Task, {"path"}),
        command<&h::get_pdf_page_size>("get_pdf_page_size", Task, {"path", "page"}),
        command<&h::render_pdf_page>("render_pdf_page", Task, {"path", "page", "scale"}),
        // CSV import
        command<&h::preview_csv>("preview_csv", Task, {"path"}),
        command<&h::import_csv>("import_csv", Task, {"app", "path"}),
        // export
        command<&h::export_records_csv>("export_records_csv", Task, {"recordIds", "path"}),
        command<&h::export_records_xlsx>("export_records_xlsx", Task, {"recordIds", "path"}),
        command<&h::export_record_pdf>("export_record_pdf", Task, {"recordId", "path"}),
        command<&h::export_records_pdf_batch>("export_records_pdf_batch", Task, {"recordIds", "directory"}),
        // account
        command<&h::auth_login>("auth_login", Task, {"email", "password"}),
        command<&h::auth_register>("auth_register", Task, {"email", "password"}),
        command<&h::auth_logout>("auth_logout", Task, {}),
        command<&h::auth_check_session>("auth_check_session", Task, {}),
        command<&h::auth_forgot_password>("auth_forgot_password", Task, {"email"}),
        command<&h::auth_reset_password>("auth_reset_password", Task, {"token", "password"}),
        command<&h::auth_session_storage>("auth_session_storage", Task, {}),
        // synchronisation
        command<&h::sync_now>("sync_now", Task, {"app"}),
        command<&h::sync_pull>("sync_pull", Task, {}),
        command<&h::sync_push>("sync_push", Task, {}),
        command<&h::sync_full>("sync_full", Task, {}),
        command<&h::get_sync_status>("get_sync_status", Task, {}),
        command<&h::set_sync_enabled>("set_sync_enabled", Task, {"enabled"}),
        // backup
        command<&h::create_local_backup>("create_local_backup", Task, {}),
        command<&h::upload_backup>("upload_backup", Task, {"backupType"}),
        command<&h::list_backups>("list_backups", Task, {}),
        command<&h::download_backup>("download_backup", Task, {"backupId"}),
        command<&h::delete_backup>("delete_backup", Task, {"backupId"}),
        command<&h::restore_backup>("restore_backup", Task, {"backupJson", "merge"}),
        command<&h::get_backup_schedule>("get_backup_schedule", Task, {}),
        command<&h::update_backup_schedule>("update_backup_schedule", Task, {"enabled", "frequency"}),
        command<&h::check_backup_status>("check_backup_status", Task, {}),
        // telemetry
        command<&h::send_telemetry_ping>("send_telemetry_ping", Task, {}),
    };
    return *table;
}

// For example, key "id", command "get_record" and reason "expected a number" give "invalid args
// `id` for command `get_record`: expected a number".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace detail {
// Writes the command's name, its count of listed argument keys and its handler's parameter count
// to stderr, then ends the process at once without unwinding.
void bad_spec(std::string_view name, std::size_t keys, std::size_t arity) {
    std::fprintf(stderr, "command %.*s lists %zu argument keys for a handler of %zu parameters\n",
                 static_cast<int>(name.size()), name.data(), keys, arity);
    std::abort();
}
}  // namespace detail

// A linear scan by exact name; when names are duplicated, the first entry wins.
const CommandSpec* find_command(std::span<const CommandSpec> registry, std::string_view name) {
    for (const auto& spec : registry) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// Never throws: an exception from the handler becomes an error result naming the command, such as
// "Command get_record failed: " followed by the exception's text. Anything not derived from
// std::exception gets the fixed unknown-error text.
CommandResult run_command(const CommandSpec& spec, const InvokeBody& body, const CommandContext& ctx) noexcept {
    try {
        return spec.invoke(spec, body, ctx);
    } catch (const std::exception& e) {
        return CommandResult::error("Command " + spec.name + " failed: " + e.what());
    } catch (...) {
        return CommandResult::error("Command " + spec.name + " failed with an unknown error");
    }
}

namespace {
// The answer's text goes into the reply as it is (an answer can be gigabytes).
Reply to_reply(CommandResult&& r) {
    // ok is read before the text is taken, because `r` is moved from afterwards.
    const bool ok = r.ok();
    std::string text = std::move(r).take_text();
    return ok ? Reply::json(std::move(text)) : Reply::error(std::move(text));
}
}  // namespace

bool dispatch(std::span<const CommandSpec> registry, CommandRequest& request) {
    const CommandSpec* spec = find_command(registry, request.name);
    if (!spec) return false;
    // Without a state manager the watcher state is null, and the handler gets a context without
    // it.
    CommandContext ctx{request.app, request.states ? request.states->get<watcher::WatcherState>() : nullptr};
    // A Main command runs on the caller's thread and is answered before dispatch returns.
    if (spec->thread == Thread::Main) {
        request.reply(to_reply(run_command(*spec, request.body, ctx)));
        return true;
    }
    // The body and responder are moved into the task. After a true return for a Task command, the
    // request's body is moved from and its responder holds no state, so calling it does nothing.
    // `spec` is kept as a pointer, so the registry passed in must outlive the task.
    runtime::spawn([spec, ctx, body = std::move(request.body), reply = std::move(request.reply)]() noexcept {
        CommandResult result = run_command(*spec, body, ctx);
        // The task is noexcept, so an exception while building or sending the reply would end the
        // process; it is caught and dropped here.
        try {
            reply(to_reply(std::move(result)));
        } catch (...) {
            // The transport failed to deliver the answer; the page that asked has gone.
        }
    });
    return true;
}

// Routes through the process-wide table above; false means no command of that name exists.
bool dispatch_command(CommandRequest& request) { return dispatch(command_registry(), request); }

}  // namespace velnor::framework
