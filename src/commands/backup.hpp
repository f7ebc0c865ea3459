#pragma once
// Backups: restoring a backup document into the record store, and the cloud backups kept by the
// account service (upload, list, download, delete, schedule, status).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/backup_document.hpp"
#include "util/outcome.hpp"

namespace velnor::commands::backup {

// ---- Restore ------------------------------------------------------------------------------------

struct RestoreResult {
    std::uint64_t restored_count = 0;
    std::uint64_t skipped_count = 0;  // duplicates left out when merging
    std::uint64_t total_count = 0;    // records in the document
};

std::string to_json(const RestoreResult& r);

// Writes the document's records into the store as new unsynchronised rows: merged (duplicates
// skipped) or replacing every row. All or nothing: the deletion and every insert run in one
// transaction, and any failure leaves the store as it was.
Outcome<RestoreResult> restore_backup(std::string_view backup_json, bool merge);

// ---- Cloud backups ------------------------------------------------------------------------------

// One backup held by the account service, as it describes it.
struct BackupInfo {
    std::int64_t id = 0;
    std::string filename;
    std::int64_t file_size = 0;
    std::int64_t record_count = 0;
    std::string checksum;
    std::string backup_type;
    std::string created_at;
};

struct BackupUploadResponse {
    bool success = false;
    BackupInfo backup;
    std::optional<std::int64_t> deleted_old_backups;
};

struct BackupListResponse {
    std::vector<BackupInfo> backups;
    std::int64_t total = 0;
};

struct ScheduleResponse {
    bool enabled = false;
    std::string frequency;
    std::optional<std::string> last_backup_at;
    std::optional<std::string> next_backup_at;
    bool backup_pending = false;
};

struct ScheduleUpdateResponse {
    bool success = false;
    ScheduleResponse schedule;
};

struct BackupStatusResponse {
    bool backup_pending = false;
    bool schedule_enabled = false;
    std::optional<std::string> last_backup_at;
    std::int64_t total_backups = 0;
};

struct BackupStatusInfo {
    bool backup_pending = false;
    bool schedule_enabled = false;
    std::optional<std::string> last_backup_at;
    std::int64_t total_backups = 0;
};

std::string to_json(const BackupInfo& b);
std::string to_json(const std::vector<BackupInfo>& list);
std::string to_json(const ScheduleResponse& s);
std::string to_json(const BackupStatusInfo& s);

// The largest backup document a download accepts.
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = std::size_t{512} << 20;

// Builds the document and uploads it as a multipart form; answers the service's entry for it.
Outcome<BackupInfo> upload_backup(const std::string& backup_type);
Outcome<std::vector<BackupInfo>> list_backups();
// The stored document as text, invalid UTF-8 replaced by U+FFFD. A body beyond `max_bytes` is refused.
Outcome<std::string> download_backup(std::int64_t backup_id, std::size_t max_bytes = MAX_DOWNLOAD_BYTES);
Outcome<std::monostate> delete_backup(std::int64_t backup_id);
Outcome<ScheduleResponse> get_backup_schedule();
Outcome<ScheduleResponse> update_backup_schedule(bool enabled, const std::string& frequency);
Outcome<BackupStatusInfo> check_backup_status();

}  // namespace velnor::commands::backup
