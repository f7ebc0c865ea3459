#include "database/queries.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "database/row_reader.hpp"
#include "util/text.hpp"

namespace velnor::database::queries {
namespace {

using models::DATA_FIELDS;

const char* type_name(ValueType t) { return detail::value_type_name(t); }

std::string join(std::string_view sep, std::size_t n, auto&& item) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += item(i);
    }
    return out;
}

}  // namespace

Result<FitTestRecord> row_to_record(const Statement& row) { return detail::read_row(row, detail::ColumnMap(row)); }

namespace {

Result<std::vector<FitTestRecord>> list(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt.take_error();
    return detail::read_rows(*stmt);
}

AppError record_not_found(std::int64_t id) {
    return AppError::not_found("Record " + std::to_string(id) + " not found");
}

constexpr std::array<std::string_view, 8> SEARCH_COLUMNS = {
    "id_number", "last_name", "first_name", "company", "location", "respirator", "manufacturer", "model",
};

std::uint32_t page_count(std::int64_t total, std::uint32_t page_size) {
    const double pages = std::ceil(static_cast<double>(total) / static_cast<double>(page_size));
    if (std::isnan(pages) || pages < 0) return 0;
    if (pages > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(pages);
}

}  // namespace

// ---- Records ----

Result<RecordsPage> get_records(Connection& conn, std::uint32_t page, std::uint32_t page_size,
                                const std::optional<std::string>& search) {
    // In 64 bits, so a far page is empty instead of wrapping round to an earlier one.
    const std::uint64_t offset64 = static_cast<std::uint64_t>(page == 0 ? 0 : page - 1) * page_size;
    const auto offset = static_cast<std::int64_t>(
        std::min<std::uint64_t>(offset64, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

    std::string filter = "WHERE deleted_at IS NULL";
    std::string pattern;
    const bool searching = search && !util::trim(*search).empty();
    if (searching) {
        pattern = "%" + *search + "%";
        filter += " AND (" +
                  join(" OR ", SEARCH_COLUMNS.size(),
                       [](std::size_t i) { return std::string(SEARCH_COLUMNS[i]) + " LIKE ?"; }) +
                  ")";
    }
    auto bind_search = [&](Statement& s) -> Result<void> {
        if (!searching) return {};
        for (int i = 1; i <= static_cast<int>(SEARCH_COLUMNS.size()); ++i) VELNOR_TRY(s.bind_text(i, pattern));
        return {};
    };

    RecordsPage out;
    out.page = page;
    out.page_size = page_size;
    {
        auto count = conn.prepare("SELECT COUNT(*) FROM fit_tests " + filter);
        if (!count) return count.take_error();
        VELNOR_TRY(bind_search(*count));
        auto row = count->step();
        if (!row) return row.take_error();
        if (!*row) return AppError::database(std::string("Query returned no rows"));
        out.total = count->column_int64(0);
    }
    auto stmt = conn.prepare("SELECT * FROM fit_tests " + filter + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
    if (!stmt) return stmt.take_error();
    VELNOR_TRY(bind_search(*stmt));
    const int next = searching ? static_cast<int>(SEARCH_COLUMNS.size()) + 1 : 1;
    VELNOR_TRY(stmt->bind_int64(next, page_size));
    VELNOR_TRY(stmt->bind_int64(next + 1, offset));
    auto records = detail::read_rows(*stmt);
    if (!records) return records.take_error();
    out.records = std::move(*records);
    out.total_pages = page_count(out.total, page_size);
    return out;
}

Result<FitTestRecord> get_record_by_id(Connection& conn, std::int64_t id) {
    auto stmt = conn.prepare("SELECT * FROM fit_tests WHERE id = ?");
    if (!stmt) return stmt.take_error();
    VELNOR_TRY(stmt->bind_int64(1, id));
    auto rec = detail::read_one(*stmt);
    if (!rec) return rec.take_error();
    if (!*rec) return record_not_found(id);
    return std::move(**rec);
}

Result<std::int64_t> get_record_count(Connection& conn) {
    return query_int64(conn, "SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NULL");
}

Result<std::vector<FitTestRecord>> get_records_by_ids(Connection& conn, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::vector<FitTestRecord>();
    auto stmt = conn.prepare("SELECT * FROM fit_tests WHERE deleted_at IS NULL AND id IN (" +
                             join(", ", ids.size(), [](std::size_t) { return "?"; }) +
                             ") ORDER BY created_at DESC, id DESC");
    if (!stmt) return stmt.take_error();
    for (std::size_t i = 0; i < ids.size(); ++i) VELNOR_TRY(stmt->bind_int64(static_cast<int>(i) + 1, ids[i]));
    return detail::read_rows(*stmt);
}

Result<std::vector<FitTestRecord>> get_all_records_for_export(Connection& conn) {
    return list(conn, "SELECT * FROM fit_tests WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC");
}

Result<std::vector<FitTestRecord>> get_all_active_records(Connection& conn) { return get_all_records_for_export(conn); }

Result<bool> is_duplicate(Connection& conn, const FitTestRecord& r) {
    auto n = query_int64(conn,
                         "SELECT COUNT(*) FROM fit_tests WHERE id_number = ? AND test_date = ? AND test_time = ? "
                         "AND last_name = ?",
                         {r.id_number, r.test_date, r.test_time, r.last_name});
    if (!n) return n.take_error();
    return *n > 0;
}

Result<bool> is_exact_duplicate(Connection& conn, const FitTestRecord& r) {
    auto n = query_int64(conn,
                         "SELECT COUNT(*) FROM fit_tests WHERE "
                         "id_number = ? AND test_date = ? AND test_time = ? AND last_name = ? "
                         "AND first_name = ? AND company = ? AND location = ? AND due_date = ? "
                         "AND respirator = ? AND manufacturer = ? AND model = ? "
                         "AND overall_fit_factor = ? AND overall_pass = ?",
                         {r.id_number, r.test_date, r.test_time, r.last_name, r.first_name, r.company, r.location,
                          r.due_date, r.respirator, r.manufacturer, r.model, r.overall_fit_factor, r.overall_pass});
    if (!n) return n.take_error();
    return *n > 0;
}

Result<std::int64_t> insert_record(Connection& conn, const FitTestRecord& r) {
    auto dup = is_duplicate(conn, r);
    if (!dup) return dup.take_error();
    if (*dup) {
        return AppError::duplicate("Record for " + r.last_name + " (" + r.id_number + ") on " + r.test_date +
                                   " at " + r.test_time + " already exists");
    }
    static const std::string sql =
        "INSERT INTO fit_tests (" + detail::data_column_list() + ") VALUES (" + detail::data_placeholders() + ")";
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt.take_error();
    VELNOR_TRY(detail::bind_data_fields(*stmt, r));
    VELNOR_TRY(stmt->run());
    return conn.last_insert_rowid();
}

Result<bool> record_has_sync_id(Connection& conn, std::int64_t id) {
    auto stmt = conn.prepare("SELECT sync_id FROM fit_tests WHERE id = ?");
    if (!stmt) return stmt.take_error();
    VELNOR_TRY(stmt->bind_int64(1, id));
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return record_not_found(id);
    switch (stmt->column_type(0)) {
        case ValueType::Null: return false;
        case ValueType::Text:
            if (util::is_valid_utf8(stmt->column_text(0))) return true;
            [[fallthrough]];
        default: return AppError::database("Invalid column type " + std::string(type_name(stmt->column_type(0))) +
                                           " at index: 0, name: sync_id");
    }
}

Result<void> smart_delete_record(Connection& conn, std::int64_t id) {
    auto synced = record_has_sync_id(conn, id);
    if (!synced) return synced.take_error();
    auto stmt = conn.prepare(*synced ? "UPDATE fit_tests SET deleted_at = datetime('now'), is_synced = 0, "
                                       "updated_at = datetime('now') WHERE id = ?"
                                     : "DELETE FROM fit_tests WHERE id = ?");
    if (!stmt) return stmt.take_error();
    VELNOR_TRY(stmt->bind_int64(1, id));
    VELNOR_TRY(stmt->run());
    if (conn.changes() == 0) return record_not_found(id);
    return {};
}

Result<std::uint64_t> smart_delete_records_batch(Connection& conn, const std::vector<std::int64_t>& ids) {
    for (auto id : ids) VELNOR_TRY(smart_delete_record(conn, id));
    return static_cast<std::uint64_t>(ids.size());
}

Result<std::uint64_t> clear_all_records(Connection& conn) {
    VELNOR_TRY(conn.execute("DELETE FROM fit_tests"));
    return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace velnor::database::queries
