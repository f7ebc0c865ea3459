// Dashboard statistics, analytics and the record, settings and statistics commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/settings.hpp"
#include "database/stats_queries.hpp"
#include "platform/credential_store.hpp"
#include "support/dispatch_calls.hpp"
#include "support/store_fixtures.hpp"

using velnor::database::Connection;
using velnor::database::Statement;
using velnor::database::models::FitTestRecord;
using velnor::testing::exec_sql;
using velnor::testing::sample_record;
using velnor::testing::TempStore;
namespace q = velnor::database::queries;
namespace conn = velnor::database::connection;
namespace h = velnor::commands::handlers;
namespace models = velnor::database::models;

namespace {

// A record with unique identity and nothing else but what the test sets.
FitTestRecord rec(int n) {
    // Each field set here comes from n, so records made with different n never share an id number,
    // last name or test time; the test date is fixed, and tests that need another set it after the
    // call.
    FitTestRecord r;
    r.id_number = "ID" + std::to_string(n);
    r.last_name = "Person" + std::to_string(n);
    r.test_date = "2024-01-01";
    r.test_time = std::to_string(n);
    return r;
}

// On failure the error text is recorded as a non-fatal expectation and -1 is returned, so the test
// goes on and a later check shows what went wrong.
std::int64_t insert(const FitTestRecord& r) {
    auto id = conn::with_connection([&](Connection& c) { return q::insert_record(c, r); });
    EXPECT_TRUE(id.has_value()) << id.error().to_string();
    return id.has_value() ? *id : -1;
}

// A date relative to today, computed by SQLite so no test depends on the calendar.
std::string sql_date(const std::string& modifier) {
    // SQLite's date('now', ?1) applies a modifier such as "-30 days" or "+7 days" to the current
    // UTC day and gives "YYYY-MM-DD"; on any error the helper answers an empty string.
    auto r = conn::with_connection([&](Connection& c) -> velnor::Result<std::string> {
        auto st = c.prepare("SELECT date('now', ?1)");
        if (!st) return std::unexpected(std::move(st).error());
        VELNOR_TRY(st->bind_text(1, modifier));
        auto row = st->step();
        if (!row) return std::unexpected(std::move(row).error());
        return std::string(st->column_text(0));
    });
    return r.has_value() ? *r : "";
}

// Reads the dashboard statistics on the shared connection; a failed read counts as a test failure
// and gives default-built figures, so the following checks still run.
models::Statistics stats() {
    auto s = conn::with_connection([](Connection& c) { return q::get_statistics(c); });
    EXPECT_TRUE(s.has_value());
    return s.has_value() ? *s : models::Statistics{};
}

// As stats(), for the analytics of one window: std::nullopt means no day limit, while a number is
// passed straight through as the window in days.
models::AnalyticsData analytics(std::optional<std::int32_t> days) {
    auto a = conn::with_connection([&](Connection& c) { return q::get_analytics(c, days); });
    EXPECT_TRUE(a.has_value()) << a.error().to_string();
    return a.has_value() ? *a : models::AnalyticsData{};
}

}  // namespace

// rounded_rate(part, whole) is part out of whole as a percentage with one decimal: 2 of 3 is
// 66.666… and reads 66.7, and a zero whole answers 0.0 instead of dividing.
TEST(Rounding, OneDecimalHalvesAwayFromZero) {
    EXPECT_DOUBLE_EQ(models::rounded_rate(2, 3), 66.7);
    EXPECT_DOUBLE_EQ(models::rounded_rate(1, 3), 33.3);
    EXPECT_DOUBLE_EQ(models::rounded_rate(1, 8), 12.5);
    EXPECT_DOUBLE_EQ(models::rounded_rate(1, 16), 6.3);  // 6.25 rounds away from zero
    EXPECT_DOUBLE_EQ(models::rounded_rate(5, 0), 0.0);
}

// A store whose only row is soft-deleted must answer like an empty one, and the JSON must keep its
// keys in this exact order, with a null date range and a 0.0 rate.
TEST(Statistics, EmptyStoreAnswersZerosInKeyOrder) {
    TempStore store;
    auto live_deleted = rec(1);
    insert(live_deleted);
    // No WHERE clause, so this soft-deletes every row, which here is the single row just inserted.
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now')");
    EXPECT_EQ(models::to_json(stats()),
              "{\"total_records\":0,\"pass_rate\":0.0,\"passed_tests\":0,\"failed_tests\":0,\"unique_companies\":0,"
              "\"unique_respirators\":0,\"date_range\":null,\"top_companies\":[],\"top_respirators\":[]}");
}

// Each case lists overall_pass texts and the expected pass count and rate: "Y", "y", "pass" and
// "YES" pass, while blanks, "Incomplete", "no" and a leading space do not. For example, Y, pass
// and N give 2 passed and 1 failed, so 2 of 3 reads 66.7.
TEST(Statistics, PassTextsAndRates) {
    struct Case {
        std::vector<std::string> flags;
        std::int64_t passed;
        double rate;
    };
    const Case cases[] = {
        {{"Y", "pass", "N"}, 2, 66.7},
        {{"Y", "", "Incomplete"}, 1, 33.3},
        {{"YES", "FAIL", "no", "y"}, 2, 50.0},
        {{"Y", "N", "N", "N", "N", "N", "N", "N"}, 1, 12.5},
        {{" Y"}, 0, 0.0},  // no trimming
    };
    // A new TempStore for every case, so rows from one case never reach the next case's counts.
    for (const auto& c : cases) {
        TempStore store;
        int n = 0;
        for (const auto& f : c.flags) {
            auto r = rec(n++);
            r.overall_pass = f;
            insert(r);
        }
        auto s = stats();
        EXPECT_EQ(s.passed_tests, c.passed);
        // The failed count is every row that is not a pass, blanks and unknown texts included, so
        // the two counts always add up to the number of rows.
        EXPECT_EQ(s.failed_tests, static_cast<std::int64_t>(c.flags.size()) - c.passed);
        EXPECT_DOUBLE_EQ(s.pass_rate, c.rate);
    }
}

// Six companies with 1 to 6 rows each, 21 rows in all. Only the first row of each company has a
// date; the others have a blank date, which must stay out of the date range.
TEST(Statistics, DistinctCountsDateRangeAndTopFive) {
    TempStore store;
    int n = 0;
    const std::pair<const char*, int> companies[] = {{"F", 1}, {"A", 6}, {"C", 4}, {"B", 5}, {"E", 2}, {"D", 3}};
    for (auto [name, count] : companies)
        for (int i = 0; i < count; ++i) {
            auto r = rec(n++);
            r.company = name;
            r.test_date = i == 0 ? "2024-05-01" : "";
            insert(r);
        }
    auto lower = rec(n++);
    // Grouping compares bytes, so "a" is a seventh company beside "A".
    lower.company = "a";  // a company of its own: binary comparison
    lower.test_date = "3/15/2023";
    insert(lower);
    auto deleted = rec(n++);
    deleted.company = "Gone";
    deleted.test_date = "1999-01-01";
    insert(deleted);
    // "Gone" holds the textually smallest date, 1999-01-01. It must vanish from the count, the
    // companies and the range once it is soft-deleted.
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now') WHERE company = 'Gone'");

    auto s = stats();
    // 21 rows from the table plus "a"; the deleted "Gone" row is not counted.
    EXPECT_EQ(s.total_records, 22);
    EXPECT_EQ(s.unique_companies, 7);
    EXPECT_EQ(s.unique_respirators, 0);
    // text order, not calendar order
    EXPECT_EQ(s.date_range, std::optional<std::string>("2024-05-01 - 3/15/2023"));
    // Ordered by count, highest first, and cut to five, so F with 1 row is left out.
    const std::vector<models::NameCount> top = {{"A", 6}, {"B", 5}, {"C", 4}, {"D", 3}, {"E", 2}};
    EXPECT_EQ(s.top_companies, top);
}

// The exercise list always has seven entries in protocol order, with zero totals even when no live
// row exists. The soft-deleted row's due date must not appear in either due-date list.
TEST(Analytics, EmptyStoreKeepsSevenExercises) {
    TempStore store;
    auto r = rec(1);
    r.due_date = "2025-03-07";
    insert(r);
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now')");
    EXPECT_EQ(models::to_json(analytics(std::nullopt)),
              "{\"tests_by_month\":[],\"pass_rate_by_month\":[],\"top_companies\":[],\"top_respirators\":[],"
              "\"exercise_stats\":["
              "{\"exercise\":\"Normal Breathing 1\",\"total\":0,\"passed\":0,\"rate\":0.0},"
              "{\"exercise\":\"Deep Breathing\",\"total\":0,\"passed\":0,\"rate\":0.0},"
              "{\"exercise\":\"Head Side to Side\",\"total\":0,\"passed\":0,\"rate\":0.0},"
              "{\"exercise\":\"Head Up and Down\",\"total\":0,\"passed\":0,\"rate\":0.0},"
              "{\"exercise\":\"Talk Out Loud\",\"total\":0,\"passed\":0,\"rate\":0.0},"
              "{\"exercise\":\"Bending Over\",\"total\":0,\"passed\":0,\"rate\":0.0},"
              "{\"exercise\":\"Normal Breathing 2\",\"total\":0,\"passed\":0,\"rate\":0.0}],"
              "\"operator_stats\":[],\"due_dates\":[],\"due_date_records\":[],"
              "\"fit_factor_distribution\":[],\"failure_breakdown\":[],\"respirator_performance\":[]}");
}

// "3/7/2024" and "2024-03-07" both land in 2024-03, giving it 2 tests. "7/3/24" has a two-digit
// year and is not read as a date; its month key is a piece of the raw text, which sorts after the
// ISO months. "March 7, 2024" yields no month at all, which leaves three months.
TEST(Analytics, MonthsFromBothDateForms) {
    TempStore store;
    const std::pair<const char*, const char*> rows[] = {
        {"3/7/2024", "PASS"}, {"2024-03-07", ""}, {"7/3/24", "Y"}, {"March 7, 2024", "Y"}, {"2024-04-30", "y"}};
    int n = 0;
    for (auto [date, pass] : rows) {
        auto r = rec(n++);
        r.test_date = date;
        r.overall_pass = pass;
        insert(r);
    }
    auto a = analytics(std::nullopt);
    ASSERT_EQ(a.tests_by_month.size(), 3u);
    EXPECT_EQ(a.tests_by_month[0].month, "2024-03");
    EXPECT_EQ(a.tests_by_month[0].count, 2);
    EXPECT_EQ(a.tests_by_month[1].month, "2024-04");
    EXPECT_EQ(a.tests_by_month[2].month, "3/24-07");
    // March holds "PASS" and "", so 1 passed and 1 failed give a rate of 50.0.
    const auto& march = a.pass_rate_by_month[0];
    EXPECT_DOUBLE_EQ(march.rate, 50.0);
    EXPECT_EQ(march.passed, 1);
    EXPECT_EQ(march.failed, 1);
}

// Dates come from sql_date, so the window edges move with the clock. A 30-day window keeps today
// minus 30 days but not minus 31, future dates pass every window, and a window of 0 keeps only
// today and later.
TEST(Analytics, DayWindows) {
    TempStore store;
    const std::pair<std::string, std::string> rows[] = {
        {"-31 days", "Old"}, {"+0 days", "Today"}, {"-30 days", "Edge"}, {"+7 days", "Future"}};
    int n = 0;
    for (const auto& [modifier, company] : rows) {
        auto r = rec(n++);
        r.test_date = sql_date(modifier);
        r.company = company;
        r.overall_fit_factor = "150";
        insert(r);
    }
    // month-first text of a recent date counts too
    auto mdy = rec(n++);
    // Rewrites yesterday's ISO date as month-first text without leading zeros, e.g. "2024-03-05"
    // becomes "3/5/2024"; std::stoi drops the zero.
    std::string iso = sql_date("-1 days");
    mdy.test_date = std::to_string(std::stoi(iso.substr(5, 2))) + "/" + std::to_string(std::stoi(iso.substr(8, 2))) +
                    "/" + iso.substr(0, 4);
    mdy.company = "Slashed";
    insert(mdy);
    auto text_date = rec(n++);
    text_date.test_date = "March 7, 2024";
    text_date.company = "Text";
    insert(text_date);

    // The company names in the top list are used as the set of rows the window kept; with six
    // companies, they all fit within the top ten.
    auto names = [](const models::AnalyticsData& a) {
        std::set<std::string> s;
        for (const auto& [name, count] : a.top_companies) s.insert(name);
        return s;
    };
    EXPECT_EQ(names(analytics(std::nullopt)),
              (std::set<std::string>{"Old", "Today", "Edge", "Future", "Slashed", "Text"}));
    EXPECT_EQ(names(analytics(30)), (std::set<std::string>{"Today", "Edge", "Future", "Slashed"}));
    EXPECT_EQ(names(analytics(0)), (std::set<std::string>{"Today", "Future"}));

    // A negative window keeps no row. The lists come back empty, but the exercise list still has
    // its seven zeroed entries.
    auto none = analytics(-1);
    EXPECT_TRUE(none.tests_by_month.empty());
    EXPECT_TRUE(none.top_companies.empty());
    EXPECT_TRUE(none.fit_factor_distribution.empty());
    EXPECT_TRUE(none.failure_breakdown.empty());
    ASSERT_EQ(none.exercise_stats.size(), 7u);
    EXPECT_EQ(none.exercise_stats[0].total, 0);
}

// add() sets the overall, Deep Breathing and Bending Over flags plus respirator and operator, and
// leaves the other exercises blank. Deep Breathing fails twice ("N", "no") and Bending Over once,
// so the breakdown shares are 2 of 3 = 66.7 and 1 of 3 = 33.3.
TEST(Analytics, ExercisesFailuresOperatorsAndRespirators) {
    TempStore store;
    int n = 0;
    auto add = [&](const char* overall, const char* deep, const char* bending, const char* resp, const char* op) {
        auto r = rec(n++);
        r.overall_pass = overall;
        r.deep_breathing_pass = deep;
        r.bending_over_pass = bending;
        r.respirator = resp;
        r.fit_test_operator = op;
        insert(r);
    };
    add("N", "N", "Y", "R5", "op1");
    add("FAIL", "no", "Y", "R5", "op1");
    add("N", "Y", "N", "R5", "op2");
    add("Y", "Y", "", "R5", "op2");
    add("Y", "Y", "", "R5", "op2");  // R5: 5 tests, 2 passed
    for (int i = 0; i < 4; ++i) add("Y", "", "", "R4", "op3");

    auto a = analytics(std::nullopt);
    ASSERT_EQ(a.failure_breakdown.size(), 7u);
    EXPECT_EQ(a.failure_breakdown[0].exercise, "Deep Breathing");
    EXPECT_EQ(a.failure_breakdown[0].failure_count, 2);
    EXPECT_DOUBLE_EQ(a.failure_breakdown[0].percentage, 66.7);
    EXPECT_EQ(a.failure_breakdown[1].exercise, "Bending Over");
    EXPECT_DOUBLE_EQ(a.failure_breakdown[1].percentage, 33.3);
    EXPECT_EQ(a.failure_breakdown[2].exercise, "Normal Breathing 1");  // zeros keep protocol order
    EXPECT_EQ(a.failure_breakdown[6].exercise, "Normal Breathing 2");

    // Deep Breathing is the second exercise in protocol order. The four R4 rows leave it blank, so
    // only the five R5 rows count, and three "Y" among them give 60.0.
    EXPECT_EQ(a.exercise_stats[1].total, 5);  // empty flags are not counted
    EXPECT_EQ(a.exercise_stats[1].passed, 3);
    EXPECT_DOUBLE_EQ(a.exercise_stats[1].rate, 60.0);
    // Bending Over, sixth in order: two "Y" and one "N"; the blanks are skipped.
    EXPECT_EQ(a.exercise_stats[5].total, 3);

    ASSERT_EQ(a.respirator_performance.size(), 1u);  // R4 has only 4 tests
    EXPECT_EQ(a.respirator_performance[0].respirator, "R5");
    // R5's overall flags are N, FAIL, N, Y, Y, so 2 of 5 read 40.0.
    EXPECT_DOUBLE_EQ(a.respirator_performance[0].pass_rate, 40.0);
    ASSERT_EQ(a.operator_stats.size(), 3u);
    // op3 has 4 tests, op2 has 3 and op1 has 2, so the list is ordered by count with op3 first.
    EXPECT_EQ(a.operator_stats[0].operator_, "op3");
    EXPECT_EQ(a.operator_stats[0].test_count, 4);
}

// Each factor text falls into at most one range: "200+" reads as 200, "85.9" as 85.9, and "1,25"
// as 1, which puts it in 0-99. The six buckets hold 13 of the 14 rows.
TEST(Analytics, FitFactorBucketsAndDueDates) {
    TempStore store;
    // Group separators read as the number they write: "1,250" is 1250, "12,000" 12000; "1,25" is 1.
    const char* factors[] = {"200+", "85.9", ">200", "1,250", "", "99", "100", "199", "499", "500", "1999", "2000",
                             "12,000", "1,25"};
    int n = 0;
    for (const char* f : factors) {
        auto r = rec(n++);
        r.overall_fit_factor = f;
        insert(r);
    }
    auto a = analytics(std::nullopt);
    std::vector<std::pair<std::string, std::int64_t>> buckets;
    for (const auto& b : a.fit_factor_distribution) buckets.emplace_back(b.range, b.count);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"0-99", 4}, {"100-199", 2}, {"200-499", 2}, {"500-999", 1}, {"1000-1999", 2}, {"2000+", 2}};
    EXPECT_EQ(buckets, expected);

    // A second, fresh store for the due-date part; the reads below see only the four rows inserted
    // next.
    TempStore second;
    const char* dues[] = {"3/7/2025", "2025-03-07", "12/31/25", "Soon"};
    n = 0;
    for (const char* d : dues) {
        auto r = rec(n++);
        r.due_date = d;
        insert(r);
    }
    // Soft-deleting the ISO "2025-03-07" row leaves "3/7/2025" as the only row for that day. It is
    // listed under its ISO form with count 1, which shows month-first due dates are rewritten.
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now') WHERE due_date = '2025-03-07'");
    exec_sql("UPDATE fit_tests SET first_name = NULL WHERE due_date = 'Soon'");
    // The dates come in text order: the two-digit-year text keeps its odd key, and "Soon" is
    // listed as written. Record 1 is the "3/7/2025" row, the first inserted into this store, and a
    // NULL first name reads as "".
    auto d = analytics(-1);  // the window never limits the due dates; deleted people are not listed
    ASSERT_EQ(d.due_dates.size(), 3u);
    EXPECT_EQ(d.due_dates[0].date, "1/25-12-31");
    EXPECT_EQ(d.due_dates[1].date, "2025-03-07");
    EXPECT_EQ(d.due_dates[1].count, 1);
    EXPECT_EQ(d.due_dates[2].date, "Soon");
    ASSERT_EQ(d.due_date_records.size(), 3u);
    EXPECT_EQ(d.due_date_records[1].id, 1);
    EXPECT_EQ(d.due_date_records[2].first_name, "");
}

// A deletion of more ids than one chunk takes reports each chunk's end; a small one reports nothing.
TEST(RecordCommands, ALargeDeletionReportsItsProgress) {
    // Stands in for the app and keeps each emitted event as "name payload" in order, so the whole
    // progress sequence can be compared in one check.
    struct Recorder : velnor::framework::AppHandle {
        std::vector<std::string> events;
        void emit(std::string_view name, std::string payload) override {
            events.push_back(std::string(name) + " " + payload);
        }
    } app;
    TempStore store;
    auto a = insert(rec(1)), c = insert(rec(2));
    // a gets a server sync id. As the next test shows, deleting such a row keeps it as a
    // soft-deleted row, so listing it twice must not fail.
    exec_sql("UPDATE fit_tests SET sync_id = 'srv-1', is_synced = 1 WHERE id = " + std::to_string(a));
    // a, soft-deleted twice, and two chunks and four more of local rows.
    std::vector<std::int64_t> ids{a, a};
    ASSERT_TRUE(conn::with_connection([&](Connection& x) -> velnor::Result<void> {
        auto tx = velnor::database::Transaction::begin(x);
        if (!tx) return std::unexpected(tx.error());
        // Two full chunks and four more rows, all inserted in one transaction that commits at the
        // end; any failed insert returns early and leaves it uncommitted.
        for (int n = 0; n < static_cast<int>(2 * q::DELETE_CHUNK) + 4; ++n) {
            auto id = q::insert_record(x, rec(100 + n));
            if (!id) return std::unexpected(id.error());
            ids.push_back(*id);
        }
        return tx->commit();
    }));
    // The answer counts every id passed, the repeated a included: 2 + 2×DELETE_CHUNK + 4.
    ASSERT_EQ(h::delete_records(app, ids).json(), std::to_string(ids.size()));
    // Progress counts distinct ids, one fewer than the list because a appears twice. It is
    // reported at the end of each full chunk and once more for the four left over.
    const std::string distinct = std::to_string(ids.size() - 1);
    const auto step = [&](std::size_t n) {
        return "delete-records-progress {\"processed\":" + std::to_string(n) + ",\"total\":" + distinct + "}";
    };
    EXPECT_EQ(app.events, (std::vector<std::string>{step(q::DELETE_CHUNK), step(2 * q::DELETE_CHUNK), step(ids.size() - 1)}));
    EXPECT_EQ(h::get_record_count().json(), "1");  // c alone is live

    app.events.clear();
    // One id is far below a chunk, so no progress event may be emitted.
    ASSERT_TRUE(h::delete_records(app, {c}).ok());
    EXPECT_TRUE(app.events.empty());
}

TEST(RecordCommands, PassThroughAnswersAndErrors) {
    TempStore store;
    auto a = insert(rec(1)), b = insert(rec(2)), c = insert(rec(3));
    exec_sql("UPDATE fit_tests SET sync_id = 'srv-1', is_synced = 1 WHERE id = " + std::to_string(a));

    velnor::testing::NullApp app;
    // Ids are handled in order: a is soft-deleted before 999 fails the whole call, and c is never
    // reached.
    auto missing = h::delete_records(app, {a, 999, c});
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "Record not found: Record 999 not found");
    EXPECT_EQ(h::get_record_count().json(), "2");                     // a soft-deleted, c untouched
    EXPECT_NE(h::get_record(a).json().find("\"deleted_at\":\""), std::string::npos);  // still readable
    EXPECT_EQ(h::delete_records(app, {}).json(), "0");
    EXPECT_EQ(h::delete_records(app, {a, a}).json(), "2");  // a soft-deleted row can be soft-deleted again
    // b was never synced, so deleting it answers null and the row can no longer be read.
    EXPECT_EQ(h::delete_record(b).json(), "null");
    EXPECT_EQ(h::get_record(b).error_text(), "Record not found: Record " + std::to_string(b) + " not found");
    EXPECT_EQ(h::clear_database().json(), "1");  // c; the soft-deleted a is removed uncounted
    EXPECT_GT(insert(rec(4)), c);  // AUTOINCREMENT never reuses an id

    // Page 1 of 50 with no filter; only the rec(4) row is live. The JSON must begin with the
    // records and end with total, page, page_size and total_pages in that order.
    auto page = h::get_records(1, 50, std::nullopt);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.json().substr(0, 11), "{\"records\":");
    EXPECT_NE(page.json().find(",\"total\":1,\"page\":1,\"page_size\":50,\"total_pages\":1}"), std::string::npos);
}

// 10001 rows. ID0 is then given the oldest created_at, so if the answer keeps the 10000 newest by
// creation, ID0 is the row that is missing.
TEST(RecordCommands, AllRecordsStopsAtTenThousand) {
    TempStore store;
    auto r = conn::with_connection([](Connection& c) -> velnor::Result<void> {
        auto tx = velnor::database::Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx).error());
        for (int i = 0; i < 10001; ++i) {
            auto id = q::insert_record(c, rec(i));
            if (!id) return std::unexpected(std::move(id).error());
        }
        return tx->commit();
    });
    ASSERT_TRUE(r.has_value());
    exec_sql("UPDATE fit_tests SET created_at = '2000-01-01 00:00:00' WHERE id_number = 'ID0'");
    auto all = h::get_all_records();
    ASSERT_TRUE(all.ok());
    const std::string& text = all.json();
    std::size_t count = 0;
    // Counts "\"id\":" keys to count records; "\"id_number\":" does not match because the quote
    // follows "id_number", not "id".
    for (std::size_t p = text.find("\"id\":"); p != std::string::npos; p = text.find("\"id\":", p + 1)) ++count;
    EXPECT_EQ(count, 10000u);
    EXPECT_EQ(text.find("\"id_number\":\"ID0\""), std::string::npos);  // the oldest is left out
}

// save_setting upserts, so the second save replaces "light". get_setting answers JSON with the
// quotes escaped, and null for a missing key.
TEST(SettingsCommands, UpsertLoadResetAndTokens) {
    TempStore store;
    EXPECT_EQ(h::get_setting("theme").json(), "null");
    EXPECT_EQ(h::save_setting("theme", "light").json(), "null");
    EXPECT_EQ(h::save_setting("theme", "dark \"x\"").json(), "null");
    EXPECT_EQ(h::get_setting("theme").json(), "\"dark \\\"x\\\"\"");
    // A token key written straight into the settings table is hidden from both get_setting and
    // load_settings.
    exec_sql("INSERT INTO settings (key, value) VALUES ('auth_access_token', 'legacy-secret')");
    EXPECT_EQ(h::get_setting("auth_access_token").json(), "null");
    EXPECT_EQ(h::load_settings().json(), "{\"theme\":\"dark \\\"x\\\"\"}");

    // reset_settings must empty the settings table and also remove the refresh token from the
    // credential store. The later read succeeds but holds no value.
    auto& creds = velnor::platform::credential_store();
    ASSERT_TRUE(creds.write("auth_refresh_token", "r").has_value());
    EXPECT_EQ(h::reset_settings().json(), "null");
    EXPECT_EQ(h::load_settings().json(), "{}");
    auto left = creds.read("auth_refresh_token");
    ASSERT_TRUE(left.has_value());
    EXPECT_FALSE(left->has_value());
}

TEST(Commands, StoreNotOpenAnswersTheGuardText) {
    // With no store open, every one of these commands answers the same error text.
    conn::reset_for_testing();
    const std::string expected = "Database error: Query is not read-only";
    EXPECT_EQ(h::get_statistics().error_text(), expected);
    EXPECT_EQ(h::get_analytics(std::nullopt, std::nullopt, std::nullopt).error_text(), expected);
    EXPECT_EQ(h::get_all_records().error_text(), expected);
    EXPECT_EQ(h::load_settings().error_text(), expected);
    EXPECT_EQ(h::clear_database().error_text(), expected);
}

namespace {

// One row of the due-date test: name is a letter the checks use instead of row ids, created_at is
// written after the insert, and deleted soft-deletes the row and gives it a sync id.
struct DueTest {
    const char* name;
    const char* id_number;
    const char* last;
    const char* first;
    const char* respirator;
    const char* test_date;
    const char* created_at;
    const char* due_date;
    bool deleted;
};

}  // namespace

// A person is matched by id number, or by name when a row has no id number; names and respirators
// match ignoring case and outer spaces. For each person and respirator only the current test
// counts: the latest readable test date wins, then the later created_at, then the higher id. A
// soft-deleted test is skipped, so S stays current after T, and V, later with no due date, hides U
// while listing nothing itself.
TEST(DueDates, OnlyThePersonsCurrentTestOfEachRespiratorCounts) {
    TempStore store;
    const DueTest tests[] = {
        {"A", "ID1", "Ray", "Al", "3M 8210", "2023-01-10", "2024-01-01 00:00:00", "2024-01-10", false},
        {"B", "ID1", "Ray", "Al", "3M 8210", "2024-01-09", "2024-01-01 00:00:00", "2025-01-09", false},  // retested
        {"C", "ID2", "Lin", "Bo", "3M 8210", "2023-02-01", "2024-01-01 00:00:00", "2024-02-01", false},
        {"D", "ID2", "Lin", "Bo", "MSA 200", "2024-02-01", "2024-01-01 00:00:00", "2025-02-01", false},  // another mask
        {"E", "ID3", "Kim", "Cy", " 3m 8210 ", "2023-03-01", "2024-01-01 00:00:00", "2024-03-01", false},
        {"F", "ID3", "Kim", "Cy", "3M 8210", "2024-03-01", "2024-01-01 00:00:00", "2025-03-01", false},  // same mask
        {"G", "", "Doe", "Jane", "N95", "2023-04-01", "2024-01-01 00:00:00", "2024-04-01", false},
        {"H", "", " DOE ", "jane", "n95", "2024-04-01", "2024-01-01 00:00:00", "2025-04-01", false},  // same name
        {"I", "ID4", "Roe", "Ann", "N95", "2024-05-01", "2024-01-01 00:00:00", "2025-05-01", false},
        {"J", "ID5", "Roe", "Ann", "N95", "2023-05-01", "2024-01-01 00:00:00", "2024-05-01", false},  // other ID
        {"K", "ID6", "Poe", "Al", "N95", "2023-06-01", "2024-01-01 00:00:00", "2024-06-01", false},
        {"L", "", "Poe", "Al", "N95", "2024-06-01", "2024-01-01 00:00:00", "2025-06-01", false},  // no ID: the name
        {"M", "ID7", "Fox", "Di", "N95", "someday", "2024-01-01 00:00:00", "2024-07-01", false},
        {"N", "ID7", "Fox", "Di", "N95", "2020-01-01", "2024-01-01 00:00:00", "2021-01-01", false},  // a date beats none
        {"O", "ID8", "Orr", "Ed", "N95", "2024-05-01", "2024-06-01 10:00:00", "2025-05-02", false},
        {"P", "ID8", "Orr", "Ed", "N95", "5/1/2024", "2024-06-01 09:00:00", "2025-05-03", false},  // created earlier
        {"Q", "ID9", "Ute", "Fa", "N95", "2024-05-01", "2024-06-01 10:00:00", "2025-05-04", false},
        {"R", "ID9", "Ute", "Fa", "N95", "2024-05-01", "2024-06-01 10:00:00", "2025-05-05", false},  // the higher id
        {"S", "ID10", "Vance", "Gi", "N95", "2023-08-01", "2024-01-01 00:00:00", "2024-08-01", false},
        {"T", "ID10", "Vance", "Gi", "N95", "2024-08-01", "2024-01-01 00:00:00", "2025-08-01", true},  // deleted
        {"U", "ID11", "Web", "Hu", "N95", "2023-09-01", "2024-01-01 00:00:00", "2024-09-01", false},
        {"V", "ID11", "Web", "Hu", "N95", "2024-09-01", "2024-01-01 00:00:00", "", false},  // later, no due date
    };
    // Maps each inserted row id to its letter, so the listed records can be checked by letter
    // whatever ids the store assigns.
    std::map<std::int64_t, std::string> names;
    int n = 0;
    for (const auto& t : tests) {
        FitTestRecord r = rec(n++);
        r.id_number = t.id_number;
        r.last_name = t.last;
        r.first_name = t.first;
        r.respirator = t.respirator;
        r.test_date = t.test_date;
        r.due_date = t.due_date;
        const auto id = insert(r);
        names[id] = t.name;
        exec_sql(std::string("UPDATE fit_tests SET created_at = '") + t.created_at + "'" +
                 (t.deleted ? ", deleted_at = '2024-12-01', sync_id = 'x" + std::to_string(id) + "'" : "") +
                 " WHERE id = " + std::to_string(id));
    }
    const auto a = analytics(std::nullopt);
    std::vector<std::string> listed;
    for (const auto& d : a.due_date_records) listed.push_back(names[d.id]);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"B", "C", "D", "F", "H", "I", "J", "L", "N", "O", "R", "S"}));
    std::int64_t counted = 0;
    for (const auto& d : a.due_dates) counted += d.count;
    EXPECT_EQ(counted, 12);
}

// With today at 2025-03-10 the due dates split as follows: 55 overdue (January 1–31 and February
// 1–24), three due within a week (3-10, 3-11 and 3/17), two later (3-18 and 09-01), and "Soon",
// which is no day.
TEST(AnalyticsCommand, TheDueDateViews) {
    TempStore store;
    // 61 current tests due around 2025-03-10: 55 overdue, 3 due within a week, 2 later, 1 not a day.
    std::vector<std::string> dues;
    for (int d = 0; d < 55; ++d) dues.push_back(d < 31 ? "2025-01-" + std::string(d + 1 < 10 ? "0" : "") + std::to_string(d + 1)
                                                   : "2025-02-" + std::string(d - 30 < 10 ? "0" : "") + std::to_string(d - 30));
    for (const char* d : {"2025-03-10", "3/17/2025", "2025-03-11", "2025-03-18", "2025-09-01", "Soon"}) dues.emplace_back(d);
    int n = 0;
    for (const auto& d : dues) {
        FitTestRecord r = rec(n++);
        r.due_date = d;
        insert(r);
    }
    const auto full = h::get_analytics(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(full.ok());
    // No view and "all" must give the same answer, and neither carries a due-date summary.
    EXPECT_EQ(h::get_analytics(std::nullopt, std::string("all"), std::nullopt).json(), full.json());
    EXPECT_EQ(full.json().find("due_date_summary"), std::string::npos);

    // Without the lists the answer is the full one with two empty lists.
    auto none = h::get_analytics(std::nullopt, std::string("none"), std::nullopt);
    ASSERT_TRUE(none.ok());
    std::string expected = full.json();
    // Cuts from the due_dates key up to fit_factor_distribution, which relies on the two due-date
    // lists being adjacent and coming just before it.
    const auto from = expected.find("\"due_dates\":"), to = expected.find(",\"fit_factor_distribution\"");
    expected.replace(from, to - from, "\"due_dates\":[],\"due_date_records\":[]");
    EXPECT_EQ(none.json(), expected);

    auto overview = h::get_analytics(std::nullopt, std::string("overview"), std::string("2025-03-10"));
    ASSERT_TRUE(overview.ok()) << overview.error_text();
    const std::string& o = overview.json();
    EXPECT_NE(o.find("\"due_dates\":[{\"date\":\"2025-03-10\",\"count\":1},{\"date\":\"2025-03-11\",\"count\":1},"
                     "{\"date\":\"2025-03-17\",\"count\":1},{\"date\":\"2025-03-18\",\"count\":1}],"),
              std::string::npos)
        << o;
    // Records in the overview are capped at 50, most overdue first, so 2025-01-01 is among them.
    // The 55th overdue date and every date from today on are left out; the '{' count works because
    // each record is one flat object.
    EXPECT_NE(o.find(",\"due_date_summary\":{\"total\":61,\"overdue\":55,\"due_soon\":3,\"upcoming\":2,\"undated\":1}}"),
              std::string::npos);
    // The first 50 rows, most overdue first.
    const auto rows = o.substr(o.find("\"due_date_records\":"), o.find(",\"fit_factor_distribution\"") - o.find("\"due_date_records\":"));
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '{'), 50);
    EXPECT_NE(rows.find("\"due_date\":\"2025-01-01\"}"), std::string::npos);
    EXPECT_EQ(rows.find("\"due_date\":\"2025-02-24\"}"), std::string::npos);  // the 55th overdue one is not among them
    EXPECT_EQ(rows.find("2025-03-10"), std::string::npos);

    // A list of less than 50 rows ends with the due dates that read as no day.
    exec_sql("DELETE FROM fit_tests WHERE due_date LIKE '2025-0%' AND due_date < '2025-03-01'");
    auto few = h::get_analytics(std::nullopt, std::string("overview"), std::string("2025-03-10"));
    ASSERT_TRUE(few.ok());
    EXPECT_NE(few.json().find("\"due_date\":\"2025-09-01\"},{\"id\""), std::string::npos);
    EXPECT_NE(few.json().find("\"due_date\":\"Soon\"}],"), std::string::npos);
    // In December the heatmap runs into the next year.
    auto december = h::get_analytics(std::nullopt, std::string("overview"), std::string("2024-12-31"));
    ASSERT_TRUE(december.ok());
    EXPECT_NE(december.json().find("\"due_dates\":[{\"date\":\"2025-03-10\",\"count\":1},{\"date\":\"2025-03-11\",\"count\":1},"
                                   "{\"date\":\"2025-03-17\",\"count\":1},{\"date\":\"2025-03-18\",\"count\":1}],"),
              std::string::npos);

    // Each pair is refused: an unknown view, a day that does not exist, and a date not in ISO
    // form.
    const std::pair<std::optional<std::string>, std::optional<std::string>> refused[] = {
        {"some", std::nullopt}, {"overview", "2025-02-30"}, {"overview", "10.3.2025"}};
    for (const auto& [view, today] : refused) EXPECT_FALSE(h::get_analytics(std::nullopt, view, today).ok()) << *view;
    EXPECT_EQ(h::get_analytics(std::nullopt, std::string("some"), std::nullopt).error_text(), "Unknown due-date view: some");
}
