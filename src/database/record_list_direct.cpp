// The record list's pages read straight from the indexes (record_list.hpp: direct_page).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "database/record_list.hpp"
#include "database/record_text.hpp"
#include "database/row_reader.hpp"
#include "database/schema.hpp"
#include "util/json_writer.hpp"

namespace velnor::database::queries {
namespace {

std::string_view field_text(const Statement& s, int c) { return detail::field_view(s, c); }

using detail::TextMap;

// A day number as YYYY-MM-DD, the form whose text order is the calendar's for four-digit years.
std::string iso_day(std::int32_t day) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return out;
}

Result<std::int64_t> count_of(Statement& s) {
    auto row = s.step();
    if (!row) return std::unexpected(row.error());
    return *row ? s.column_int64(0) : 0;
}

// The live rows' texts of a sort column (as fields read them: NULL is empty) with their numbers of rows, from the
// column's index; none when a value is no text (it would read as empty text among other values).
using Groups = std::vector<std::pair<std::string, std::int64_t>>;
Result<std::optional<Groups>> column_groups(Connection& conn, ListOrder order) {
    // idx_name holds every row: the soft-deleted ones, few and found by idx_deleted_at, are taken off.
    const std::vector<std::pair<std::string, int>> statements =
        order == ListOrder::Company
            ? std::vector<std::pair<std::string, int>>{{"SELECT company, COUNT(*) FROM fit_tests INDEXED BY idx_live_company "
                                                        "WHERE deleted_at IS NULL GROUP BY company", 1}}
            : std::vector<std::pair<std::string, int>>{
                  {"SELECT last_name, COUNT(*) FROM fit_tests INDEXED BY idx_name GROUP BY last_name", 1},
                  {"SELECT last_name, COUNT(*) FROM fit_tests INDEXED BY idx_deleted_at WHERE deleted_at IS NOT NULL GROUP BY last_name", -1}};
    TextMap<std::int64_t> counts;
    for (const auto& [sql, sign] : statements) {
        auto s = conn.prepare(sql);
        if (!s) return std::nullopt;  // an index the store lacks
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const auto type = s->column_type(0);
            if (type != ValueType::Null && (type != ValueType::Text || field_text(*s, 0).size() != s->column_text(0).size()))
                return std::nullopt;
            auto [it, _] = counts.try_emplace(std::string(field_text(*s, 0)), 0);
            it->second += sign * s->column_int64(1);
        }
    }
    Groups out;
    for (auto& [text, n] : counts)
        if (n > 0) out.emplace_back(text, n);
    return out;
}

// Rows of a list order's newest-first order read from idx_list_order until a page is found: while a group holds
// at least this share of the rows, fewer are read so than its rows sorted.
constexpr std::int64_t SCAN_ROWS = 50'000;

// The page of a sort by last name or company: the texts' groups in collation order, each group's rows newest first.
Result<std::optional<DirectPage>> text_sorted_page(Connection& conn, const RecordQuery& query, std::uint64_t offset,
                                                   std::uint32_t limit, std::int64_t total) {
    auto groups = column_groups(conn, query.order);
    if (!groups) return std::unexpected(groups.error());
    if (!*groups) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& g : **groups) texts.push_back(g.first);
    const auto rank = detail::collation_ranks(texts, query.locale);
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return query.descending ? rank[a] > rank[b] : rank[a] < rank[b]; });

    const char* column = query.order == ListOrder::Company ? "company" : "last_name";
    DirectPage out;
    out.total = total;
    std::uint64_t before = 0;  // rows of the groups before this one
    for (std::size_t i = 0; i < order.size() && out.ids.size() < limit;) {
        // Texts that collate equal are one group.
        std::size_t end = i;
        std::int64_t n = 0;
        std::string members;
        bool empty = false;
        for (; end < order.size() && rank[order[end]] == rank[order[i]]; ++end) {
            n += (**groups)[order[end]].second;
            empty = empty || texts[order[end]].empty();
            members += members.empty() ? "[" : ",";
            json::append_string(members, texts[order[end]]);
        }
        members += "]";
        i = end;
        if (before + static_cast<std::uint64_t>(n) <= offset) {
            before += static_cast<std::uint64_t>(n);
            continue;
        }
        const std::uint64_t skip = offset > before ? offset - before : 0;
        const std::uint64_t want = limit - out.ids.size();
        const bool scan = static_cast<double>(skip + want) * static_cast<double>(total) / static_cast<double>(n) <= SCAN_ROWS;
        auto s = conn.prepare(std::string("SELECT id FROM fit_tests") + (scan ? " INDEXED BY idx_list_order" : "") +
                              " WHERE deleted_at IS NULL AND (" + column + " IN (SELECT value FROM json_each(?1))" +
                              (empty ? std::string(" OR ") + column + " IS NULL" : "") +
                              ") ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3");
        if (!s) return std::unexpected(s.error());
        VELNOR_TRY(s->bind_text(1, members));
        VELNOR_TRY(s->bind_int64(2, static_cast<std::int64_t>(want)));
        VELNOR_TRY(s->bind_int64(3, static_cast<std::int64_t>(skip)));
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            out.ids.push_back(s->column_int64(0));
        }
        before += static_cast<std::uint64_t>(n);
    }
    return out;
}

}  // namespace

Result<std::optional<DirectPage>> direct_page(Connection& conn, const RecordQuery& query, std::uint64_t offset,
                                              std::uint32_t limit) {
    const auto from = test_date_day(query.date_from), to = test_date_day(query.date_to);
    const bool by_date = query.order == ListOrder::TestDate;
    const bool by_text = (query.order == ListOrder::LastName || query.order == ListOrder::Company) && !from && !to;
    if (!query.search.empty() || query.status != StatusFilter::All || !query.company.empty() || query.ids ||
        !query.except_ids.empty() || !query.also_ids.empty() ||
        !(by_date || by_text || (query.order == ListOrder::Newest && !from && !to)) || offset + limit > DIRECT_ROWS) {
        return std::nullopt;
    }
    // Every live test date a YYYY-MM-DD day (text order is day order, none undated) and every created_at
    // readable (the count is every live row). A store without the index reads the whole list.
    {
        auto irregular = conn.prepare("SELECT 1 FROM fit_tests INDEXED BY idx_live_irregular WHERE " VELNOR_IRREGULAR_LIVE_ROW
                                      " LIMIT 1");
        if (!irregular) return std::nullopt;
        auto row = irregular->step();
        if (!row) return std::unexpected(row.error());
        if (*row) return std::nullopt;
    }
    std::string where = " WHERE deleted_at IS NULL";
    if (from) where += " AND test_date >= ?1";
    if (to) where += " AND test_date <= ?2";
    const std::string bounds[] = {from ? iso_day(*from) : "", to ? iso_day(*to) : ""};
    auto bind_bounds = [&](Statement& s) -> Result<void> {
        if (from) VELNOR_TRY(s.bind_text(1, bounds[0]));
        if (to) VELNOR_TRY(s.bind_text(2, bounds[1]));
        return {};
    };

    DirectPage out;
    auto count = conn.prepare("SELECT COUNT(*) FROM fit_tests" + std::string(from || to ? " INDEXED BY idx_live_test_date" : "") + where);
    if (!count) return std::unexpected(count.error());
    VELNOR_TRY(bind_bounds(*count));
    auto total = count_of(*count);
    if (!total) return std::unexpected(total.error());
    out.total = *total;
    if (by_text) return text_sorted_page(conn, query, offset, limit, out.total);

    // Equal test dates (equal days) keep the list order, as the whole list's stable sort keeps it.
    const std::string order = by_date ? std::string(" INDEXED BY idx_live_test_date") + where + " ORDER BY test_date" +
                                            (query.descending ? " DESC" : " ASC") + ", created_at DESC, id DESC"
                                      : where + " ORDER BY created_at DESC, id DESC";
    auto page = conn.prepare("SELECT id FROM fit_tests" + order + " LIMIT ?3 OFFSET ?4");
    if (!page) return std::unexpected(page.error());
    VELNOR_TRY(bind_bounds(*page));
    VELNOR_TRY(page->bind_int64(3, limit));
    VELNOR_TRY(page->bind_int64(4, static_cast<std::int64_t>(offset)));
    for (;;) {
        auto row = page->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.ids.push_back(page->column_int64(0));
    }
    return out;
}

}  // namespace velnor::database::queries
