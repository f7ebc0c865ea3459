// The statistics commands: dashboard statistics and analytics.
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/stats_queries.hpp"

namespace velnor::commands::handlers {

using database::Connection;
using database::connection::with_snapshot;

CommandResult get_statistics() {
    auto r = with_snapshot([](Connection& c) { return database::queries::get_statistics(c); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(database::models::to_json(*r));
}

CommandResult get_record_count() {
    auto r = with_snapshot([](Connection& c) { return database::queries::get_record_count(c); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(std::to_string(*r));
}

CommandResult get_analytics(std::optional<std::int32_t> days) {
    auto r = with_snapshot([&](Connection& c) { return database::queries::get_analytics(c, days); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(database::models::to_json(*r));
}

}  // namespace velnor::commands::handlers
