// The record commands: paging, fetching, deleting and clearing records, and the Database page's query.
#include <algorithm>

#include "commands/handlers.hpp"
#include "commands/sync.hpp"
#include "framework/app_handle.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/record_list.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::handlers {
namespace {

using database::Connection;
using database::connection::with_connection;
using database::connection::with_snapshot;  // reads: on a reader of their own, never waiting for a write
namespace queries = database::queries;
namespace models = database::models;

// Writes a RecordsPage as one JSON object. The records go in raw, already JSON from
// models::to_json, ahead of the paging counts, which are copied as the query computed them.
std::string page_json(const models::RecordsPage& p) {
    std::string out;
    json::ObjectWriter w(out);
    w.raw("records", models::to_json(p.records))
        .field("total", p.total)
        .field("page", p.page)
        .field("page_size", p.page_size)
        .field("total_pages", p.total_pages);
    w.finish();
    return out;
}

// get_all_records reads only page 1 at this size and answers with that page's records, without the
// paging counts.
constexpr std::uint32_t ALL_RECORDS_PAGE_SIZE = 10000;

// Holds the query's optional texts as the command received them. query_records fills it by
// aggregate initialisation, so its brace list must follow this field order.
struct RecordQueryArgs {
    std::optional<std::string> search, date_from, date_to, status, company, sort_key, sort_direction, locale;
    std::optional<std::vector<std::int64_t>> ids;
};

// The query's texts as a RecordQuery, or the text of the first one that names nothing.
std::expected<queries::RecordQuery, std::string> record_query(const RecordQueryArgs& a) {
    queries::RecordQuery q;
    q.search = a.search.value_or("");
    // Both date bounds go through the same check. An absent or empty text leaves the bound unset;
    // any other text must pass test_date_day, or the whole query fails with that text. The pairs
    // hold pointers so the loop writes straight into q.
    for (auto [text, into] : {std::pair{&a.date_from, &q.date_from}, std::pair{&a.date_to, &q.date_to}}) {
        if (!*text || (*text)->empty()) continue;
        if (!queries::test_date_day(**text)) return std::unexpected("Not a date: " + **text);
        *into = **text;
    }
    // A missing status means "all". Anything but all, pass or fail is refused, e.g. "passed" gives
    // "Unknown status filter: passed".
    const std::string status = a.status.value_or("all");
    if (status == "all") q.status = queries::StatusFilter::All;
    else if (status == "pass") q.status = queries::StatusFilter::Pass;
    else if (status == "fail") q.status = queries::StatusFilter::Fail;
    else return std::unexpected("Unknown status filter: " + status);
    q.company = a.company.value_or("");
    // No sort key means newest first. An unknown key is an error, not a fallback to the default
    // order.
    if (!a.sort_key) q.order = queries::ListOrder::Newest;
    else if (*a.sort_key == "testDate") q.order = queries::ListOrder::TestDate;
    else if (*a.sort_key == "lastName") q.order = queries::ListOrder::LastName;
    else if (*a.sort_key == "company") q.order = queries::ListOrder::Company;
    else if (*a.sort_key == "location") q.order = queries::ListOrder::Location;
    else return std::unexpected("Unknown sort key: " + *a.sort_key);
    // Direction defaults to "desc" and must be exactly "asc" or "desc". Because descending is true
    // only for "desc", a missing direction sorts descending.
    const std::string direction = a.sort_direction.value_or("desc");
    if (direction != "asc" && direction != "desc") return std::unexpected("Unknown sort direction: " + direction);
    q.descending = direction == "desc";
    q.locale = a.locale.value_or("");
    q.ids = a.ids;
    return q;
}

// Holds one page of the query in either of two forms: a shared list with [first, last) bounds into
// its ids, or a page of ids read directly with no list. page_ids hides the difference from
// records_in_order and query_json.
struct QueryAnswer {
    std::shared_ptr<const queries::RecordList> list;  // the whole list, or none where the page was read directly
    std::vector<std::int64_t> direct;                 // the page read directly
    std::uint64_t first = 0, last = 0;                // the page within the list
    // undated stays 0 on the direct path, because only the list reports it.
    std::int64_t total = 0, undated = 0;
    std::vector<models::FitTestRecord> records;
    std::optional<std::vector<std::string>> companies;

    // first and last are clamped to the list size before this is called, so subspan stays in
    // range. For example, 25 ids with offset 20 and page size 10 give first 20, last 25 and five
    // ids.
    std::span<const std::int64_t> page_ids() const {
        if (!list) return direct;
        return std::span<const std::int64_t>(list->ids).subspan(first, last - first);
    }
};

// ids is an array only when ids_only is set and null otherwise; companies is null unless it was
// requested. total_pages is computed here from total and page_size.
std::string query_json(const QueryAnswer& a, bool ids_only, std::uint32_t page, std::uint32_t page_size) {
    std::string out;
    json::ObjectWriter w(out);
    w.raw("records", models::to_json(a.records));
    w.key("ids");
    if (ids_only) json::append_list(out, a.page_ids(), [](std::string& o, std::int64_t id) { json::append_int(o, id); });
    else out += "null";
    w.field("total", a.total)
        .field("page", page)
        .field("page_size", page_size)
        .field("total_pages", queries::total_pages(a.total, page_size))
        .field("undated", a.undated);
    w.key("companies");
    if (a.companies) json::append_list(out, *a.companies, [](std::string& o, const std::string& c) { json::append_string(o, c); });
    else out += "null";
    w.finish();
    return out;
}

}  // namespace

CommandResult query_records(std::uint32_t page, std::uint32_t page_size, std::optional<std::string> search,
                            std::optional<std::string> date_from, std::optional<std::string> date_to,
                            std::optional<std::string> status, std::optional<std::string> company,
                            std::optional<std::string> sort_key, std::optional<std::string> sort_direction,
                            std::optional<std::string> locale, std::optional<std::vector<std::int64_t>> ids,
                            std::optional<bool> ids_only_arg, std::optional<bool> companies,
                            std::optional<std::vector<std::int64_t>> except_ids,
                            std::optional<std::vector<std::int64_t>> also_ids) {
    // An invalid date, status, sort key or direction returns its text as the command's error
    // before the store is touched.
    auto query = record_query({std::move(search), std::move(date_from), std::move(date_to), std::move(status),
                               std::move(company), std::move(sort_key), std::move(sort_direction), std::move(locale),
                               std::move(ids)});
    if (!query) return CommandResult::error(query.error());
    // Missing except and also lists become empty vectors, so the query sees no exclusions or
    // additions.
    query->except_ids = std::move(except_ids).value_or(std::vector<std::int64_t>{});
    query->also_ids = std::move(also_ids).value_or(std::vector<std::int64_t>{});
    // Read before the view of the store begins: see record_list.
    const auto as_of = queries::commit_generation();
    const bool ids_only = ids_only_arg.value_or(false);
    // In 64 bits, so a far page is empty instead of wrapping round to an earlier one.
    const std::uint64_t offset = static_cast<std::uint64_t>(page == 0 ? 0 : page - 1) * page_size;
    // Page 0 counts as page 1, and page 3 at page_size 50 gives offset 100. Everything inside runs
    // on one snapshot reader, so the page's ids, records and companies all come from the same view
    // of the store.
    auto r = database::connection::with_snapshot([&](Connection& c) -> Result<QueryAnswer> {
        QueryAnswer a;
        // direct_page may answer the page itself with its ids and total. When it yields no page,
        // the whole ordered id list is read instead, with as_of passed along, and the page is
        // sliced from it.
        auto direct = queries::direct_page(c, *query, offset, page_size);
        if (!direct) return std::unexpected(direct.error());
        if (*direct) {
            a.direct = std::move((*direct)->ids);
            a.total = (*direct)->total;
        } else {
            auto list = queries::record_list(c, *query, as_of);
            if (!list) return std::unexpected(list.error());
            a.list = *list;
            const auto& ids = a.list->ids;
            // Both bounds clamp to the list size, so a page past the end has first == last and no
            // ids, while total still counts every id.
            a.first = std::min<std::uint64_t>(offset, ids.size());
            a.last = std::min<std::uint64_t>(a.first + page_size, ids.size());
            a.total = static_cast<std::int64_t>(ids.size());
            a.undated = a.list->undated;
        }
        // With ids_only the records are not read and stay empty; the page's ids are sent instead.
        if (!ids_only) {
            auto records = queries::records_in_order(c, a.page_ids());
            if (!records) return std::unexpected(records.error());
            a.records = std::move(*records);
        }
        // Company choices are read only when asked for; otherwise companies stays empty and is
        // written as null.
        if (companies.value_or(false)) {
            auto choices = queries::company_choices(c);
            if (!choices) return std::unexpected(choices.error());
            a.companies = std::move(*choices);
        }
        return a;
    });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(query_json(*r, ids_only, page, page_size));
}

// Paging and search are left to queries::get_records; this command only serialises the page it
// returns.
CommandResult get_records(std::uint32_t page, std::uint32_t page_size, std::optional<std::string> search) {
    auto r = with_snapshot([&](Connection& c) { return queries::get_records(c, page, page_size, search); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(page_json(*r));
}

CommandResult get_record(std::int64_t id) {
    auto r = with_snapshot([&](Connection& c) { return queries::get_record_by_id(c, id); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(models::to_json(*r));
}

CommandResult get_all_records() {
    auto r = with_snapshot(
        [](Connection& c) { return queries::get_records(c, 1, ALL_RECORDS_PAGE_SIZE, std::nullopt); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(models::to_json(r->records));
}

// Deletes wait for a running synchronisation step, so that a row read for a push is not deleted
// (and then purged as taken) before the push's reply is applied.
CommandResult delete_record(std::int64_t id) {
    // sync_hold lives until the function returns, so the whole delete runs while it is held.
    auto sync_hold = sync::lock_sync();
    auto r = with_connection([&](Connection& c) { return queries::smart_delete_record(c, id); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::null();
}

// Takes the same sync lock as delete_record for the whole batch, and answers with the count that
// smart_delete_records_batch returns, as a JSON number.
CommandResult delete_records(framework::AppHandle& app, std::vector<std::int64_t> ids) {
    auto sync_hold = sync::lock_sync();
    // A deletion of more than one chunk's ids reports each chunk's end.
    auto progress = [&](std::size_t done, std::size_t total) {
        // Deletions of at most DELETE_CHUNK ids emit no event. Larger ones send
        // {"processed":done,"total":total} on each report.
        if (total <= queries::DELETE_CHUNK) return;
        std::string payload;
        json::ObjectWriter w(payload);
        w.field("processed", static_cast<std::uint64_t>(done)).field("total", static_cast<std::uint64_t>(total));
        w.finish();
        app.emit(DELETE_PROGRESS_EVENT, std::move(payload));
    };
    auto r = with_connection([&](Connection& c) { return queries::smart_delete_records_batch(c, ids, progress); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(std::to_string(*r));
}

// Runs without the sync lock and answers with whatever count clear_all_records returns, written as
// a number.
CommandResult clear_database() {
    auto r = with_connection([](Connection& c) { return queries::clear_all_records(c); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(std::to_string(*r));
}

}  // namespace velnor::commands::handlers
