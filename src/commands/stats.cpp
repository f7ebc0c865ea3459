// The statistics commands: dashboard statistics and analytics.
#include <chrono>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/due_dates.hpp"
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

namespace {

// The rows of the due-date list that the overview shows.
constexpr std::size_t OVERVIEW_ROWS = 50;

// Today as the UTC clock has it, in days since 1970-01-01.
std::int32_t utc_today() {
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<std::int32_t>(now.time_since_epoch().count());
}

}  // namespace

CommandResult get_analytics(std::optional<std::int32_t> days, std::optional<std::string> due_dates,
                            std::optional<std::string> today) {
    const std::string view = due_dates.value_or("all");
    if (view != "all" && view != "none" && view != "overview") return CommandResult::error("Unknown due-date view: " + view);
    std::int32_t day = utc_today();
    if (today) {
        auto d = database::queries::due_day(*today);
        if (!d) return CommandResult::error("Not a date: " + *today);
        day = *d;
    }
    auto r = with_snapshot([&](Connection& c) { return database::queries::get_analytics(c, days, view != "none"); });
    if (!r) return CommandResult::error(r.error());
    if (view == "overview") database::queries::keep_overview(*r, day, OVERVIEW_ROWS);
    return CommandResult::value(database::models::to_json(*r));
}

}  // namespace velnor::commands::handlers
