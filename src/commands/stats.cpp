// The statistics commands: dashboard statistics and analytics.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <vector>

#include "commands/handlers.hpp"
#include "commands/kept_answers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/due_dates.hpp"
#include "database/stats_queries.hpp"
#include "util/cores.hpp"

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

using database::models::AnalyticsData;

// The figures of a window and the overview's share of the due-date lists, each kept until the next commit.
KeptAnswers<AnalyticsData>& kept() {
    static KeptAnswers<AnalyticsData> answers;
    return answers;
}

Result<AnalyticsData> figures_of(Connection& c, std::optional<std::int32_t> days) {
    return database::queries::get_analytics(c, days, false);
}

using Made = KeptAnswers<AnalyticsData>::Made;

// `read` run on several views at once (up to three, as the cores allow), taken with no commit between them, so
// that all see one state of the store, whose generation is answered; on one view when they cannot be had so.
Result<Made> side_by_side(const std::function<Result<AnalyticsData>(std::span<Connection* const>)>& read) {
    // Views are taken by one caller at a time, so no two callers each wait for a view the other holds.
    static std::mutex taking;
    std::unique_lock lock(taking);
    const auto before = database::queries::commit_generation();
    std::vector<database::connection::Snapshot> views;
    auto first = database::connection::take_snapshot();
    if (!first) return std::unexpected(std::move(first).error());
    const bool detached = first->detached();
    views.push_back(std::move(*first));
    const std::size_t wanted = std::clamp<std::size_t>(util::usable_cores(), 1, 3);
    while (detached && before && views.size() < wanted) {
        auto view = database::connection::take_snapshot();
        if (!view || !view->detached()) break;  // a view that holds the store's lock is let go at once
        views.push_back(std::move(*view));
    }
    const auto seen = before && database::queries::commit_generation() == before ? before : std::nullopt;
    if (!seen)
        while (views.size() > 1) views.pop_back();
    lock.unlock();
    std::vector<Connection*> connections;
    for (auto& v : views) connections.push_back(&v.connection());
    auto a = read(connections);
    if (!a) return std::unexpected(std::move(a).error());
    return Made{std::move(*a), seen};
}

Result<Made> figures_side_by_side(std::optional<std::int32_t> days) {
    return side_by_side([&](std::span<Connection* const> views) {
        return database::queries::get_analytics_side_by_side(views, days, false, true);
    });
}

Result<Made> overview_side_by_side(std::int32_t today) {
    auto lists = side_by_side([&](std::span<Connection* const> views) {
        return database::queries::get_analytics_side_by_side(views, std::nullopt, true, false, OVERVIEW_ROWS);
    });
    if (lists) database::queries::keep_overview(lists->value, today, OVERVIEW_ROWS);
    return lists;
}

Result<AnalyticsData> overview_of(Connection& c, std::int32_t today) {
    auto lists = database::queries::get_analytics(c, std::nullopt, true, false, OVERVIEW_ROWS);
    if (lists) database::queries::keep_overview(*lists, today, OVERVIEW_ROWS);
    return lists;
}

void take_overview(AnalyticsData& a, const AnalyticsData& overview) {
    a.due_dates = overview.due_dates;
    a.due_date_records = overview.due_date_records;
    a.due_date_summary = overview.due_date_summary;
}

// The figures and the overview of one state of the store: the two made (or kept) apart when they were read
// from the same, else both made now on one view.
Result<AnalyticsData> with_overview(std::optional<std::int32_t> days, std::int32_t today, const std::string& window) {
    // The two are made side by side, each on a view of its own.
    auto lists = std::async(std::launch::async, [today] {
        return kept().get("overview " + std::to_string(today),
                          [&] { return overview_side_by_side(today); });
    });
    auto figures = kept().get(window, [&] { return figures_side_by_side(days); });
    auto overview = lists.get();
    if (!figures) return std::unexpected(std::move(figures).error());
    if (!overview) return std::unexpected(std::move(overview).error());
    if (figures->seen && figures->seen == overview->seen) {
        AnalyticsData a = *figures->value;
        take_overview(a, *overview->value);
        return a;
    }
    return with_snapshot([&](Connection& c) -> Result<AnalyticsData> {
        auto a = figures_of(c, days);
        if (!a) return a;
        auto o = overview_of(c, today);
        if (!o) return std::unexpected(std::move(o).error());
        take_overview(*a, *o);
        return a;
    });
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
    if (view == "all") {
        auto r = with_snapshot([&](Connection& c) { return database::queries::get_analytics(c, days, true); });
        if (!r) return CommandResult::error(r.error());
        return CommandResult::value(database::models::to_json(*r));
    }
    // A window is kept by the day it was taken on (date('now') is the UTC date).
    const std::string window = "figures " + (days ? std::to_string(*days) : std::string("all")) + " " + std::to_string(utc_today());
    if (view == "none") {
        auto r = kept().get(window, [&] { return figures_side_by_side(days); });
        if (!r) return CommandResult::error(r.error());
        return CommandResult::value(database::models::to_json(*r->value));
    }
    auto r = with_overview(days, day, window);
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(database::models::to_json(*r));
}

}  // namespace velnor::commands::handlers
