// The bookkeeping of record synchronisation: counts, rows to push, and writes by the server's record id.
#include <string>
#include <unordered_map>

#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "util/json_writer.hpp"

namespace velnor::database::queries {
namespace {

// Prepares `sql` and binds `value` to its first parameter; an error from either step is returned
// in place of the statement.
Result<Statement> prepare_with_text(Connection& conn, std::string_view sql, std::string_view value) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt;
    VELNOR_TRY(stmt->bind_text(1, value));
    return stmt;
}

// A cached statement (the per-row steps of a sync run once per record) with its first parameter bound.
Result<CachedStatement> cached_with_text(Connection& conn, std::string_view sql, std::string_view value) {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return stmt;
    VELNOR_TRY((*stmt)->bind_text(1, value));
    return stmt;
}

// Reads every row of a query that takes no parameters; a failed prepare passes its error on.
Result<std::vector<FitTestRecord>> list(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return detail::read_rows(*stmt);
}

}  // namespace

// Soft-deleted rows are left out even when they are marked synced.
Result<std::int64_t> get_synced_count(Connection& conn) {
    return query_int64(conn, "SELECT COUNT(*) FROM fit_tests WHERE is_synced = 1 AND deleted_at IS NULL");
}

// Unlike get_pending_record_ids, this count includes soft-deleted rows that are not yet synced.
Result<std::int64_t> get_pending_sync_count(Connection& conn) {
    return query_int64(conn, "SELECT COUNT(*) FROM fit_tests WHERE is_synced = 0");
}

// Returns every row with is_synced = 0, soft-deleted ones included, oldest update first; id breaks
// ties between equal updated_at values.
Result<std::vector<FitTestRecord>> get_records_pending_sync(Connection& conn) {
    return list(conn,
                "SELECT * FROM fit_tests WHERE is_synced = 0 OR (deleted_at IS NOT NULL AND is_synced = 0) "
                "ORDER BY updated_at ASC, id ASC");
}

Result<std::vector<FitTestRecord>> get_soft_deleted_records(Connection& conn) {
    return list(conn, "SELECT * FROM fit_tests WHERE deleted_at IS NOT NULL AND is_synced = 0");
}

// Returns only live rows, in the same order as get_records_pending_sync. Stepping ends when step()
// yields no row; an error from any step ends the read with that error.
Result<std::vector<std::int64_t>> get_pending_record_ids(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id FROM fit_tests WHERE is_synced = 0 AND deleted_at IS NULL ORDER BY updated_at ASC, id ASC");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return ids;
        ids.push_back(stmt->column_int64(0));
    }
}

// Reads the rows again for `ids` and answers them in the order of `ids`. A row that was synced or
// deleted since is dropped: for ids [7, 3, 9] with 3 now synced, the answer holds 7 and then 9.
Result<std::vector<FitTestRecord>> get_pending_records(Connection& conn, std::span<const std::int64_t> ids) {
    if (ids.empty()) return std::vector<FitTestRecord>();
    // The ids travel as one JSON array parameter: one statement for any number of them.
    std::string list;
    json::append_list(list, ids, [](std::string& o, std::int64_t id) { json::append_int(o, id); });
    auto stmt = prepare_with_text(conn,
                                  "SELECT * FROM fit_tests WHERE is_synced = 0 AND deleted_at IS NULL "
                                  "AND id IN (SELECT value FROM json_each(?1))",
                                  list);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    // No more rows than ids can match.
    auto rows = detail::read_rows(*stmt, ids.size());
    if (!rows) return rows;
    // Maps each row's id to its index in `rows`; a row without an id is keyed as 0.
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < rows->size(); ++i) at.emplace((*rows)[i].id.value_or(0), i);
    std::vector<FitTestRecord> ordered;
    ordered.reserve(rows->size());
    for (std::int64_t id : ids)
        if (auto it = at.find(id); it != at.end()) ordered.push_back(std::move((*rows)[it->second]));
    return ordered;
}

// Rows without a sync_id are skipped: the server has no id to delete them by.
Result<std::vector<std::string>> get_pending_deletion_sync_ids(Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT sync_id FROM fit_tests WHERE deleted_at IS NOT NULL AND is_synced = 0 AND sync_id IS NOT NULL "
        "ORDER BY id");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return out;
        out.emplace_back(stmt->column_text(0));
    }
}

// This is cached because a sync runs it once per record; read_one gives the matching row, if there
// is one.
Result<std::optional<FitTestRecord>> get_record_by_sync_id(Connection& conn, std::string_view sync_id) {
    auto stmt = cached_with_text(conn, "SELECT * FROM fit_tests WHERE sync_id = ?", sync_id);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return detail::read_one(**stmt);
}

// An exact duplicate of `record` is not inserted, and the answer is 0 instead of a row id.
// Otherwise the row is stored as already synced, and its new row id is returned.
Result<std::int64_t> insert_record_from_server(Connection& conn, const FitTestRecord& record,
                                               std::string_view sync_id, std::string_view updated_at) {
    auto dup = is_exact_duplicate(conn, record);
    if (!dup) return std::unexpected(std::move(dup).error());
    if (*dup) return std::int64_t{0};
    // The data-field placeholders come first, so sync_id and updated_at take parameters n + 1 and
    // n + 2; is_synced is the literal 1.
    static const std::string sql = "INSERT INTO fit_tests (" + detail::data_column_list() +
                                   ", sync_id, updated_at, is_synced) VALUES (" + detail::data_placeholders() +
                                   ", ?, ?, 1)";
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(detail::bind_data_fields(**stmt, record));
    const int n = static_cast<int>(models::DATA_FIELDS.size());
    VELNOR_TRY((*stmt)->bind_text(n + 1, sync_id));
    VELNOR_TRY((*stmt)->bind_text(n + 2, updated_at));
    VELNOR_TRY((*stmt)->run());
    return conn.last_insert_rowid();
}

namespace {

// "UPDATE fit_tests SET id_number = ?, ..., overall_pass = ?, " followed by `rest`.
std::string data_update(std::string_view rest) {
    // Each data field gets its own placeholder in DATA_FIELDS order, so the placeholders in `rest`
    // are numbered from DATA_FIELDS.size() + 1.
    std::string s = "UPDATE fit_tests SET ";
    for (const auto& f : models::DATA_FIELDS) {
        s += f.name;
        s += " = ?, ";
    }
    s += rest;
    return s;
}

}  // namespace

// Gives the server's sync_id and data to the lowest-id live local row that has no sync_id and
// matches on id_number, test_date, test_time and last_name. LIMIT 1 adopts at most one row even
// when several match. Returns true only if a row was updated.
Result<bool> adopt_local_record(Connection& conn, const FitTestRecord& record, std::string_view sync_id,
                                std::string_view updated_at) {
    static const std::string sql = data_update(
        "sync_id = ?, updated_at = ?, is_synced = 1 WHERE id = (SELECT id FROM fit_tests WHERE sync_id IS NULL "
        "AND deleted_at IS NULL AND id_number = ? AND test_date = ? AND test_time = ? AND last_name = ? "
        "ORDER BY id LIMIT 1)");
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(detail::bind_data_fields(**stmt, record));
    int n = static_cast<int>(models::DATA_FIELDS.size());
    // Binds sync_id to n + 1, updated_at to n + 2, and the four match keys to n + 3 through n + 6;
    // ++n advances before each bind.
    for (std::string_view v : {sync_id, updated_at, std::string_view(record.id_number),
                               std::string_view(record.test_date), std::string_view(record.test_time),
                               std::string_view(record.last_name)})
        VELNOR_TRY((*stmt)->bind_text(++n, v));
    VELNOR_TRY((*stmt)->run());
    // This is 0 when no unclaimed local row matched.
    return conn.changes() > 0;
}

// Overwrites the row with this sync_id and clears deleted_at, so the server's version revives a
// local soft delete. If no row has this sync_id, nothing changes and no error is raised.
Result<void> update_record_from_server(Connection& conn, std::string_view sync_id, const FitTestRecord& record,
                                       std::string_view updated_at) {
    static const std::string sql = data_update("updated_at = ?, is_synced = 1, deleted_at = NULL WHERE sync_id = ?");
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(detail::bind_data_fields(**stmt, record));
    const int n = static_cast<int>(models::DATA_FIELDS.size());
    VELNOR_TRY((*stmt)->bind_text(n + 1, updated_at));
    VELNOR_TRY((*stmt)->bind_text(n + 2, sync_id));
    return (*stmt)->run();
}

// A hard delete: the row is removed, not marked deleted.
Result<void> delete_record_by_sync_id(Connection& conn, std::string_view sync_id) {
    auto stmt = cached_with_text(conn, "DELETE FROM fit_tests WHERE sync_id = ?", sync_id);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return (*stmt)->run();
}

// sync_id binds to ?1 and id to ?2; updated_at becomes SQLite's current UTC time.
Result<void> mark_record_synced(Connection& conn, std::int64_t id, std::string_view sync_id) {
    auto stmt = cached_with_text(
        conn, "UPDATE fit_tests SET sync_id = ?, is_synced = 1, updated_at = datetime('now') WHERE id = ?", sync_id);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY((*stmt)->bind_int64(2, id));
    return (*stmt)->run();
}

// Removes soft-deleted rows whose deletion is already synced, and returns the number removed.
Result<std::uint64_t> purge_synced_deletions(Connection& conn) {
    VELNOR_TRY(conn.execute("DELETE FROM fit_tests WHERE deleted_at IS NOT NULL AND is_synced = 1"));
    return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace velnor::database::queries
