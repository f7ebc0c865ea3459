// The analytics answers and statistics the pages ask for are kept until the next commit: each answer, the first and the kept
// one, and calls made at once, is the one computed afresh on the store as it stands.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands/analytics_ready.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/due_dates.hpp"
#include "database/stats_queries.hpp"
#include "support/dispatch_calls.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
namespace h = velnor::commands::handlers;

namespace {

constexpr const char* TODAY = "2025-03-10";

std::string fresh(bool overview, const char* today = TODAY) {
    auto a = conn::with_connection([&](database::Connection& c) { return q::get_analytics(c, std::nullopt, overview); });
    EXPECT_TRUE(a);
    if (overview) q::keep_overview(*a, *q::due_day(today), 50);
    return database::models::to_json(*a);
}

std::string asked(bool overview, const char* today = TODAY) {
    auto r = overview ? h::get_analytics(std::nullopt, std::string("overview"), std::string(today))
                      : h::get_analytics(std::nullopt, std::string("none"), std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error_text();
    return r.json();
}

}  // namespace

TEST(AnalyticsKept, EveryAnswerIsTheStoresAsItStandsAfterEachCommit) {
    velnor::testing::TempStore store;
    std::vector<std::int64_t> ids;
    auto add = [&](int n, const char* due) {
        auto r = velnor::testing::sample_record(n);
        r.due_date = due;
        ids.push_back(velnor::testing::insert(r));
    };
    add(1, "2025-03-01");
    add(2, "2025-03-12");
    add(3, "Soon");

    const std::vector<std::function<void()>> steps = {
        [] {},
        [&] { add(4, "2025-04-02"); },
        [&] { velnor::testing::exec_sql("UPDATE fit_tests SET deleted_at = '2025-03-01 00:00:00' WHERE id = " + std::to_string(ids[0])); },
        [&] { velnor::testing::exec_sql("UPDATE fit_tests SET overall_pass = 'FAIL', due_date = '2025-03-11'"); },
        [&] { velnor::testing::NullApp app; ASSERT_TRUE(h::delete_records(app, {ids[1]}).ok()); },
    };
    std::string previous;
    for (std::size_t step = 0; step < steps.size(); ++step) {
        SCOPED_TRACE(step);
        steps[step]();
        auto statistics = conn::with_connection([](database::Connection& c) { return q::get_statistics(c); });
        ASSERT_TRUE(statistics);
        EXPECT_EQ(h::get_statistics().json(), database::models::to_json(*statistics));
        EXPECT_EQ(h::get_statistics().json(), database::models::to_json(*statistics));  // kept
        for (std::optional<std::int32_t> days : {std::optional<std::int32_t>(), std::optional(7), std::optional(365), std::optional(14)}) {
            auto a = conn::with_connection([&](database::Connection& c) { return q::get_analytics(c, days, false); });
            ASSERT_TRUE(a);
            for (int twice = 0; twice < 2; ++twice)
                EXPECT_EQ(h::get_analytics(days, std::string("none"), std::nullopt).json(), database::models::to_json(*a));
        }
        for (bool overview : {false, true}) {
            SCOPED_TRACE(overview ? "overview" : "none");
            const std::string expected = fresh(overview);
            if (overview) {
                EXPECT_NE(expected, previous);  // each step changed what the page sees
                previous = expected;
            }
            EXPECT_EQ(asked(overview), expected);
            EXPECT_EQ(asked(overview), expected);  // kept
        }
    }

    // Calls made at once, as the Dashboard and the Analytics page make them, agree.
    add(5, "2025-05-05");
    const std::string none = fresh(false), overview = fresh(true);
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 6; ++i) calls.push_back(std::async(std::launch::async, [i] { return asked(i % 2 == 1); }));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)].get(), i % 2 == 1 ? overview : none);
}

// One read of the records serves every day the page asks for, and the answers made ahead are the ones asked,
// answered from what was made.
TEST(AnalyticsKept, OverviewsOfOtherDaysAndAnswersMadeAheadAreTheFreshOnes) {
    velnor::testing::TempStore store;
    const char* dues[] = {"2025-01-20", "2025-03-01", "2025-03-12", "2025-03-17", "2025-06-30", "2025-09-02", "Soon"};
    for (int n = 0; n < 7; ++n) {
        auto r = velnor::testing::sample_record(n + 1);
        r.due_date = dues[n];
        velnor::testing::insert(r);
    }
    const char* days[] = {"2025-03-10", "2025-01-01", "2025-03-16", "2025-08-31", "2026-01-01"};
    for (const char* day : days) EXPECT_EQ(asked(true, day), fresh(true, day)) << day;

    velnor::testing::exec_sql("UPDATE fit_tests SET due_date = '2025-03-11' WHERE due_date = 'Soon'");
    commands::make_analytics_ready();
    const std::string none = fresh(false);
    std::vector<std::string> overviews;
    for (const char* day : days) overviews.push_back(fresh(true, day));
    auto statistics = conn::with_connection([](database::Connection& c) { return q::get_statistics(c); });
    ASSERT_TRUE(statistics);

    // Made ahead, they are answered with every reader of the store held: an answer made now would wait for one.
    std::vector<database::connection::Snapshot> held;
    while (held.size() < conn::reader_pool_size()) {
        auto view = conn::take_snapshot();
        ASSERT_TRUE(view.has_value()) << view.error().to_string();
        ASSERT_TRUE(view->detached());
        held.push_back(std::move(*view));
    }
    EXPECT_EQ(h::get_statistics().json(), database::models::to_json(*statistics));
    EXPECT_EQ(asked(false), none);
    for (std::size_t i = 0; i < std::size(days); ++i) EXPECT_EQ(asked(true, days[i]), overviews[i]) << days[i];
}

// Another connection to the file changes the records: the next answers are the new ones, though this process has
// committed nothing since.
TEST(AnalyticsKept, AnswersSeeTheCommitsOfAnotherConnection) {
    velnor::testing::TempStore store;
    for (int n = 1; n <= 3; ++n) {
        auto r = velnor::testing::sample_record(n);
        r.due_date = "2025-03-1" + std::to_string(n);
        velnor::testing::insert(r);
    }
    auto other = database::Connection::open(store.file());
    ASSERT_TRUE(other.has_value());
    const char* changes[] = {
        "DELETE FROM fit_tests WHERE id = (SELECT MIN(id) FROM fit_tests)",
        "UPDATE fit_tests SET overall_pass = 'FAIL', due_date = '2025-04-01', company = 'Elsewhere Ltd'",
    };
    for (const char* sql : changes) {
        SCOPED_TRACE(sql);
        (void)h::get_statistics();
        (void)asked(false);
        (void)asked(true);
        ASSERT_TRUE(other->execute(sql).has_value());
        auto statistics = conn::with_connection([](database::Connection& c) { return q::get_statistics(c); });
        ASSERT_TRUE(statistics);
        EXPECT_EQ(h::get_statistics().json(), database::models::to_json(*statistics));
        EXPECT_EQ(asked(false), fresh(false));
        EXPECT_EQ(asked(true), fresh(true));
    }
}
