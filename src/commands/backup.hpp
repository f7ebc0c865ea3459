#pragma once
// Backups: restoring a backup document into the record store, and the cloud backups kept by the
// account service (upload, list, download, delete, schedule, status).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/backup_document.hpp"
#include "commands/outcome.hpp"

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

}  // namespace velnor::commands::backup
