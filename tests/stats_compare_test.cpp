// The statistics and analytics against the one-statement-per-figure reference, on randomised stores: mixed
// and broken date forms, blanks and NULLs, odd pass texts, near-equal names, many equal counts, soft-deleted
// rows, people retested with several respirators (the due-date lists of current tests), several windows. Every figure must be identical, field by field.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "database/due_dates.hpp"
#include "database/models.hpp"
#include "database/stats_queries.hpp"
#include "support/stats_reference.hpp"
#include "support/store_fixtures.hpp"

using velnor::Result;
using velnor::database::Connection;
using velnor::testing::exec_sql;
using velnor::testing::TempStore;
namespace q = velnor::database::queries;
namespace conn = velnor::database::connection;
namespace models = velnor::database::models;
namespace reference = velnor::testing::stats_reference;

namespace {

using Value = std::optional<std::string>;  // none: NULL

struct Pools {
    std::vector<Value> dates, flags, names, factors, people, id_numbers, created;
};

std::string iso(std::chrono::sys_days d) {
    std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// Month first, with or without leading zeros.
std::string month_first(std::chrono::sys_days d, bool padded) {
    std::chrono::year_month_day ymd{d};
    char buf[24];
    std::snprintf(buf, sizeof buf, padded ? "%02u/%02u/%04d" : "%u/%u/%04d", static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
    return buf;
}

Pools make_pools(std::mt19937& rng) {
    Pools p;
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    // Dates around every window edge used below, in both stored forms.
    for (int offset : {-3, -1, 0, 1, 29, 30, 31, 100, 364, 365, 366, 700, 1500, 3649, 3650, 3651, 4000}) {
        const auto d = today - std::chrono::days(offset);
        p.dates.push_back(iso(d));
        p.dates.push_back(month_first(d, offset % 2 == 0));
    }
    for (int i = 0; i < 40; ++i) p.dates.push_back(iso(today - std::chrono::days(rng() % 2000)));
    for (const char* odd : {"", "March 7, 2024", "7/3/24", "12/31/25", "2024-02-30", "2024-13-01", "2024-1-5",
                            " 2024-01-05", "2024-01-05 10:30", "2460000.5", "0/0/2024", "13/45/2024", "-1/5/2024",
                            "1/2/3/2024", "/ /", "2024/03/07", "3/7/2024 ", "３/7/2024", "2024‐03‐07", "now"})
        p.dates.emplace_back(odd);
    p.dates.push_back(std::nullopt);

    for (const char* f : {"Y", "N", "PASS", "FAIL", "y", "n", "pass", "Pass", "fail", "Fail", "YES", "yes", "NO",
                          "no", "pass ", " Y", "1", "0", "", "Incomplete", "PASSED", "Yes!", "paſs", "ÿes", "Ｙ"})
        p.flags.emplace_back(f);
    p.flags.push_back(std::nullopt);

    for (const char* n : {"Acme", "ACME", "acme", "Acme ", " Acme", "Beta Corp", "beta corp", "Gamma", "Delta",
                          "Epsilon", "Zeta", "Eta", "Theta", "Iota", "Kappa", "Ärzte GmbH", "Ärzte gmbh", "Z",
                          "a", "", "3M 8210", "3M 8210 ", "Moldex", "MOLDEX", "100", "10"})
        p.names.emplace_back(n);
    p.names.push_back(std::nullopt);

    for (const char* f : {"200+", "85.9", ">200", "1,250", "", "12,000", "1,25", " 150", "-5", "abc", "2000",
                          "1999", "99", "100", "0", "1,000,000", "+7", "1e3", "５００"})
        p.factors.emplace_back(f);
    for (int i = 0; i < 30; ++i) p.factors.push_back(std::to_string(rng() % 3000));
    p.factors.push_back(std::nullopt);

    // People retested under the same id number or the same name, written in several ways.
    for (const char* n : {"ANA", "BEN", "Cé", "", "DAN", "ana", " Ana ", "ben"}) p.people.emplace_back(n);
    p.people.push_back(std::nullopt);
    for (const char* n : {"ID1", "ID2", "ID3", "id1", "ID1 ", ""}) p.id_numbers.emplace_back(n);
    p.id_numbers.push_back(std::nullopt);
    for (const char* c : {"2024-01-01 10:00:00", "2024-01-01 10:00:00", "2024-03-01 08:00:00", "2023-12-31 23:59:59"})
        p.created.emplace_back(c);
    p.created.push_back(std::nullopt);  // the column default
    return p;
}

// Fills the store with `count` rows drawn from the pools (skewed so that equal counts are common) and
// soft-deletes about one in seven.
void fill(int seed, int count) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    const Pools p = make_pools(rng);
    auto pick = [&](const std::vector<Value>& pool) -> const Value& {
        // half the draws from the first few entries, the rest from the whole pool
        const std::size_t n = pool.size();
        return pool[rng() % 2 ? rng() % std::min<std::size_t>(n, 6) : rng() % n];
    };
    std::string columns = "test_date, due_date, overall_pass, company, respirator, fit_test_operator, "
                          "overall_fit_factor, first_name, last_name, id_number, deleted_at";
    for (const auto& ex : models::EXERCISES) columns += ", " + std::string(ex.prefix) + "_pass";
    columns += ", created_at";
    std::string marks = "?";
    for (int i = 1; i < 11 + 7; ++i) marks += ", ?";
    marks += ", COALESCE(?, CURRENT_TIMESTAMP)";
    auto r = conn::with_connection([&](Connection& c) -> Result<void> {
        auto tx = velnor::database::Transaction::begin(c);
        if (!tx) return std::unexpected(std::move(tx).error());
        auto stmt = c.prepare("INSERT INTO fit_tests (" + columns + ") VALUES (" + marks + ")");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        for (int i = 0; i < count; ++i) {
            std::vector<Value> row = {pick(p.dates), pick(p.dates),  pick(p.flags),   pick(p.names),
                                      pick(p.names), pick(p.names),  pick(p.factors), pick(p.people),
                                      pick(p.people), pick(p.id_numbers),
                                      rng() % 7 == 0 ? Value("2025-01-01 00:00:00") : std::nullopt};
            for (int e = 0; e < 7; ++e) row.push_back(pick(p.flags));
            row.push_back(pick(p.created));
            VELNOR_TRY(stmt->reset());
            for (std::size_t k = 0; k < row.size(); ++k) {
                const int index = static_cast<int>(k) + 1;
                VELNOR_TRY(row[k] ? stmt->bind_text(index, *row[k]) : stmt->bind_null(index));
            }
            VELNOR_TRY(stmt->run());
        }
        return tx->commit();
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

std::string num(double v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// Each item of a list as one line of text, so that a difference shows the items side by side.
template <class T, class F>
auto lines(const std::vector<T>& items, F line) {
    std::vector<decltype(line(items.front()))> out;
    for (const auto& i : items) out.push_back(line(i));
    return out;
}

std::vector<std::string> pairs(const std::vector<models::NameCount>& items) {
    return lines(items, [](const models::NameCount& p) { return "[" + p.first + "] " + std::to_string(p.second); });
}

// Every (name, count) group of a column among the rows the filter keeps, in text order.
std::vector<models::NameCount> all_groups(const std::string& column, const std::string& filter, int at_least = 1) {
    auto r = conn::with_connection([&](Connection& c) -> Result<std::vector<models::NameCount>> {
        auto stmt = c.prepare("SELECT " + column + ", COUNT(*) FROM fit_tests WHERE " + column + " != '' " + filter +
                              " GROUP BY " + column + " HAVING COUNT(*) >= " + std::to_string(at_least) + " ORDER BY " +
                              column);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        std::vector<models::NameCount> out;
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(std::move(row).error());
            if (!*row) return out;
            out.emplace_back(std::string(stmt->column_text(0)), stmt->column_int64(1));
        }
    });
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : std::vector<models::NameCount>{};
}

// A top list ("ORDER BY count DESC LIMIT n" over groups). Equal counts have no order of their own: SQLite
// gives them in the order its plan meets the groups, ascending through an index and descending through its
// sorter. So ours must be the largest counts with equal counts in text order, and the reference must agree
// with it but for the order of equal counts and, where the list cuts through equal counts, which of them.
void expect_top(const std::vector<models::NameCount>& ours, const std::vector<models::NameCount>& ref,
                std::vector<models::NameCount> groups, std::size_t limit, const char* what) {
    SCOPED_TRACE(what);
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (groups.size() > limit) groups.resize(limit);
    EXPECT_EQ(pairs(ours), pairs(groups));
    ASSERT_EQ(ref.size(), groups.size());
    const bool cut = !groups.empty() && groups.size() == limit;
    std::multiset<std::string> ref_names, our_names;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(ref[i].second, groups[i].second);
        if (cut && groups[i].second == groups.back().second) continue;
        ref_names.insert(ref[i].first);
        our_names.insert(groups[i].first);
    }
    EXPECT_EQ(ref_names, our_names);
}

std::vector<models::NameCount> performance_pairs(const std::vector<models::RespiratorPerformance>& items) {
    std::vector<models::NameCount> out;
    for (const auto& r : items) out.emplace_back(r.respirator, r.total);
    return out;
}

void expect_same(const models::AnalyticsData& ours, const models::AnalyticsData& ref, std::optional<std::int32_t> days,
                 const std::string& context) {
    SCOPED_TRACE(context);
    using namespace models;
    const std::string filter = reference::analytics_filter_clause(days);
    EXPECT_EQ(lines(ours.tests_by_month, [](const MonthlyStats& m) { return m.month + " " + std::to_string(m.count); }),
              lines(ref.tests_by_month, [](const MonthlyStats& m) { return m.month + " " + std::to_string(m.count); }));
    auto rate = [](const MonthlyPassRate& m) {
        return m.month + " " + num(m.rate) + " " + std::to_string(m.passed) + " " + std::to_string(m.failed);
    };
    EXPECT_EQ(lines(ours.pass_rate_by_month, rate), lines(ref.pass_rate_by_month, rate));
    expect_top(ours.top_companies, ref.top_companies, all_groups("company", filter), 10, "top companies");
    expect_top(ours.top_respirators, ref.top_respirators, all_groups("respirator", filter), 10, "top respirators");
    auto exercise = [](const ExerciseStats& e) {
        return e.exercise + " " + std::to_string(e.total) + " " + std::to_string(e.passed) + " " + num(e.rate);
    };
    EXPECT_EQ(lines(ours.exercise_stats, exercise), lines(ref.exercise_stats, exercise));
    auto op = [](const OperatorStats& o) { return NameCount(o.operator_, o.test_count); };
    expect_top(lines(ours.operator_stats, op), lines(ref.operator_stats, op), all_groups("fit_test_operator", filter), 10,
               "operators");
    auto due = [](const DueDateEntry& d) { return "[" + d.date + "] " + std::to_string(d.count); };
    EXPECT_EQ(lines(ours.due_dates, due), lines(ref.due_dates, due));
    auto due_record = [](const DueDateRecord& d) {
        return std::to_string(d.id) + " [" + d.first_name + "] [" + d.last_name + "] [" + d.company + "] [" +
               d.due_date + "]";
    };
    EXPECT_EQ(lines(ours.due_date_records, due_record), lines(ref.due_date_records, due_record));
    auto bucket = [](const FitFactorBucket& b) { return b.range + " " + std::to_string(b.count); };
    EXPECT_EQ(lines(ours.fit_factor_distribution, bucket), lines(ref.fit_factor_distribution, bucket));
    auto failure = [](const FailureBreakdown& f) {
        return f.exercise + " " + std::to_string(f.failure_count) + " " + num(f.percentage);
    };
    EXPECT_EQ(lines(ours.failure_breakdown, failure), lines(ref.failure_breakdown, failure));
    auto perf = [](const RespiratorPerformance& r) {
        return "[" + r.respirator + "] " + std::to_string(r.total) + " " + std::to_string(r.passed) + " " +
               num(r.pass_rate);
    };
    expect_top(performance_pairs(ours.respirator_performance), performance_pairs(ref.respirator_performance),
               all_groups("respirator", filter, 5), 10, "respirator performance");
    // and each listed respirator's figures as the reference gives them for it
    for (const auto& mine : ours.respirator_performance) {
        for (const auto& theirs : ref.respirator_performance) {
            if (mine.respirator == theirs.respirator) {
                EXPECT_EQ(perf(mine), perf(theirs));
            }
        }
    }
}

void expect_same(const models::Statistics& ours, const models::Statistics& ref, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(ours.total_records, ref.total_records);
    EXPECT_EQ(num(ours.pass_rate), num(ref.pass_rate));
    EXPECT_EQ(ours.passed_tests, ref.passed_tests);
    EXPECT_EQ(ours.failed_tests, ref.failed_tests);
    EXPECT_EQ(ours.unique_companies, ref.unique_companies);
    EXPECT_EQ(ours.unique_respirators, ref.unique_respirators);
    EXPECT_EQ(ours.date_range, ref.date_range);
    expect_top(ours.top_companies, ref.top_companies, all_groups("company", "AND deleted_at IS NULL"), 5,
               "top companies");
    expect_top(ours.top_respirators, ref.top_respirators, all_groups("respirator", "AND deleted_at IS NULL"), 5,
               "top respirators");
}

template <class T>
T must(Result<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.has_value() ? std::move(*r) : T{};
}

// Views of the store held at once, each beside the writer, and their connections.
struct Views {
    std::vector<conn::Snapshot> held;
    std::vector<Connection*> connections;
};

void take_views(std::size_t n, Views& out) {
    for (std::size_t i = 0; i < n; ++i) {
        auto view = conn::take_snapshot();
        ASSERT_TRUE(view && view->detached());
        out.held.push_back(std::move(*view));
    }
    for (auto& v : out.held) out.connections.push_back(&v.connection());
}

}  // namespace

TEST(StatsComparison, RandomisedStoresGiveTheReferenceFigures) {
    const std::optional<std::int32_t> windows[] = {std::nullopt, 365, 30, 0, 1, 3650, -1, 100000};
    struct Store {
        int seed, rows;
    };
    for (const Store s : {Store{1, 0}, Store{2, 1}, Store{3, 40}, Store{4, 600}, Store{5, 3000}, Store{6, 3000}}) {
        TempStore store;
        fill(s.seed, s.rows);
        const std::string name = "seed " + std::to_string(s.seed) + ", " + std::to_string(s.rows) + " rows";
        expect_same(must(conn::with_snapshot([](Connection& c) { return q::get_statistics(c); })),
                    must(conn::with_connection([](Connection& c) { return reference::get_statistics(c); })), name);
        if (s.rows >= 600) {
            // Retested people: some due dates are not those of a current test.
            auto a = must(conn::with_snapshot([](Connection& c) { return q::get_analytics(c, std::nullopt); }));
            auto due = must(conn::with_connection([](Connection& c) {
                return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NULL AND due_date != ''");
            }));
            EXPECT_LT(static_cast<std::int64_t>(a.due_date_records.size()), due / 2) << name;
            EXPECT_GT(a.due_date_records.size(), 10u) << name;
        }
        for (const auto& days : windows) {
            expect_same(must(conn::with_snapshot([&](Connection& c) { return q::get_analytics(c, days); })),
                        must(conn::with_connection([&](Connection& c) { return reference::get_analytics(c, days); })),
                        days, name + ", days " + (days ? std::to_string(*days) : "none"));
        }
    }
}

TEST(Snapshot, ReadsOneMomentWhileWritersGoOn) {
    TempStore store;
    exec_sql("PRAGMA journal_mode = WAL");
    fill(7, 20);
    // A write while the view is open neither waits for it nor shows in it.
    std::promise<void> written;
    std::thread writer;
    auto counted = conn::with_snapshot([&](Connection& c) -> Result<std::int64_t> {
        writer = std::thread([&] {
            exec_sql("INSERT INTO fit_tests (id_number) VALUES ('later')");
            written.set_value();
        });
        EXPECT_EQ(written.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests");
    });
    writer.join();
    EXPECT_EQ(must(std::move(counted)), 20);
    EXPECT_EQ(must(conn::with_connection(
                  [](Connection& c) { return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests"); })),
              21);
}

TEST(Snapshot, AStoreInRollbackJournalModeKeepsTheLockForItsViews) {
    TempStore store;
    fill(7, 21);
    // A store in rollback-journal mode cannot be read beside its writer: the view keeps the lock.
    exec_sql("PRAGMA journal_mode = DELETE");
    {
        auto view = conn::take_snapshot();
        ASSERT_TRUE(view.has_value());
        EXPECT_FALSE(view->detached());
        EXPECT_EQ(must(velnor::database::query_int64(view->connection(), "SELECT COUNT(*) FROM fit_tests")), 21);
    }
    exec_sql("PRAGMA journal_mode = WAL");
    auto view = conn::take_snapshot();
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->detached());
}

TEST(StatsComparison, RunsReadSideBySideGiveTheAnswerOfOneRead) {
    const std::optional<std::int32_t> windows[] = {std::nullopt, 365, -1};
    for (const int seed : {4, 5}) {
        TempStore store;
        fill(seed, seed == 4 ? 600 : 3000);
        // Gaps in the ids, so that the runs are of unequal length.
        velnor::testing::exec_sql("DELETE FROM fit_tests WHERE id % 7 = 3 OR (id > 100 AND id < 250)");
        for (const auto& days : windows) {
            const std::string one = velnor::database::models::to_json(
                must(conn::with_snapshot([&](Connection& c) { return q::get_analytics(c, days); })));
            for (std::size_t n : {2u, 3u, 4u}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " views, days " +
                             (days ? std::to_string(*days) : "none"));
                Views views;
                ASSERT_NO_FATAL_FAILURE(take_views(n, views));
                EXPECT_EQ(velnor::database::models::to_json(
                              must(q::get_analytics_side_by_side(views.connections, days, true, true))),
                          one);
            }
        }
    }
}

// Several windows counted in one pass, on one view or several: each window's figures are those it has alone,
// and the due-date lists come with the first.
TEST(StatsComparison, WindowsCountedInOnePassAreEachAlone) {
    const std::optional<std::int32_t> windows[] = {std::nullopt, 7, 30, 90, 365, -1, 0, 100000};
    TempStore store;
    fill(5, 3000);
    velnor::testing::exec_sql("DELETE FROM fit_tests WHERE id % 5 = 2");
    std::vector<std::string> alone;
    for (const auto& days : windows)
        alone.push_back(velnor::database::models::to_json(
            must(conn::with_snapshot([&](Connection& c) { return q::get_analytics(c, days, false); }))));
    const auto lists = must(conn::with_snapshot([](Connection& c) { return q::get_analytics(c, std::nullopt, true, false); }));
    for (std::size_t n : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(n) + " views");
        Views views;
        ASSERT_NO_FATAL_FAILURE(take_views(n, views));
        auto together = must(q::get_analytics_of_windows(views.connections, windows, true));
        ASSERT_EQ(together.size(), std::size(windows));
        auto with_lists = lists;
        with_lists.due_dates = together.front().due_dates;
        with_lists.due_date_records = together.front().due_date_records;
        EXPECT_EQ(velnor::database::models::to_json(with_lists), velnor::database::models::to_json(lists));
        for (std::size_t w = 0; w < together.size(); ++w) {
            together[w].due_dates.clear();
            together[w].due_date_records.clear();
            EXPECT_EQ(velnor::database::models::to_json(together[w]), alone[w]) << "window " << w;
        }
    }
}

// Lists cut to a few rows read the names and company of the rows they list again, by id, on any number of views:
// the texts of the full lists, whatever the stored values (NULL, numbers, blobs, bytes that are not UTF-8).
TEST(StatsComparison, CutListsReadTheTextsOfTheFullOnes) {
    TempStore store;
    fill(5, 3000);
    exec_sql("UPDATE fit_tests SET first_name = 12 WHERE id % 11 = 1");
    exec_sql("UPDATE fit_tests SET company = x'41ff0042' WHERE id % 13 = 2");
    exec_sql("UPDATE fit_tests SET last_name = CAST(x'c328' AS TEXT) WHERE id % 17 = 3");
    exec_sql("UPDATE fit_tests SET company = NULL, first_name = 4.5 WHERE id % 19 = 4");
    const auto full = must(conn::with_snapshot([](Connection& c) { return q::get_analytics(c, std::nullopt, true, false); }));
    for (const std::size_t rows : {1u, 7u, 50u}) {
        // The full list's first `rows` whose due date reads as a day, and as many whose does not, in its order.
        models::AnalyticsData expected = full;
        expected.due_date_records.clear();
        std::size_t dated = 0, undated = 0;
        for (const auto& r : full.due_date_records) {
            std::size_t& taken = q::due_day(r.due_date) ? dated : undated;
            if (taken++ < rows) expected.due_date_records.push_back(r);
        }
        ASSERT_GE(dated, rows);
        ASSERT_GE(undated, std::min<std::size_t>(rows, 7));  // 50 rows cut the dated ones only
        for (std::size_t n : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(n) + " views");
            Views views;
            ASSERT_NO_FATAL_FAILURE(take_views(n, views));
            EXPECT_EQ(models::to_json(must(q::get_analytics_side_by_side(views.connections, std::nullopt, true, false, rows))),
                      models::to_json(expected));
        }
    }
}
