#pragma once
// The backup document: a compact JSON copy of every live record with its format version, build time,
// application version and record total; its checksum; building it from the store (the local backup);
// and reading it back strictly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/outcome.hpp"
#include "database/models.hpp"
#include "util/json_reader.hpp"

namespace velnor::commands::backup {

using database::models::FitTestRecord;

inline constexpr std::string_view BACKUP_VERSION = "1.0";

// Fields in key order; the writer emits them in this order.
struct BackupDataContent {
    std::vector<FitTestRecord> fit_tests;
};

struct BackupMetadata {
    std::uint64_t total_records = 0;
};

struct BackupData {
    std::string backup_version;
    std::string backup_timestamp;
    std::string app_version;
    BackupDataContent data;
    BackupMetadata metadata;
};

// The result of the local backup: the document, its record count and its checksum.
struct LocalBackupResult {
    std::string json_string;
    std::uint64_t record_count = 0;
    std::string checksum;
};

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string calculate_checksum(std::string_view data);

// RFC 3339 UTC with "+00:00": no fraction for a whole second, else 3, 6 or 9 digits, the fewest
// that show it exactly ("2024-03-05T07:08:09.120+00:00").
std::string format_backup_timestamp(TimePoint t);

// The document for these records (newest first, as the store answers them) built at `timestamp`.
BackupData make_backup_data(std::vector<FitTestRecord> records, std::string timestamp);

// Appends the document's compact JSON text.
void write_json(std::string& out, const BackupData& doc);
std::string to_json(const BackupData& doc);
std::string to_json(const LocalBackupResult& result);

// Reads a whole text as a backup document; on failure the reader's message with its line and column.
json::Parsed<BackupData> read_backup_data(std::string_view text);
// The same, handing each record to `each` as soon as it is read instead of keeping it (the answer's record
// list stays empty), so that a document of any size is read in constant memory. `each` answers false to stop
// the reading, which then fails.
json::Parsed<BackupData> read_backup_data(std::string_view text,
                                          const std::function<bool(database::models::FitTestRecord&&)>& each);

// Reads every live record and builds the document at the current time (or at `now`). The records are read
// one by one through one statement under one hold of the store's lock and written as they come into the one
// buffer of the document, the checksum taken on the way.
Outcome<LocalBackupResult> create_local_backup();
Outcome<LocalBackupResult> create_local_backup(TimePoint now);
// The command's answer: to_json of create_local_backup(now), built the same way with the document written
// straight into it, so the document is never held a second time.
Outcome<std::string> local_backup_answer(TimePoint now);

}  // namespace velnor::commands::backup
