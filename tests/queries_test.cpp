#include "database/queries.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "database/connection.hpp"
#include "support/store_fixtures.hpp"

using velnor::AppError;
using velnor::Result;
using velnor::database::Connection;
using velnor::database::models::FitTestRecord;
using velnor::testing::exec_sql;
using velnor::testing::sample_record;
using velnor::testing::TempStore;
namespace q = velnor::database::queries;
namespace conn = velnor::database::connection;

namespace {

template <class F>
auto db(F&& f) {
    return conn::with_connection(std::forward<F>(f));
}

std::int64_t insert(const FitTestRecord& r) {
    auto id = db([&](Connection& c) { return q::insert_record(c, r); });
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : -1;
}

std::vector<std::int64_t> ids_of(const std::vector<FitTestRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.id.value_or(-1));
    return out;
}

std::int64_t count(const std::string& where) {
    return *db([&](Connection& c) { return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests " + where); });
}

TEST(InsertRecord, StoresTheDataFieldsAndIgnoresTheRecordsOwnMetaFields) {
    TempStore store;
    auto r = sample_record(1);
    r.id = 999;
    r.created_at = "1999-01-01 00:00:00";
    r.sync_id = "server-1";
    r.updated_at = "x";
    r.deleted_at = "y";
    r.is_synced = 1;
    r.note = "Ünïcode \"quoted\"\n line";
    const auto id = insert(r);
    EXPECT_EQ(id, 1);

    auto back = db([&](Connection& c) { return q::get_record_by_id(c, id); });
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id, id);
    ASSERT_TRUE(back->created_at.has_value());
    EXPECT_EQ(back->created_at->size(), 19u);  // YYYY-MM-DD HH:MM:SS
    EXPECT_NE(*back->created_at, "1999-01-01 00:00:00");
    EXPECT_EQ(back->sync_id, std::nullopt);
    EXPECT_EQ(back->updated_at, std::nullopt);
    EXPECT_EQ(back->deleted_at, std::nullopt);
    EXPECT_EQ(back->is_synced, 0);
    FitTestRecord data = *back;
    data.id.reset();
    data.created_at.reset();
    data.is_synced.reset();
    FitTestRecord expected = r;
    expected.id.reset();
    expected.created_at.reset();
    expected.sync_id.reset();
    expected.updated_at.reset();
    expected.deleted_at.reset();
    expected.is_synced.reset();
    EXPECT_EQ(data, expected);
}

TEST(InsertRecord, RefusesADuplicateWithItsTextAndWritesNothing) {
    TempStore store;
    auto r = sample_record(1);
    r.last_name = "O'Brien";
    insert(r);
    auto again = r;
    again.note = "different note";
    auto dup = db([&](Connection& c) { return q::insert_record(c, again); });
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind(), AppError::Kind::Duplicate);
    EXPECT_EQ(dup.error().to_string(), "Duplicate record: Record for O'Brien (ID1) on " + r.test_date + " at " +
                                           r.test_time + " already exists");
    EXPECT_EQ(count(""), 1);
}

TEST(DuplicateTests, FourFieldAndThirteenFieldIdentity) {
    TempStore store;
    const auto stored = sample_record(1);
    insert(stored);
    struct Case {
        const char* what;
        std::function<void(FitTestRecord&)> change;
        bool duplicate, exact;
    };
    const Case cases[] = {
        {"identical", [](FitTestRecord&) {}, true, true},
        {"other note", [](FitTestRecord& r) { r.note = "n"; }, true, true},
        {"other first name", [](FitTestRecord& r) { r.first_name = "Bob"; }, true, false},
        {"other overall pass", [](FitTestRecord& r) { r.overall_pass = "X"; }, true, false},
        {"other model", [](FitTestRecord& r) { r.model = "M"; }, true, false},
        {"other due date", [](FitTestRecord& r) { r.due_date = "2030-01-01"; }, true, false},
        {"last name case", [](FitTestRecord& r) { r.last_name = "SMITH1"; }, false, false},
        {"trailing space in id", [](FitTestRecord& r) { r.id_number += " "; }, false, false},
        {"other time", [](FitTestRecord& r) { r.test_time = "23:59"; }, false, false},
        {"other date form", [](FitTestRecord& r) { r.test_date = "03/10/2024"; }, false, false},
    };
    for (const auto& c : cases) {
        auto r = stored;
        c.change(r);
        EXPECT_EQ(*db([&](Connection& x) { return q::is_duplicate(x, r); }), c.duplicate) << c.what;
        EXPECT_EQ(*db([&](Connection& x) { return q::is_exact_duplicate(x, r); }), c.exact) << c.what;
    }
    // Soft-deleted rows still count.
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now'), sync_id = 's'");
    EXPECT_TRUE(*db([&](Connection& x) { return q::is_duplicate(x, stored); }));
    EXPECT_TRUE(*db([&](Connection& x) { return q::is_exact_duplicate(x, stored); }));
    auto dup = db([&](Connection& c) { return q::insert_record(c, stored); });
    EXPECT_EQ(dup.error().kind(), AppError::Kind::Duplicate);
}

TEST(RecordById, SeesSoftDeletedRowsAndReportsMissingOnes) {
    TempStore store;
    const auto id = insert(sample_record(1));
    exec_sql("UPDATE fit_tests SET deleted_at = '2024-01-01 00:00:00', sync_id = 's'");
    auto r = db([&](Connection& c) { return q::get_record_by_id(c, id); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->deleted_at, "2024-01-01 00:00:00");
    auto missing = db([](Connection& c) { return q::get_record_by_id(c, 42); });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(missing.error().to_string(), "Record not found: Record 42 not found");
}

TEST(RecordsByIds, LiveRowsNewestFirstEachOnce) {
    TempStore store;
    for (int i = 1; i <= 4; ++i) insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET created_at = '2024-01-0' || id || ' 00:00:00'");
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now') WHERE id = 2");
    struct Case {
        std::vector<std::int64_t> ask, answer;
    };
    const Case cases[] = {
        {{3, 1, 3}, {3, 1}},
        {{}, {}},
        {{2}, {}},              // soft-deleted
        {{4, 99, 1}, {4, 1}},   // 99 has no row
    };
    for (const auto& c : cases) {
        auto r = db([&](Connection& x) { return q::get_records_by_ids(x, c.ask); });
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(ids_of(*r), c.answer);
    }
    // Beyond SQLite's parameter limit the query fails instead of answering a part.
    const int limit = *db([](Connection& c) -> Result<int> {
        return sqlite3_limit(c.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    });
    std::vector<std::int64_t> many(static_cast<std::size_t>(limit) + 1, 1);
    auto r = db([&](Connection& x) { return q::get_records_by_ids(x, many); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Database error: too many SQL variables");
}

TEST(AllRecordsForExport, LiveRowsNewestFirstTiesByIdDescending) {
    TempStore store;
    for (int i = 1; i <= 5; ++i) insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET created_at = '2024-01-01 00:00:00' WHERE id IN (1, 2, 4)");
    exec_sql("UPDATE fit_tests SET created_at = '2025-01-01 00:00:00' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now'), sync_id = 'x' WHERE id = 5");
    auto all = db([](Connection& c) { return q::get_all_records_for_export(c); });
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(ids_of(*all), (std::vector<std::int64_t>{3, 4, 2, 1}));
    EXPECT_EQ(ids_of(*db([](Connection& c) { return q::get_all_active_records(c); })), ids_of(*all));
    EXPECT_EQ(*db([](Connection& c) { return q::get_record_count(c); }), 4);
}

}  // namespace
