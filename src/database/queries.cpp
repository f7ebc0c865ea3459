#include "database/queries.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "database/record_list.hpp"
#include "database/record_text.hpp"
#include "database/row_reader.hpp"
#include "database/schema.hpp"
#include "util/json_writer.hpp"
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

AppError record_not_found(std::int64_t id) {
    return AppError::not_found("Record " + std::to_string(id) + " not found");
}

constexpr std::array<std::string_view, 8> SEARCH_COLUMNS = {
    "id_number", "last_name", "first_name", "company", "location", "respirator", "manufacturer", "model",
};

bool is_utf8_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The search index's query for a LIKE pattern: every trigram of the pattern's literal runs (the text
// between the wildcards "%" and "_"), each quoted, joined by AND. Every row the pattern matches holds all of
// them, since the index folds case at least as far as LIKE does; rows holding them all are only candidates.
// None when no run is three characters long (or the text holds a NUL), which leaves the plain scan.
std::optional<std::string> trigram_query(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> trigrams;
    std::vector<std::size_t> starts;  // byte offsets of the characters of the current run
    auto close_run = [&](std::size_t end) {
        for (std::size_t i = 0; i + 3 <= starts.size(); ++i) {
            const std::size_t to = i + 3 < starts.size() ? starts[i + 3] : end;
            std::string t(text.substr(starts[i], to - starts[i]));
            if (std::find(trigrams.begin(), trigrams.end(), t) == trigrams.end()) trigrams.push_back(std::move(t));
        }
        starts.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' || text[i] == '_') {
            close_run(i);
        } else if (is_utf8_lead(text[i])) {
            starts.push_back(i);
        }
    }
    close_run(text.size());
    if (trigrams.empty()) return std::nullopt;
    return detail::all_trigrams_query(trigrams);
}

}  // namespace

std::uint32_t total_pages(std::int64_t total, std::uint32_t page_size) {
    const double pages = std::ceil(static_cast<double>(total) / static_cast<double>(page_size));
    if (std::isnan(pages) || pages < 0) return 0;
    if (pages > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(pages);
}

// ---- Records ----

namespace {

// The page of the live rows matching `where` (bound with `pattern` for each "?"), read in list order along
// idx_list_order; out.total already holds their number.
Result<void> read_ordered_page(Connection& conn, const std::string& where, const std::string& pattern,
                               std::uint64_t offset, RecordsPage& out) {
    out.total_pages = total_pages(out.total, out.page_size);
    if (offset >= static_cast<std::uint64_t>(std::max<std::int64_t>(out.total, 0)) || out.page_size == 0) return {};
    auto stmt = conn.prepare("SELECT * FROM fit_tests WHERE deleted_at IS NULL" + where +
                             " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    int param = 1;
    while (param < stmt->parameter_count() - 1) VELNOR_TRY(stmt->bind_text(param++, pattern));
    VELNOR_TRY(stmt->bind_int64(param++, out.page_size));
    VELNOR_TRY(stmt->bind_int64(param, static_cast<std::int64_t>(offset)));
    out.records.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(out.page_size, static_cast<std::uint64_t>(out.total) - offset)));
    return detail::read_rows_into(*stmt, out.records);
}

// The list without a search: the count, then the page.
Result<void> read_live_page(Connection& conn, std::uint64_t offset, RecordsPage& out) {
    auto total = get_record_count(conn);
    if (!total) return std::unexpected(std::move(total).error());
    out.total = *total;
    return read_ordered_page(conn, "", "", offset, out);
}

std::string like_conditions(std::string_view table) {
    return " AND (" + join(" OR ", SEARCH_COLUMNS.size(), [&](std::size_t i) {
               return std::string(table) + std::string(SEARCH_COLUMNS[i]) + " LIKE ?";
           }) + ")";
}

// A search the index cannot narrow: the count of every matching row, then the page, which stops as soon as
// it is full.
Result<void> read_scanned_page(Connection& conn, const std::string& pattern, std::uint64_t offset, RecordsPage& out) {
    const std::string where = like_conditions("");
    auto stmt = conn.prepare("SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NULL" + where);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    for (int i = 1; i <= stmt->parameter_count(); ++i) VELNOR_TRY(stmt->bind_text(i, pattern));
    auto total = query_int64(*stmt, {});
    if (!total) return std::unexpected(std::move(total).error());
    out.total = *total;
    return read_ordered_page(conn, where, pattern, offset, out);
}

// The list with a search: one pass over the matching rows takes each one's place in the list order; that
// gives the total and the page's ids, and only the page's rows are then read whole. Searches the index
// cannot narrow go to read_scanned_page.
Result<void> read_search_page(Connection& conn, const std::string& search, std::uint64_t offset, RecordsPage& out) {
    const std::string pattern = "%" + search + "%";
    const auto candidates = trigram_query(search);
    if (!candidates) return read_scanned_page(conn, pattern, offset, out);
    // The index narrows the rows to candidates, read first (CROSS JOIN keeps that order); the LIKE
    // conditions decide.
    const std::string sql =
        "SELECT fit_tests.id, fit_tests.created_at FROM fit_tests_search CROSS JOIN fit_tests "
        "ON fit_tests.id = fit_tests_search.rowid WHERE fit_tests_search MATCH ? AND fit_tests.deleted_at IS NULL" +
        like_conditions("fit_tests.");

    std::vector<detail::OrderKey> keys;
    {
        auto stmt = conn.prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        VELNOR_TRY(stmt->bind_text(1, *candidates));
        for (int i = 2; i <= stmt->parameter_count(); ++i) VELNOR_TRY(stmt->bind_text(i, pattern));
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(std::move(row).error());
            if (!*row) break;
            keys.push_back(detail::order_key(*stmt));
        }
    }
    out.total = static_cast<std::int64_t>(keys.size());
    out.total_pages = total_pages(out.total, out.page_size);

    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(offset, keys.size()));
    const auto last =
        static_cast<std::size_t>(std::min<std::uint64_t>(first + std::uint64_t{out.page_size}, keys.size()));
    if (first == last) return {};
    // The rows before the page in any order, then the page's rows in order.
    const auto page_begin = keys.begin() + static_cast<std::ptrdiff_t>(first);
    std::nth_element(keys.begin(), page_begin, keys.end(), detail::newer_first);
    std::partial_sort(page_begin, keys.begin() + static_cast<std::ptrdiff_t>(last), keys.end(), detail::newer_first);

    std::unordered_map<std::int64_t, std::size_t> place;  // row id -> place on the page
    place.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) place.emplace(keys[i].id, i - first);
    keys.clear();

    std::vector<std::int64_t> ids;
    for (const auto& [id, _] : place) ids.push_back(id);
    out.records.reserve(ids.size());
    constexpr std::size_t CHUNK = 500;  // ids per statement, well inside SQLite's parameter limit
    for (std::size_t at = 0; at < ids.size(); at += CHUNK) {
        const std::size_t n = std::min(CHUNK, ids.size() - at);
        auto stmt = conn.prepare("SELECT * FROM fit_tests WHERE id IN (" +
                                 join(", ", n, [](std::size_t) { return "?"; }) + ")");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        for (std::size_t i = 0; i < n; ++i) VELNOR_TRY(stmt->bind_int64(static_cast<int>(i) + 1, ids[at + i]));
        VELNOR_TRY(detail::read_rows_into(*stmt, out.records));
    }
    // Rows that cannot be read are missing; the others keep their order.
    std::vector<std::size_t> order(out.records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = place.at(*out.records[i].id);
    std::vector<std::size_t> by_place(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) by_place[i] = i;
    std::sort(by_place.begin(), by_place.end(), [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
    std::vector<std::size_t> rank(order.size());
    for (std::size_t r = 0; r < by_place.size(); ++r) rank[by_place[r]] = r;
    detail::apply_order(out.records, std::move(rank));
    return {};
}

}  // namespace

Result<RecordsPage> get_records(Connection& conn, std::uint32_t page, std::uint32_t page_size,
                                const std::optional<std::string>& search) {
    // In 64 bits, so a far page is empty instead of wrapping round to an earlier one.
    const std::uint64_t offset = static_cast<std::uint64_t>(page == 0 ? 0 : page - 1) * page_size;
    RecordsPage out;
    out.page = page;
    out.page_size = page_size;
    if (search && !util::trim(*search).empty()) {
        VELNOR_TRY(read_search_page(conn, *search, offset, out));
    } else {
        VELNOR_TRY(read_live_page(conn, offset, out));
    }
    return out;
}

Result<FitTestRecord> get_record_by_id(Connection& conn, std::int64_t id) {
    auto stmt = conn.prepare("SELECT * FROM fit_tests WHERE id = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_int64(1, id));
    auto rec = detail::read_one(*stmt);
    if (!rec) return std::unexpected(std::move(rec).error());
    if (!*rec) return std::unexpected(record_not_found(id));
    return std::move(**rec);
}

Result<std::int64_t> get_record_count(Connection& conn) {
    // Every row less the soft-deleted ones: the first count is read from the b-tree's page counts and the
    // second from the few entries of idx_deleted_at that are not NULL, where counting the live rows one by
    // one would step through all of them.
    return query_int64(conn, "SELECT (SELECT COUNT(*) FROM fit_tests) - "
                             "(SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NOT NULL)");
}

Result<std::vector<FitTestRecord>> get_records_by_ids(Connection& conn, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::vector<FitTestRecord>();
    auto stmt = live_records_newest_first(conn, ids);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return detail::read_rows(*stmt, ids.size());
}

Result<std::vector<FitTestRecord>> get_all_records_for_export(Connection& conn) {
    auto live = get_record_count(conn);
    if (!live) return std::unexpected(std::move(live).error());
    auto stmt = conn.prepare("SELECT * FROM fit_tests WHERE deleted_at IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return detail::read_rows_newest_first(*stmt, static_cast<std::size_t>(std::max<std::int64_t>(*live, 0)));
}

Result<std::vector<FitTestRecord>> get_all_active_records(Connection& conn) { return get_all_records_for_export(conn); }

Result<Statement> live_records_newest_first(Connection& conn, const std::optional<std::vector<std::int64_t>>& ids) {
    // The order read_rows_newest_first gives: for the rows that can be read, created_at is text or NULL, and
    // SQLite puts NULL last in a descending order and compares text bytewise.
    constexpr std::string_view ORDER = " ORDER BY created_at DESC, id DESC";
    if (!ids || ids->empty()) return conn.prepare("SELECT * FROM fit_tests WHERE deleted_at IS NULL" + std::string(ORDER));
    // The ids travel as one JSON array parameter, so a selection of any size stays one statement
    // (one placeholder per id would stop at SQLite's limit of 32,766 variables).
    std::string list;
    json::append_list(list, *ids, [](std::string& o, std::int64_t id) { json::append_int(o, id); });
    auto stmt = conn.prepare("SELECT * FROM fit_tests WHERE deleted_at IS NULL AND id IN (SELECT value FROM json_each(?1))" +
                             std::string(ORDER));
    if (!stmt) return stmt;
    VELNOR_TRY(stmt->bind_text(1, list));
    return stmt;
}

Result<bool> is_duplicate(Connection& conn, const FitTestRecord& r) {
    auto stmt = conn.prepare_cached(
        "SELECT COUNT(*) FROM fit_tests WHERE id_number = ? AND test_date = ? AND test_time = ? AND last_name = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto n = query_int64(**stmt, {r.id_number, r.test_date, r.test_time, r.last_name});
    if (!n) return std::unexpected(std::move(n).error());
    return *n > 0;
}

Result<bool> is_live_duplicate(Connection& conn, const FitTestRecord& r) {
    auto stmt = conn.prepare_cached(
        "SELECT COUNT(*) FROM fit_tests WHERE id_number = ? AND test_date = ? AND test_time = ? AND last_name = ? "
        "AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto n = query_int64(**stmt, {r.id_number, r.test_date, r.test_time, r.last_name});
    if (!n) return std::unexpected(std::move(n).error());
    return *n > 0;
}

Result<bool> is_exact_duplicate(Connection& conn, const FitTestRecord& r) {
    auto stmt = conn.prepare_cached(
        "SELECT COUNT(*) FROM fit_tests WHERE "
        "id_number = ? AND test_date = ? AND test_time = ? AND last_name = ? "
        "AND first_name = ? AND company = ? AND location = ? AND due_date = ? "
        "AND respirator = ? AND manufacturer = ? AND model = ? "
        "AND overall_fit_factor = ? AND overall_pass = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto n = query_int64(**stmt, {r.id_number, r.test_date, r.test_time, r.last_name, r.first_name, r.company,
                                  r.location, r.due_date, r.respirator, r.manufacturer, r.model, r.overall_fit_factor,
                                  r.overall_pass});
    if (!n) return std::unexpected(std::move(n).error());
    return *n > 0;
}

Result<std::int64_t> insert_record(Connection& conn, const FitTestRecord& r) {
    auto dup = is_live_duplicate(conn, r);
    if (!dup) return std::unexpected(std::move(dup).error());
    if (*dup) {
        return std::unexpected(AppError::duplicate("Record for " + r.last_name + " (" + r.id_number + ") on " + r.test_date +
                                   " at " + r.test_time + " already exists"));
    }
    static const std::string sql =
        "INSERT INTO fit_tests (" + detail::data_column_list() + ") VALUES (" + detail::data_placeholders() + ")";
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(detail::bind_data_fields(**stmt, r));
    VELNOR_TRY((*stmt)->run());
    return conn.last_insert_rowid();
}

namespace {

// Whether column `c` of the current row, a sync_id, is set: NULL is not, text is; any other value fails.
Result<bool> sync_id_test(const Statement& stmt, int c) {
    switch (stmt.column_type(c)) {
        case ValueType::Null: return false;
        case ValueType::Text:
            if (util::is_valid_utf8(stmt.column_text(c))) return true;
            [[fallthrough]];
        default: return std::unexpected(AppError::database("Invalid column type " + std::string(type_name(stmt.column_type(c))) +
                                           " at index: 0, name: sync_id"));
    }
}

}  // namespace

Result<bool> record_has_sync_id(Connection& conn, std::int64_t id) {
    auto stmt = conn.prepare("SELECT sync_id FROM fit_tests WHERE id = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_int64(1, id));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::unexpected(record_not_found(id));
    return sync_id_test(*stmt, 0);
}

Result<void> smart_delete_record(Connection& conn, std::int64_t id) {
    auto synced = record_has_sync_id(conn, id);
    if (!synced) return std::unexpected(std::move(synced).error());
    auto stmt = conn.prepare(*synced ? "UPDATE fit_tests SET deleted_at = datetime('now'), is_synced = 0, "
                                       "updated_at = datetime('now') WHERE id = ?"
                                     : "DELETE FROM fit_tests WHERE id = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_int64(1, id));
    VELNOR_TRY(stmt->run());
    if (conn.changes() == 0) return std::unexpected(record_not_found(id));
    return {};
}

namespace {

// What the smart delete of one id of a list does: soft-delete or remove its row, or fail at a place in the
// list (the first mention of an id without a readable row, the second of a row removed at the first).
struct Handling {
    static constexpr std::size_t NOWHERE = std::numeric_limits<std::size_t>::max();
    std::int64_t id = 0;
    std::size_t first = NOWHERE;   // the id's first place in the list
    std::size_t second = NOWHERE;  // its second place, if any
    bool found = false;            // its row was read
    bool soft = false;             // the row has a sync id
    std::size_t fails_at = NOWHERE;
    bool deleted() const { return fails_at != first && first != NOWHERE; }
};

// The deletions of `ids` (sorted), set-based: the soft deletes, then the removals.
Result<void> delete_sorted(Statement& soften, Statement& remove, std::span<const std::int64_t> soft,
                           std::span<const std::int64_t> removed) {
    for (auto [list, s] : {std::pair{soft, &soften}, std::pair{removed, &remove}}) {
        if (list.empty()) continue;
        VELNOR_TRY(s->bind_text(1, detail::id_array(list)));
        VELNOR_TRY(s->run());
        VELNOR_TRY(s->reset());
    }
    return {};
}

}  // namespace

Result<std::uint64_t> smart_delete_records_batch(Connection& conn, const std::vector<std::int64_t>& ids,
                                                 const std::function<void(std::size_t, std::size_t)>& progress) {
    if (ids.empty()) return 0;
    constexpr std::size_t NOWHERE = Handling::NOWHERE;
    // The rows are visited in id order, DELETE_CHUNK ids at a time (near rows together, and a progress after
    // each chunk), while the outcome stays that of one smart delete after another in list order: up to the first
    // place that fails.
    std::vector<Handling> by_id;  // one per distinct id, in id order
    {
        std::vector<std::pair<std::int64_t, std::size_t>> places(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) places[i] = {ids[i], i};
        std::sort(places.begin(), places.end());
        for (const auto& [id, place] : places) {
            if (by_id.empty() || by_id.back().id != id) {
                by_id.emplace_back();
                by_id.back().id = id;
                by_id.back().first = place;
            } else if (by_id.back().second == NOWHERE) by_id.back().second = place;
        }
    }
    auto read = conn.prepare("SELECT id, sync_id FROM fit_tests WHERE id IN (SELECT value FROM json_each(?1))");
    if (!read) return std::unexpected(std::move(read).error());
    auto soften = conn.prepare("UPDATE fit_tests SET deleted_at = datetime('now'), is_synced = 0, "
                               "updated_at = datetime('now') WHERE id IN (SELECT value FROM json_each(?1))");
    if (!soften) return std::unexpected(std::move(soften).error());
    auto remove = conn.prepare("DELETE FROM fit_tests WHERE id IN (SELECT value FROM json_each(?1))");
    if (!remove) return std::unexpected(std::move(remove).error());

    std::optional<Transaction> tx;
    auto begin = [&]() -> Result<void> {
        tx.reset();  // an earlier one rolls back
        auto t = Transaction::begin(conn);
        if (!t) return std::unexpected(std::move(t).error());
        tx.emplace(std::move(*t));
        return {};
    };
    VELNOR_TRY(begin());
    // The first failing place known so far with its failure, and the last place whose id was deleted already.
    std::size_t fails_at = NOWHERE, deleted_up_to = 0;
    std::optional<AppError> failure;
    auto fail = [&](Handling& h, std::size_t at, AppError error) {
        h.fails_at = at;
        if (at < fails_at) {
            fails_at = at;
            failure = std::move(error);
        }
    };
    std::size_t handled = 0;
    std::vector<std::int64_t> chunk, soft, removed;
    for (std::size_t from = 0; from < by_id.size(); from += DELETE_CHUNK) {
        const auto part = std::span(by_id).subspan(from, std::min(DELETE_CHUNK, by_id.size() - from));
        chunk.clear();
        for (const auto& h : part) chunk.push_back(h.id);
        // Each row's sync-id test: true/false, or the failure the one-record test gives.
        VELNOR_TRY(read->bind_text(1, detail::id_array(chunk)));
        for (;;) {
            auto row = read->step();
            if (!row) return std::unexpected(std::move(row).error());
            if (!*row) break;
            const std::int64_t id = read->column_int64(0);
            Handling& h = *std::ranges::lower_bound(part, id, {}, &Handling::id);
            h.found = true;
            auto synced = sync_id_test(*read, 1);
            if (!synced) fail(h, h.first, std::move(synced).error());
            else h.soft = *synced;
            // A removed row is gone for a later mention; a soft-deleted one is soft-deleted again.
            if (synced && !h.soft && h.second != NOWHERE) fail(h, h.second, record_not_found(id));
        }
        VELNOR_TRY(read->reset());
        soft.clear();
        removed.clear();
        for (auto& h : part)
            if (!h.found) fail(h, h.first, record_not_found(h.id));
        for (const auto& h : part) {
            if (!h.deleted() || h.first >= fails_at) continue;
            (h.soft ? soft : removed).push_back(h.id);
            deleted_up_to = std::max(deleted_up_to, h.first);
        }
        VELNOR_TRY(delete_sorted(*soften, *remove, soft, removed));
        handled += part.size();
        if (progress) progress(handled, by_id.size());
    }
    // A failure found after the ids of later places were deleted: the deletions are made again, up to it only.
    if (failure && deleted_up_to > fails_at) {
        VELNOR_TRY(begin());
        for (std::size_t from = 0; from < by_id.size(); from += DELETE_CHUNK) {
            soft.clear();
            removed.clear();
            for (const auto& h : std::span(by_id).subspan(from, std::min(DELETE_CHUNK, by_id.size() - from)))
                if (h.deleted() && h.first < fails_at) (h.soft ? soft : removed).push_back(h.id);
            VELNOR_TRY(delete_sorted(*soften, *remove, soft, removed));
        }
    }
    VELNOR_TRY(tx->commit());
    if (failure) return std::unexpected(*failure);
    return static_cast<std::uint64_t>(ids.size());
}

Result<std::uint64_t> clear_all_records(Connection& conn) {
    note_records_changed();  // the table is emptied at once, unseen by the row-change hook
    // The count and the removal in one unit, so the count is of exactly the rows removed.
    VELNOR_TRY(conn.execute("SAVEPOINT clear_all_records"));
    auto cleared = [&]() -> Result<std::uint64_t> {
        auto live = get_record_count(conn);
        if (!live) return std::unexpected(std::move(live).error());
        VELNOR_TRY(schema::delete_all_records(conn));
        return static_cast<std::uint64_t>(*live);
    }();
    if (!cleared) (void)conn.execute("ROLLBACK TO clear_all_records");
    VELNOR_TRY(conn.execute("RELEASE clear_all_records"));
    return cleared;
}

}  // namespace velnor::database::queries
