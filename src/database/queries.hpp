#pragma once
// Operations on fit_tests, each given the open connection by its caller's with_connection: reading rows,
// listing and searching, counts, duplicate checks, insert, delete, and sync bookkeeping.
//
// A record is live while deleted_at is NULL. Lists and counts show live records only unless noted; the
// duplicate tests and the single-record lookups also see soft-deleted rows. Lists ordered by a time break
// ties by row id, so paging is stable.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.hpp"
#include "database/settings.hpp"
#include "database/sqlite.hpp"

namespace velnor::database::models {

// One page of the record list.
struct RecordsPage {
    std::vector<FitTestRecord> records;
    std::int64_t total = 0;  // live records matching the search
    std::uint32_t page = 0;  // as requested
    std::uint32_t page_size = 0;
    std::uint32_t total_pages = 0;

    bool operator==(const RecordsPage&) const = default;
};

}  // namespace velnor::database::models

namespace velnor::database::queries {

using models::FitTestRecord;
using models::RecordsPage;

// ---- Records ----

// Reads the current row of a "SELECT *" statement by column name. An unreadable id or created_at fails
// the row; unreadable data columns read as empty text and unreadable sync columns as absent.
Result<FitTestRecord> row_to_record(const Statement& row);

// total / page_size rounded up, saturated to 0 .. 4294967295 (a page size of 0 gives 0 or the maximum).
std::uint32_t total_pages(std::int64_t total, std::uint32_t page_size);

// Page numbers count from 1 (0 counts as 1). A search that is blank after trimming is no search; else
// it is matched with LIKE '%text%' against id_number, names, company, location, respirator, maker, model.
Result<RecordsPage> get_records(Connection& conn, std::uint32_t page, std::uint32_t page_size,
                                const std::optional<std::string>& search);
// Live or soft-deleted; NotFound "Record {id} not found" when there is no row.
Result<FitTestRecord> get_record_by_id(Connection& conn, std::int64_t id);
Result<std::int64_t> get_record_count(Connection& conn);
// Live records among ids, newest first, each once.
Result<std::vector<FitTestRecord>> get_records_by_ids(Connection& conn, const std::vector<std::int64_t>& ids);
// Every live record, newest first.
Result<std::vector<FitTestRecord>> get_all_records_for_export(Connection& conn);
Result<std::vector<FitTestRecord>> get_all_active_records(Connection& conn);
// The statement behind the exports and the backup document, prepared and bound for the caller to step
// through while it holds the lock, so the rows need not all be records at once: "SELECT *" of the live
// records among `ids` (every live record when it is absent or empty) in the order of the two lists above.
// Rows that row_to_record fails are the caller's to leave out.
Result<Statement> live_records_newest_first(Connection& conn, const std::optional<std::vector<std::int64_t>>& ids);

// Same id_number, test_date, test_time and last_name as a stored row (exact text).
Result<bool> is_duplicate(Connection& conn, const FitTestRecord& record);
// The same test against live rows only: the import's test, so that a deleted record, hidden from every
// list, does not block its own re-import.
Result<bool> is_live_duplicate(Connection& conn, const FitTestRecord& record);
// Same 13 identifying fields as a stored row.
Result<bool> is_exact_duplicate(Connection& conn, const FitTestRecord& record);
// Inserts the 48 data fields as a new unsynced row and answers its id; a live duplicate fails with
// Duplicate.
Result<std::int64_t> insert_record(Connection& conn, const FitTestRecord& record);

Result<bool> record_has_sync_id(Connection& conn, std::int64_t id);
// Soft-deletes a record the server knows (sync_id set), removes any other.
Result<void> smart_delete_record(Connection& conn, std::int64_t id);
// One smart delete per id in order; the first failure ends it. Answers ids.size(). Runs in one transaction,
// visiting the rows in id order DELETE_CHUNK ids at a time; `progress(done, total)` follows each chunk with the
// distinct ids visited and all of them.
inline constexpr std::size_t DELETE_CHUNK = 1'000;
Result<std::uint64_t> smart_delete_records_batch(
    Connection& conn, const std::vector<std::int64_t>& ids,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {});
// Removes every row of fit_tests in any state; answers the number of live ones among them (those the pages showed).
Result<std::uint64_t> clear_all_records(Connection& conn);

// ---- Synchronisation bookkeeping ----

Result<std::int64_t> get_synced_count(Connection& conn);
Result<std::int64_t> get_pending_sync_count(Connection& conn);
// Rows with is_synced 0, live and soft-deleted; NULL updated_at first, then oldest first.
Result<std::vector<FitTestRecord>> get_records_pending_sync(Connection& conn);
// Soft-deleted rows whose deletion is not yet pushed.
Result<std::vector<FitTestRecord>> get_soft_deleted_records(Connection& conn);
// The ids of the live rows with is_synced 0, in the order of get_records_pending_sync.
Result<std::vector<std::int64_t>> get_pending_record_ids(Connection& conn);
// The rows among `ids` that are still live with is_synced 0, in the order of `ids`.
Result<std::vector<FitTestRecord>> get_pending_records(Connection& conn, std::span<const std::int64_t> ids);
// The sync ids of the soft-deleted rows whose deletion is not yet pushed, by row id.
Result<std::vector<std::string>> get_pending_deletion_sync_ids(Connection& conn);
Result<std::optional<FitTestRecord>> get_record_by_sync_id(Connection& conn, std::string_view sync_id);
// Inserts a pulled record as synchronised; answers 0 without inserting when an exact duplicate exists.
Result<std::int64_t> insert_record_from_server(Connection& conn, const FitTestRecord& record,
                                               std::string_view sync_id, std::string_view updated_at);
// Gives a pulled record's sync id to the oldest live row of the same duplicate key (is_duplicate) that
// has no sync id yet, with the record's data and updated_at, marked synchronised; answers whether a row
// took it. So a record sent from here, or restored here, is matched instead of stored twice.
Result<bool> adopt_local_record(Connection& conn, const FitTestRecord& record, std::string_view sync_id,
                                std::string_view updated_at);
// Replaces the data of the row with that sync_id, marks it synchronised and live.
Result<void> update_record_from_server(Connection& conn, std::string_view sync_id, const FitTestRecord& record,
                                       std::string_view updated_at);
Result<void> delete_record_by_sync_id(Connection& conn, std::string_view sync_id);
Result<void> mark_record_synced(Connection& conn, std::int64_t id, std::string_view sync_id);
// Removes soft-deleted rows the server has taken (is_synced 1); answers the number removed.
Result<std::uint64_t> purge_synced_deletions(Connection& conn);

}  // namespace velnor::database::queries
