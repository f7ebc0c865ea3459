// The statistics commands: dashboard statistics and analytics.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "commands/analytics_ready.hpp"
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
template <class T>
Result<typename KeptAnswers<T>::Made> side_by_side(const std::function<Result<T>(std::span<Connection* const>)>& read) {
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
    return typename KeptAnswers<T>::Made{std::move(*a), seen};
}

using database::models::Statistics;

// The Dashboard's figures, kept like the analytics answers.
KeptAnswers<Statistics>& kept_statistics() {
    static KeptAnswers<Statistics> answers;
    return answers;
}

Result<KeptAnswers<Statistics>::Made> statistics_side_by_side() {
    return side_by_side<Statistics>(
        [](std::span<Connection* const> views) { return database::queries::get_statistics_side_by_side(views); });
}

const std::string STATISTICS = "statistics";

Result<Made> figures_side_by_side(std::optional<std::int32_t> days) {
    return side_by_side<AnalyticsData>([&](std::span<Connection* const> views) {
        return database::queries::get_analytics_side_by_side(views, days, false, true);
    });
}

// The overview's share of the due-date lists before they are cut to a day (keep_overview): kept by the
// generation of the records alone, so every day the page may ask for is cut from one read.
Result<Made> overview_lists_side_by_side() {
    return side_by_side<AnalyticsData>([&](std::span<Connection* const> views) {
        return database::queries::get_analytics_side_by_side(views, std::nullopt, true, false, OVERVIEW_ROWS);
    });
}

AnalyticsData overview_on(const AnalyticsData& lists, std::int32_t today) {
    AnalyticsData o;
    o.due_dates = lists.due_dates;
    o.due_date_records = lists.due_date_records;
    database::queries::keep_overview(o, today, OVERVIEW_ROWS);
    return o;
}

Result<AnalyticsData> overview_of(Connection& c, std::int32_t today) {
    auto lists = database::queries::get_analytics(c, std::nullopt, true, false, OVERVIEW_ROWS);
    if (!lists) return lists;
    return overview_on(*lists, today);
}

const std::string OVERVIEW_LISTS = "overview";

// A window's figures are kept by the day they were taken on (date('now') is the UTC date).
std::string window_key(std::optional<std::int32_t> days) {
    return "figures " + (days ? std::to_string(*days) : std::string("all")) + " " + std::to_string(utc_today());
}

// The windows the pages offer, all time first: their figures are counted in one pass and kept together, so a
// change of the Analytics page's range is answered from what its first load read.
constexpr std::array<std::optional<std::int32_t>, 5> PAGE_WINDOWS = {std::nullopt, 7, 30, 90, 365};

using Windows = std::vector<AnalyticsData>;

KeptAnswers<Windows>& kept_windows() {
    static KeptAnswers<Windows> answers;
    return answers;
}

Result<KeptAnswers<Windows>::Made> windows_side_by_side() {
    return side_by_side<Windows>([](std::span<Connection* const> views) {
        return database::queries::get_analytics_of_windows(views, PAGE_WINDOWS, false);
    });
}

// The figures of a window, kept.
Result<KeptAnswers<AnalyticsData>::Answer> figures_answer(std::optional<std::int32_t> days) {
    const auto at = std::find(PAGE_WINDOWS.begin(), PAGE_WINDOWS.end(), days);
    if (at == PAGE_WINDOWS.end()) return kept().get(window_key(days), [&] { return figures_side_by_side(days); });
    auto all = kept_windows().get("windows " + std::to_string(utc_today()), windows_side_by_side);
    if (!all) return std::unexpected(std::move(all).error());
    const AnalyticsData* one = &(*all->value)[static_cast<std::size_t>(at - PAGE_WINDOWS.begin())];
    return KeptAnswers<AnalyticsData>::Answer{std::shared_ptr<const AnalyticsData>(all->value, one), all->seen};
}

void take_overview(AnalyticsData& a, const AnalyticsData& overview) {
    a.due_dates = overview.due_dates;
    a.due_date_records = overview.due_date_records;
    a.due_date_summary = overview.due_date_summary;
}

// The figures and the overview of one state of the store: the two made (or kept) apart when they were read
// from the same, else both made now on one view.
Result<AnalyticsData> with_overview(std::optional<std::int32_t> days, std::int32_t today) {
    // The two are made side by side, each on a view of its own.
    auto lists = std::async(std::launch::async, [] { return kept().get(OVERVIEW_LISTS, overview_lists_side_by_side); });
    auto figures = figures_answer(days);
    auto overview = lists.get();
    if (!figures) return std::unexpected(std::move(figures).error());
    if (!overview) return std::unexpected(std::move(overview).error());
    if (figures->seen && figures->seen == overview->seen) {
        AnalyticsData a = *figures->value;
        take_overview(a, overview_on(*overview->value, today));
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

CommandResult get_statistics() {
    auto r = kept_statistics().get(STATISTICS, statistics_side_by_side);
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(database::models::to_json(*r->value));
}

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
    if (view == "none") {
        auto r = figures_answer(days);
        if (!r) return CommandResult::error(r.error());
        return CommandResult::value(database::models::to_json(*r->value));
    }
    auto r = with_overview(days, day);
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(database::models::to_json(*r));
}

}  // namespace velnor::commands::handlers

namespace velnor::commands {

void make_analytics_ready() {
    using handlers::kept;
    // The overview takes longest: with cores enough for both, it is made beside the Dashboard's answers (three
    // views each, which leaves two of the eight readers to the pages).
    auto overview = std::async(util::usable_cores() >= 8 ? std::launch::async : std::launch::deferred,
                               [] { (void)kept().get(handlers::OVERVIEW_LISTS, handlers::overview_lists_side_by_side); });
    (void)handlers::kept_statistics().get(handlers::STATISTICS, handlers::statistics_side_by_side);
    (void)handlers::figures_answer(std::nullopt);
    overview.get();
}

void keep_analytics_ready() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            // Below the pages' requests: a request that comes while an answer is being made here waits for it,
            // and on a busy machine the pages' other work goes first.
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
            using Clock = std::chrono::steady_clock;
            constexpr std::chrono::milliseconds LOOK{250}, QUIET{1000};
            // What was made ready last: the records' generation and the day (the figures are kept by the day).
            std::optional<std::pair<std::uint64_t, std::int32_t>> ready;
            std::optional<std::uint64_t> seen;
            Clock::time_point seen_since{};
            for (;; std::this_thread::sleep_for(LOOK)) {
                const auto g = database::queries::commit_generation();
                if (!g) continue;  // a commit is under way
                const std::pair now{g->record_commits, handlers::utc_today()};
                if (ready == now) continue;
                if (seen != g->record_commits) {
                    seen = g->record_commits;
                    seen_since = Clock::now();
                    // The first time, at once: the Dashboard is the page the application opens on.
                    if (ready) continue;
                } else if (Clock::now() - seen_since < QUIET) {
                    continue;
                }
                // While a write holds the store, what is made might not be kept.
                if (!database::queries::outside_commits()) continue;
                make_analytics_ready();
                ready = now;
            }
        }).detach();
    });
}

}  // namespace velnor::commands
