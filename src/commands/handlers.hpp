#pragma once
// The handlers of the 51 application commands, one function per command, named as the command.
// Arguments arrive already read and typed; each answers its JSON value or one error text.
// The dispatcher's registry (framework/registry.cpp) maps names, argument keys and threads to these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace velnor::framework {
class AppHandle;
}
namespace velnor::watcher {
struct WatcherState;
}

namespace velnor::commands::handlers {


// records
CommandResult get_records(std::uint32_t page, std::uint32_t page_size, std::optional<std::string> search);
CommandResult get_record(std::int64_t id);
CommandResult get_all_records();
// The Database page's list: the matching live records in the chosen order, a page at a time (see
// database/record_list.hpp), with the ids instead of the records when asked, and the company choices.
// `except_ids` leaves records out, `also_ids` adds live records whatever the filters say (a tick-all's selection
// after some changes).
CommandResult query_records(std::uint32_t page, std::uint32_t page_size, std::optional<std::string> search,
                            std::optional<std::string> date_from, std::optional<std::string> date_to,
                            std::optional<std::string> status, std::optional<std::string> company,
                            std::optional<std::string> sort_key, std::optional<std::string> sort_direction,
                            std::optional<std::string> locale, std::optional<std::vector<std::int64_t>> ids,
                            std::optional<bool> ids_only, std::optional<bool> companies,
                            std::optional<std::vector<std::int64_t>> except_ids = {},
                            std::optional<std::vector<std::int64_t>> also_ids = {});
CommandResult get_record_count();
CommandResult delete_record(std::int64_t id);
// Emits DELETE_PROGRESS_EVENT {processed, total} (distinct ids visited, and all) while a deletion of many
// records runs.
inline constexpr std::string_view DELETE_PROGRESS_EVENT = "delete-records-progress";
CommandResult delete_records(framework::AppHandle& app, std::vector<std::int64_t> ids);
CommandResult clear_database();

// stats
CommandResult get_statistics();
// `due_dates`: absent or "all", the two due-date lists whole; "none", both empty; "overview", what the
// due-date overview shows on the day `today` (YYYY-MM-DD; absent, the UTC date): the due dates of its six
// months, its first 50 rows and the due_date_summary.
CommandResult get_analytics(std::optional<std::int32_t> days, std::optional<std::string> due_dates,
                            std::optional<std::string> today);

// settings
CommandResult get_setting(std::string key);
CommandResult save_setting(std::string key, std::string value);
CommandResult load_settings();
CommandResult reset_settings();
// {"upgrading", "done", "total"}: whether the store is being upgraded at start-up and how far it has come.
CommandResult get_database_status();

// pdf
CommandResult process_pdf(std::string path);
// Emits PDF_BATCH_PROGRESS_EVENT {path, index, total, result} as each file of the list is saved.
inline constexpr std::string_view PDF_BATCH_PROGRESS_EVENT = "pdf-batch-progress";
CommandResult process_pdf_batch(framework::AppHandle& app, std::vector<std::string> paths);

// watcher
CommandResult start_folder_watch(framework::AppHandle& app, watcher::WatcherState& state, std::string path, bool recursive);
CommandResult stop_folder_watch(watcher::WatcherState& state);
CommandResult get_watch_status(watcher::WatcherState& state);
CommandResult scan_folder_now(std::string path, bool recursive);

// pdf_renderer
CommandResult get_pdf_page_count(std::string path);
CommandResult get_pdf_page_size(std::string path, std::uint32_t page);
CommandResult render_pdf_page(std::string path, std::uint32_t page, float scale);

// import_csv
CommandResult preview_csv(std::string path);
CommandResult import_csv(framework::AppHandle& app, std::string path);

// export
CommandResult export_records_csv(std::optional<std::vector<std::int64_t>> record_ids, std::string path);
CommandResult export_records_xlsx(std::optional<std::vector<std::int64_t>> record_ids, std::string path);

// export_pdf
CommandResult export_record_pdf(std::int64_t record_id, std::string path);
CommandResult export_records_pdf_batch(std::vector<std::int64_t> record_ids, std::string directory);

// auth
CommandResult auth_login(std::string email, std::string password);
CommandResult auth_register(std::string email, std::string password);
CommandResult auth_logout();
CommandResult auth_check_session();
CommandResult auth_forgot_password(std::string email);
CommandResult auth_reset_password(std::string token, std::string password);
// Where the session's tokens are kept: "keyring", or "memory" for this run only (no keyring answered).
CommandResult auth_session_storage();

// sync
CommandResult sync_now(framework::AppHandle& app);
CommandResult sync_pull();
CommandResult sync_push();
CommandResult sync_full();
CommandResult get_sync_status();
CommandResult set_sync_enabled(bool enabled);

// backup
CommandResult create_local_backup();
CommandResult upload_backup(std::string backup_type);
CommandResult list_backups();
CommandResult download_backup(std::int64_t backup_id);
CommandResult delete_backup(std::int64_t backup_id);
CommandResult restore_backup(std::string_view backup_json, bool merge);
CommandResult get_backup_schedule();
CommandResult update_backup_schedule(bool enabled, std::string frequency);
CommandResult check_backup_status();

// telemetry
CommandResult send_telemetry_ping();

}  // namespace velnor::commands::handlers
