// The record commands: paging, fetching, deleting and clearing records.
#include "commands/handlers.hpp"
#include "commands/sync.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::handlers {
namespace {

using database::Connection;
using database::connection::with_connection;
using database::connection::with_snapshot;  // reads: on a reader of their own, never waiting for a write
namespace queries = database::queries;
namespace models = database::models;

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

constexpr std::uint32_t ALL_RECORDS_PAGE_SIZE = 10000;

}  // namespace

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
    auto sync_hold = sync::lock_sync();
    auto r = with_connection([&](Connection& c) { return queries::smart_delete_record(c, id); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::null();
}

CommandResult delete_records(std::vector<std::int64_t> ids) {
    auto sync_hold = sync::lock_sync();
    auto r = with_connection([&](Connection& c) { return queries::smart_delete_records_batch(c, ids); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(std::to_string(*r));
}

CommandResult clear_database() {
    auto r = with_connection([](Connection& c) { return queries::clear_all_records(c); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(std::to_string(*r));
}

}  // namespace velnor::commands::handlers
