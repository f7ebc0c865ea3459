/*
 * Checks the record queries against a temporary store. Each test opens a TempStore and fills it
 * through insert_record or raw SQL via exec_sql. It then calls the query functions through
 * with_connection and compares what comes back. Ordering checks compare the query functions with
 * SQLite's own ORDER BY on the same rows. The batch-delete checks replay the same ids one smart
 * delete at a time in a fresh store, then require the batch to give the same answer and row state
 * with exactly one extra commit.
 */
#include "database/queries.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "database/connection.hpp"
#include "database/record_list.hpp"
#include "database/row_reader.hpp"
#include "support/store_fixtures.hpp"
#include "util/json_writer.hpp"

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

// Hands the callable to with_connection and returns its Result unchanged; every query in these
// tests goes through it.
template <class F>
auto db(F&& f) {
    return conn::with_connection(std::forward<F>(f));
}

// On failure the test is marked failed but keeps running, and the id comes back as -1. The
// streamed message is only built when the expectation fails, so error() is never called on a
// value.
std::int64_t insert(const FitTestRecord& r) {
    auto id = db([&](Connection& c) { return q::insert_record(c, r); });
    EXPECT_TRUE(id.has_value()) << id.error().to_string();
    return id.has_value() ? *id : -1;
}

// A record without an id shows as -1, so a missing id still shows up as a mismatch in the
// comparison.
std::vector<std::int64_t> ids_of(const std::vector<FitTestRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.id.value_or(-1));
    return out;
}

// `where` is pasted right after the table name, so callers pass it with its own WHERE keyword. The
// empty string counts every row, soft-deleted ones included. The result is dereferenced unchecked,
// so a failing query is not reported here.
std::int64_t count(const std::string& where) {
    return *db([&](Connection& c) { return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests " + where); });
}

// The integer columns of every row `sql` selects, as "a,b,c;" per row.
std::string rows_text(const std::string& sql) {
    // For example, two rows (3, 1, 0) and (4, 0, 1) give "3,1,0;4,0,1;". The text is compared
    // whole, so both column order and row order matter to callers.
    return *db([&](Connection& c) -> Result<std::string> {
        auto s = c.prepare(sql);
        if (!s) return std::unexpected(s.error());
        std::string out;
        const int columns = s->column_count();
        for (;;) {
            // step gives an error, true for a row, or false once the rows are used up; the false
            // case at the next check returns what has been gathered.
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return out;
            // Columns are joined by "," and each row ends with ";".
            for (int i = 0; i < columns; ++i) out += std::to_string(s->column_int64(i)) + (i + 1 < columns ? "," : ";");
        }
    });
}

// The id, created_at and sync fields set on the record must be ignored by the insert, and the
// store fills its own.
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
    // In a fresh store the first row gets id 1, not the 999 the record carried.
    EXPECT_EQ(id, 1);

    auto back = db([&](Connection& c) { return q::get_record_by_id(c, id); });
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, id);
    ASSERT_TRUE(back->created_at.has_value());
    EXPECT_EQ(back->created_at->size(), 19u);  // YYYY-MM-DD HH:MM:SS
    EXPECT_NE(*back->created_at, "1999-01-01 00:00:00");
    EXPECT_EQ(back->sync_id, std::nullopt);
    EXPECT_EQ(back->updated_at, std::nullopt);
    EXPECT_EQ(back->deleted_at, std::nullopt);
    EXPECT_EQ(back->is_synced, 0);
    // Once the metadata is cleared on both sides, the equality covers every data field, including
    // a note with non-ASCII letters, quotes and a newline.
    FitTestRecord data = *back;
    data.id.reset();
    data.created_at.reset();
    // The sync_id, updated_at and deleted_at fields need no reset here: the checks above already
    // require them to be nullopt, and the expected side resets them to match.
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

// The duplicate error quotes the last name as stored, apostrophe included, together with the id
// number, date and time.
TEST(InsertRecord, RefusesADuplicateWithItsTextAndWritesNothing) {
    TempStore store;
    auto r = sample_record(1);
    r.last_name = "O'Brien";
    insert(r);
    auto again = r;
    // Only the note differs, and the note is not part of the duplicate identity, so the insert
    // must still be refused.
    again.note = "different note";
    auto dup = db([&](Connection& c) { return q::insert_record(c, again); });
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind(), AppError::Kind::Duplicate);
    EXPECT_EQ(dup.error().to_string(), "Duplicate record: Record for O'Brien (ID1) on " + r.test_date + " at " +
                                           r.test_time + " already exists");
    // The empty filter counts every row: the refused insert left exactly the first one.
    EXPECT_EQ(count(""), 1);
}

// From the cases, is_duplicate compares last name (case-sensitive), id number (exact, so trailing
// spaces count), test date (as text) and test time. is_exact_duplicate also covers first name,
// overall pass, model and due date, but not the note.
TEST(DuplicateTests, FourFieldAndThirteenFieldIdentity) {
    TempStore store;
    const auto stored = sample_record(1);
    insert(stored);
    struct Case {
        const char* what;
        // Each change edits a copy of the stored record, so the cases do not build on one another.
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
        // The record is never inserted here; each case only asks both questions about the one
        // stored row.
        EXPECT_EQ(*db([&](Connection& x) { return q::is_duplicate(x, r); }), c.duplicate) << c.what;
        EXPECT_EQ(*db([&](Connection& x) { return q::is_exact_duplicate(x, r); }), c.exact) << c.what;
    }
    // The live check must agree while the stored row has no deleted_at.
    EXPECT_TRUE(*db([&](Connection& x) { return q::is_live_duplicate(x, stored); }));
    auto dup = db([&](Connection& c) { return q::insert_record(c, stored); });
    EXPECT_EQ(dup.error().kind(), AppError::Kind::Duplicate);
    // Soft-deleted rows still count, except for the import's test and the insert.
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now'), sync_id = 's'");
    EXPECT_TRUE(*db([&](Connection& x) { return q::is_duplicate(x, stored); }));
    EXPECT_TRUE(*db([&](Connection& x) { return q::is_exact_duplicate(x, stored); }));
    EXPECT_FALSE(*db([&](Connection& x) { return q::is_live_duplicate(x, stored); }));
    // The insert must now succeed, so the store holds two rows with this identity.
    EXPECT_TRUE(db([&](Connection& c) { return q::insert_record(c, stored); }));
}

// The lookup by id does not filter on deleted_at. An id with no row gives NotFound with the id in
// the message.
TEST(RecordById, SeesSoftDeletedRowsAndReportsMissingOnes) {
    TempStore store;
    const auto id = insert(sample_record(1));
    exec_sql("UPDATE fit_tests SET deleted_at = '2024-01-01 00:00:00', sync_id = 's'");
    auto r = db([&](Connection& c) { return q::get_record_by_id(c, id); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deleted_at, "2024-01-01 00:00:00");
    auto missing = db([](Connection& c) { return q::get_record_by_id(c, 42); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(missing.error().to_string(), "Record not found: Record 42 not found");
}

TEST(RecordsByIds, LiveRowsNewestFirstEachOnce) {
    TempStore store;
    for (int i = 1; i <= 4; ++i) insert(sample_record(i));
    // The rows get created_at '2024-01-01' to '2024-01-04' from their ids, so newest first is
    // descending id order.
    exec_sql("UPDATE fit_tests SET created_at = '2024-01-0' || id || ' 00:00:00'");
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now') WHERE id = 2");
    struct Case {
        std::vector<std::int64_t> ask, answer;
    };
    // Ids asked twice come back once, unknown and soft-deleted ids are dropped, and an empty list
    // gives an empty answer rather than an error.
    const Case cases[] = {
        {{3, 1, 3}, {3, 1}},
        {{}, {}},
        {{2}, {}},              // soft-deleted
        {{4, 99, 1}, {4, 1}},   // 99 has no row
    };
    for (const auto& c : cases) {
        auto r = db([&](Connection& x) { return q::get_records_by_ids(x, c.ask); });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ids_of(*r), c.answer);
    }
    // A selection larger than SQLite's parameter limit is still answered whole.
    const int limit = *db([](Connection& c) -> Result<int> {
        return sqlite3_limit(c.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    });
    // There is one id more than a single statement could bind: all are 1 except the last, 4. The
    // answer must still be {4, 1}, each once.
    std::vector<std::int64_t> many(static_cast<std::size_t>(limit) + 1, 1);
    many.back() = 4;
    auto r = db([&](Connection& x) { return q::get_records_by_ids(x, many); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(ids_of(*r), (std::vector<std::int64_t>{4, 1}));
}

TEST(AllRecordsForExport, LiveRowsNewestFirstTiesByIdDescending) {
    TempStore store;
    for (int i = 1; i <= 5; ++i) insert(sample_record(i));
    // Rows 1, 2 and 4 share a second and 3 is newer, so the order is 3, then the tie by id
    // descending: 4, 2, 1. Row 5 is soft-deleted and left out.
    exec_sql("UPDATE fit_tests SET created_at = '2024-01-01 00:00:00' WHERE id IN (1, 2, 4)");
    exec_sql("UPDATE fit_tests SET created_at = '2025-01-01 00:00:00' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now'), sync_id = 'x' WHERE id = 5");
    auto all = db([](Connection& c) { return q::get_all_records_for_export(c); });
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(ids_of(*all), (std::vector<std::int64_t>{3, 4, 2, 1}));
    // get_all_active_records must give the same order, and the count must see only the four live
    // rows.
    EXPECT_EQ(ids_of(*db([](Connection& c) { return q::get_all_active_records(c); })), ids_of(*all));
    EXPECT_EQ(*db([](Connection& c) { return q::get_record_count(c); }), 4);
}

}  // namespace

namespace {

// On failure this returns a default RecordsPage, so the field checks after it still run and report
// their own mismatches.
q::RecordsPage page(std::uint32_t p, std::uint32_t size, std::optional<std::string> search = std::nullopt) {
    auto r = db([&](Connection& c) { return q::get_records(c, p, size, search); });
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.has_value() ? *r : q::RecordsPage{};
}

TEST(GetRecords, PagingIsStableWhenRecordsShareASecond) {
    TempStore store;
    // Every row but 7 has the same created_at, so only the id tie-break keeps page borders stable
    // between calls.
    for (int i = 1; i <= 25; ++i) insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET created_at = '2024-05-05 12:00:00'");  // all tie
    exec_sql("UPDATE fit_tests SET created_at = '2024-05-06 12:00:00' WHERE id = 7");
    struct Case {
        std::uint32_t page, size;
        std::size_t records;
        std::uint32_t total_pages;
    };
    // With 25 rows: pages of 10 give 3 pages, the third holding 5 and a fourth holding none. A
    // page size of 0 gives no records, with total_pages at the largest uint32_t value. Page and
    // size both at that value give an empty page and total_pages of 1.
    const Case cases[] = {
        {1, 10, 10, 3}, {3, 10, 5, 3}, {4, 10, 0, 3}, {1, 25, 25, 1}, {1, 0, 0, 4294967295u},
        {4294967295u, 4294967295u, 0, 1},  // far beyond the end: empty, not a wrapped-round earlier page
    };
    for (const auto& c : cases) {
        auto p = page(c.page, c.size);
        EXPECT_EQ(p.records.size(), c.records) << c.page << "/" << c.size;
        EXPECT_EQ(p.total, 25);
        // The page and page size are echoed back as asked, even when past the end.
        EXPECT_EQ(p.page, c.page);
        EXPECT_EQ(p.page_size, c.size);
        EXPECT_EQ(p.total_pages, c.total_pages) << c.page << "/" << c.size;
    }
    // Page 0 is page 1, but answers page 0.
    auto p0 = page(0, 10);
    EXPECT_EQ(p0.page, 0u);
    // Page 0 must give the same rows as page 1.
    EXPECT_EQ(ids_of(p0.records), ids_of(page(1, 10).records));
    // Every record on exactly one page, newest first, ties by id descending.
    std::vector<std::int64_t> seen;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        for (auto id : ids_of(page(i, 10).records)) seen.push_back(id);
    }
    // Row 7 is the one newer row, so it leads; the other 24 follow in descending id order, with
    // none repeated or skipped across the three pages.
    std::vector<std::int64_t> expected = {7};
    for (std::int64_t id = 25; id >= 1; --id) {
        if (id != 7) expected.push_back(id);
    }
    EXPECT_EQ(seen, expected);
}

// Unlike a filled store, an empty one reports 0 pages even for a page size of 0.
TEST(GetRecords, EmptyStoreHasNoPages) {
    TempStore store;
    for (std::uint32_t size : {0u, 10u}) {
        auto p = page(1, size);
        EXPECT_EQ(p.total, 0);
        EXPECT_EQ(p.total_pages, 0u);
    }
}

TEST(GetRecords, SearchMatchesLikeOverTheSearchColumns) {
    TempStore store;
    auto add = [&](const char* last, const char* company, const char* model) {
        // The static counter gives each added record a fresh sample number and its own test time.
        // First name, location, respirator, manufacturer and id number are set alike, so matches
        // can only differ through last name, company or model.
        static int n = 100;
        auto r = sample_record(++n);
        r.last_name = last;
        r.company = company;
        r.model = model;
        r.first_name = "Ann";
        r.location = r.respirator = r.manufacturer = r.id_number = "-";
        r.test_time = std::to_string(n);
        return insert(r);
    };
    const auto caps = add("SMITH", "Acme", "A");
    const auto inside = add("Goldsmith", "Acme", "B");
    const auto other = add("Jones", "Big Co", "C");
    const auto under = add("Jo_es", "Big Co", "D_1");
    const auto gone = add("Smithers", "Acme", "E");
    // Smithers would match "smith" but is soft-deleted, so no case may find it.
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now'), sync_id = 's' WHERE id = " + std::to_string(gone));
    struct Case {
        std::optional<std::string> search;
        std::set<std::int64_t> found;
    };
    const Case cases[] = {
        {std::nullopt, {caps, inside, other, under}},
        {"", {caps, inside, other, under}},
        {"   ", {caps, inside, other, under}},       // blank = no search
        {"smith", {caps, inside}},                   // ASCII case-insensitive, inside a field
        {" Co", {other, under}},                     // the leading space is kept: "Big Co"
        {" Acme", {}},                               // never matches at the start of a field
        {"Jo_es", {other, under}},                   // "_" is any one character
        {"D%1", {under}},                            // "%" is any run
        {"big co", {other, under}},
        {"nomatch", {}},
    };
    for (const auto& c : cases) {
        auto p = page(1, 50, c.search);
        auto ids = ids_of(p.records);
        EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), c.found) << (c.search ? "'" + *c.search + "'" : "none");
        // The total must count only the matching live rows, so it is computed with the same search
        // filter as the page.
        EXPECT_EQ(p.total, static_cast<std::int64_t>(c.found.size()));
    }
}

// Row 1's integer created_at and row 6's non-UTF-8 created_at make those rows unreadable. In the
// others, a NULL, blob or invalid value in a text column reads as an empty string. In optional
// columns such a value, including an is_synced of text or out of range, reads as nullopt.
TEST(RowReading, StorageClassRules) {
    TempStore store;
    for (int i = 1; i <= 6; ++i) insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET created_at = 12345 WHERE id = 1");           // unreadable: row fails
    exec_sql("UPDATE fit_tests SET note = NULL, is_synced = NULL WHERE id = 2");
    // TEXT columns turn numbers into text on storage, so blobs stand for values of another class there.
    exec_sql("UPDATE fit_tests SET company = x'3432', mask = x'', model = x'00ff', is_synced = 'yes' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET location = CAST(x'c328' AS TEXT), sync_id = CAST(x'ff' AS TEXT), "
             "is_synced = 4294967296 WHERE id = 4");                           // invalid UTF-8, out of range
    exec_sql("UPDATE fit_tests SET created_at = NULL, updated_at = x'37', deleted_at = NULL, is_synced = 1.0 "
             "WHERE id = 5");
    exec_sql("UPDATE fit_tests SET created_at = CAST(x'ff' AS TEXT) WHERE id = 6");  // not UTF-8: row fails

    auto all = db([](Connection& c) { return q::get_all_records_for_export(c); });
    ASSERT_TRUE(all.has_value());
    auto ids = ids_of(*all);
    // The export skips the two unreadable rows instead of failing the whole list.
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), (std::set<std::int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(page(1, 50).records.size(), 4u);
    // The page shows only readable rows, while its total counts all six live rows.
    EXPECT_EQ(page(1, 50).total, 6);  // the count still sees them

    // Looked up one at a time, an unreadable row fails with a Database error rather than being
    // skipped.
    for (std::int64_t bad : {1, 6}) {
        auto r = db([&](Connection& c) { return q::get_record_by_id(c, bad); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), AppError::Kind::Database) << bad;
    }
    EXPECT_EQ(db([](Connection& c) { return q::get_record_by_id(c, 1); }).error().to_string(),
              "Database error: Invalid column type Integer at index: 49, name: created_at");

    auto get = [&](std::int64_t id) { return *db([&](Connection& c) { return q::get_record_by_id(c, id); }); };
    auto r2 = get(2);
    EXPECT_EQ(r2.note, "");
    EXPECT_EQ(r2.is_synced, std::nullopt);
    auto r3 = get(3);
    EXPECT_EQ(r3.company, "");
    EXPECT_EQ(r3.mask, "");
    EXPECT_EQ(r3.model, "");
    EXPECT_EQ(r3.is_synced, std::nullopt);
    auto r4 = get(4);
    EXPECT_EQ(r4.location, "");
    EXPECT_EQ(r4.sync_id, std::nullopt);
    EXPECT_EQ(r4.is_synced, std::nullopt);
    auto r5 = get(5);
    EXPECT_EQ(r5.created_at, std::nullopt);
    EXPECT_EQ(r5.updated_at, std::nullopt);
    // A NULL created_at does not stop the row being read; the id is still there.
    EXPECT_EQ(r5.id, 5);
    EXPECT_EQ(r5.is_synced, 1);  // INTEGER affinity stores 1.0 as the integer 1
}

// The backup document writes rows straight from their columns: the same bytes as the JSON of the record the row
// reads as, for every storage class a column may hold.
TEST(RowReading, RowJsonIsTheJsonOfTheRecordTheRowReadsAs) {
    TempStore store;
    for (int i = 1; i <= 7; ++i) insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET note = NULL, is_synced = NULL, id = -2 WHERE id = 2");
    exec_sql("UPDATE fit_tests SET company = x'3432', mask = x'', model = x'00ff', is_synced = 'yes' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET location = CAST(x'c328' AS TEXT), sync_id = CAST(x'ff' AS TEXT), "
             "is_synced = 4294967296, deleted_at = 7 WHERE id = 4");
    exec_sql("UPDATE fit_tests SET created_at = NULL, updated_at = x'37', is_synced = -2147483648, "
             "last_name = 'q\"b\\s' || char(10) || char(31) || char(127) || 'ü' WHERE id = 5");
    exec_sql("UPDATE fit_tests SET sync_id = 's', updated_at = 'u', deleted_at = 'd', is_synced = 2147483647, "
             "first_name = 12.5 WHERE id = 6");
    exec_sql("UPDATE fit_tests SET is_synced = 2147483648 WHERE id = 7");
    auto pairs = db([](Connection& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
        auto stmt = c.prepare("SELECT * FROM fit_tests ORDER BY id");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        // The column map is built once from the statement and reused for every row it steps.
        const velnor::database::detail::ColumnMap map(*stmt);
        std::vector<std::pair<std::string, std::string>> out;
        // A step error is dereferenced unchecked; the loop ends when step gives false.
        while (*stmt->step()) {
            auto record = velnor::database::detail::read_row(*stmt, map);
            EXPECT_TRUE(record.has_value());
            std::string direct, as_string;
            // The fourth argument also collects the row's JSON in escaped form. It must equal
            // append_escaped applied to the record's JSON, checked at the next comparison.
            velnor::database::detail::append_row_json(direct, *stmt, map, &as_string);
            const std::string json = velnor::database::models::to_json(*record);
            std::string escaped;
            velnor::json::append_escaped(escaped, json);
            EXPECT_EQ(as_string, escaped);
            out.emplace_back(json, direct);
        }
        return out;
    });
    ASSERT_TRUE(pairs.has_value());
    ASSERT_EQ(pairs->size(), 7u);
    // The direct row JSON must match to_json of the record the same row reads as, byte for byte.
    for (const auto& [expected, direct] : *pairs) EXPECT_EQ(direct, expected);
}

TEST(RowReading, ColumnsAreFoundByNameWhateverTheirOrder) {
    TempStore store;
    insert(sample_record(1));
    auto rec = db([](Connection& c) -> Result<FitTestRecord> {
        // The columns come in an order unlike the table's, so a reader going by position would
        // misplace them.
        auto stmt = c.prepare("SELECT overall_pass, created_at, last_name, id FROM fit_tests");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        EXPECT_TRUE(*stmt->step());
        return q::row_to_record(*stmt);
    });
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->id, 1);
    EXPECT_EQ(rec->last_name, "Smith1");
    EXPECT_EQ(rec->overall_pass, sample_record(1).overall_pass);
    // Columns absent from the result take their defaults: empty text, or nullopt for optional
    // fields.
    EXPECT_EQ(rec->company, "");       // not in the result
    EXPECT_EQ(rec->sync_id, std::nullopt);
    // Without an id column the row cannot be read.
    auto no_id = db([](Connection& c) -> Result<FitTestRecord> {
        auto stmt = c.prepare("SELECT created_at FROM fit_tests");
        // The prepare result is dereferenced unchecked here.
        EXPECT_TRUE(*stmt->step());
        return q::row_to_record(*stmt);
    });
    EXPECT_EQ(no_id.error().to_string(), "Database error: Invalid column name: id");
}

TEST(Lists, EngineFailureWhileSteppingFailsTheList) {
    TempStore store;
    for (int i = 1; i <= 30; ++i) insert(sample_record(i));
    struct Case {
        const char* what;
        std::function<Result<std::size_t>(Connection&)> run;
    };
    // Only the size of a list is kept, so every case, whatever its record type, compares the same
    // way.
    auto size_of = [](auto r) -> Result<std::size_t> {
        if (!r) return std::unexpected(std::move(r).error());
        return r->size();
    };
    const Case cases[] = {
        {"export", [&](Connection& c) { return size_of(q::get_all_records_for_export(c)); }},
        {"by ids", [&](Connection& c) { return size_of(q::get_records_by_ids(c, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})); }},
        {"pending", [&](Connection& c) { return size_of(q::get_records_pending_sync(c)); }},
        {"page",
         [&](Connection& c) -> Result<std::size_t> {
             auto p = q::get_records(c, 1, 50, std::nullopt);
             if (!p) return std::unexpected(std::move(p).error());
             return p->records.size();
         }},
    };
    for (const auto& c : cases) {
        // Interrupt the engine after some work, once rows are already being produced.
        auto r = db([&](Connection& x) -> Result<std::size_t> {
            // The handler keeps a pointer to this local counter, so it is removed at the end of
            // this lambda, before the counter goes out of scope. Later queries on the connection
            // are then not interrupted.
            int ticks = 0;
            // SQLite calls the handler about every 20 virtual-machine steps. A nonzero return
            // stops the statement, and here that happens from the sixth call on, after some rows
            // have already come back.
            sqlite3_progress_handler(
                x.handle(), 20, [](void* p) { return ++*static_cast<int*>(p) > 5 ? 1 : 0; }, &ticks);
            auto out = c.run(x);
            sqlite3_progress_handler(x.handle(), 0, nullptr, nullptr);
            return out;
        });
        // The list must fail as a whole rather than hand back the rows read before the interrupt.
        ASSERT_FALSE(r.has_value()) << c.what << " answered " << *r << " records";
        EXPECT_EQ(r.error().to_string(), "Database error: interrupted") << c.what;
    }
}

TEST(SmartDelete, RowStateTransitions) {
    struct Case {
        const char* state;
        const char* setup;
        bool row_left;
        const char* expected;  // a condition that holds for row 1 afterwards
    };
    // From the cases: a row without a sync id is removed outright. A row with a sync id, even an
    // empty one, stays with deleted_at stamped, is_synced reset to 0, updated_at moved forward and
    // the sync id kept. A row already soft-deleted gets a newer deleted_at.
    const Case cases[] = {
        {"new local", "", false, nullptr},
        {"synchronised live", "UPDATE fit_tests SET sync_id = 'S1', is_synced = 1, updated_at = '2020-01-01 00:00:00'",
         true, "deleted_at IS NOT NULL AND is_synced = 0 AND updated_at > '2020-01-01 00:00:00' AND sync_id = 'S1'"},
        {"soft-deleted, pushed again",
         "UPDATE fit_tests SET sync_id = 'S1', is_synced = 1, deleted_at = '2020-01-01 00:00:00', "
         "updated_at = '2020-01-01 00:00:00'",
         true, "deleted_at > '2020-01-01 00:00:00' AND is_synced = 0 AND updated_at > '2020-01-01 00:00:00'"},
        {"empty sync id counts as one", "UPDATE fit_tests SET sync_id = ''", true, "deleted_at IS NOT NULL"},
    };
    for (const auto& c : cases) {
        // Each case gets its own store, so the inserted row is always id 1.
        TempStore store;
        insert(sample_record(1));
        // An empty setup string means the row is left as inserted.
        if (*c.setup) exec_sql(c.setup);
        auto r = db([](Connection& x) { return q::smart_delete_record(x, 1); });
        ASSERT_TRUE(r.has_value()) << c.state << ": " << r.error().to_string();
        EXPECT_EQ(count("WHERE id = 1"), c.row_left ? 1 : 0) << c.state;
        if (c.expected) {
            EXPECT_EQ(count(std::string("WHERE id = 1 AND ") + c.expected), 1) << c.state;
        }
        // Either way the row no longer counts as live.
        EXPECT_EQ(*db([](Connection& x) { return q::get_record_count(x); }), 0) << c.state;
    }
    TempStore store;
    auto missing = db([](Connection& x) { return q::smart_delete_record(x, 42); });
    EXPECT_EQ(missing.error().to_string(), "Record not found: Record 42 not found");
    // Asking whether a missing row has a sync id is NotFound too, not false.
    EXPECT_EQ(db([](Connection& x) { return q::record_has_sync_id(x, 42); }).error().kind(), AppError::Kind::NotFound);
}

TEST(SmartDelete, BatchStopsAtTheFirstFailure) {
    TempStore store;
    for (int i = 1; i <= 4; ++i) insert(sample_record(i));
    // Only row 4 is known to the server, so deleting it soft-deletes it and it can be deleted
    // again.
    exec_sql("UPDATE fit_tests SET sync_id = 'S' || id WHERE id = 4");
    // An empty list deletes nothing and answers 0.
    EXPECT_EQ(*db([](Connection& x) { return q::smart_delete_records_batch(x, {}); }), 0u);

    // Row 1 is handled, then 99 fails, and the work done before the failure stays in the store.
    auto r = db([](Connection& x) { return q::smart_delete_records_batch(x, {1, 99, 2}); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Record not found: Record 99 not found");
    EXPECT_EQ(count("WHERE id = 1"), 0);  // handled before the failure
    EXPECT_EQ(count("WHERE id = 2"), 1);  // not touched

    // A soft-deleted row can be deleted again; a removed one cannot.
    EXPECT_EQ(*db([](Connection& x) { return q::smart_delete_records_batch(x, {4, 4}); }), 2u);
    auto twice = db([](Connection& x) { return q::smart_delete_records_batch(x, {3, 3}); });
    // Row 3 is local, so the first mention removes it and the second finds nothing.
    EXPECT_EQ(twice.error().to_string(), "Record not found: Record 3 not found");
}

// The batch gives what one smart delete after another gives (rows, stamps, sync bookkeeping, answer or
// failure), in one commit.
TEST(SmartDelete, BatchIsTheOneByOneDeleteInOneCommit) {
    struct Case {
        std::vector<std::int64_t> ids;
    };
    // Rows 1-3 local, 4-6 known to the server, 7 soft-deleted, 8 with an unreadable sync id.
    const Case cases[] = {{{1, 2, 3}}, {{4, 5, 6}}, {{6, 1, 4, 2}}, {{4, 4, 7}}, {{1, 99, 2}}, {{4, 3, 3, 5}},
                          {{2, 8, 1}}, {{99}}, {{7, 6, 5, 4, 3, 2, 1}}};
    // Per row: the id, whether it is deleted, is_synced, whether updated_at is set, and whether
    // deleted_at equals updated_at (IS treats two NULLs as equal) or is NULL.
    auto state = [] {
        return rows_text("SELECT id, deleted_at IS NOT NULL, is_synced, updated_at IS NOT NULL, "
                         "deleted_at IS updated_at OR deleted_at IS NULL FROM fit_tests ORDER BY id");
    };
    auto fill = [] {
        for (int i = 1; i <= 8; ++i) insert(sample_record(i));
        exec_sql("UPDATE fit_tests SET sync_id = 'S' || id, is_synced = 1, updated_at = '2024-01-01 00:00:00' WHERE id >= 4");
        exec_sql("UPDATE fit_tests SET deleted_at = '2024-02-01 00:00:00' WHERE id = 7");
        // An integer sync id in a text column is the unreadable sync id the cases refer to.
        exec_sql("UPDATE fit_tests SET sync_id = 5 WHERE id = 8");
    };
    for (const auto& c : cases) {
        std::string expected_state, expected_answer;
        {
            TempStore store;
            fill();
            // The reference run deletes one id at a time outside any shared transaction;
            // VELNOR_TRY stops at the first failure, just as the batch is required to.
            auto r = db([&](Connection& x) -> Result<std::uint64_t> {
                for (auto id : c.ids) VELNOR_TRY(q::smart_delete_record(x, id));
                return c.ids.size();
            });
            // The answer is kept as text, either the count or the error message, so success and
            // failure compare the same way.
            expected_answer = r ? std::to_string(*r) : r.error().to_string();
            expected_state = state();
        }
        TempStore store;
        fill();
        // The batch must add exactly one commit, even when it fails, as with {99}.
        const auto before = q::commit_generation();
        auto r = db([&](Connection& x) { return q::smart_delete_records_batch(x, c.ids); });
        EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), expected_answer) << c.ids.size();
        EXPECT_EQ(state(), expected_state) << expected_answer;
        const auto after = q::commit_generation();
        ASSERT_TRUE(before && after) << expected_answer;
        EXPECT_EQ(after->commits, before->commits + 1) << expected_answer;
    }
}

// Lists longer than one chunk, whose rows are visited in id order: the outcome is still that of one smart delete
// after another in list order, also where the failing place is met only after later places were deleted.
TEST(SmartDelete, ALongBatchIsTheOneByOneDeleteInOneCommit) {
    // 200 rows beyond one chunk force a second chunk.
    constexpr int ROWS = static_cast<int>(q::DELETE_CHUNK) + 200;
    std::vector<std::int64_t> down;  // ROWS .. 1
    for (int id = ROWS; id >= 1; --id) down.push_back(id);
    // Takes the list by value and inserts `id` at place `at` of its own copy, leaving `down`
    // unchanged for the next case.
    auto with = [](std::vector<std::int64_t> ids, std::size_t at, std::int64_t id) {
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), id);
        return ids;
    };
    struct Case {
        const char* what;
        std::vector<std::int64_t> ids;
    };
    // Rows 1..ROWS, every third one known to the server.
    const Case cases[] = {
        {"all, last id first", down},
        {"a missing id at place 10, met last in id order", with(down, 10, 99'999)},
        {"a removed row mentioned again at the end", with(down, down.size(), 2)},
        {"a soft-deleted row mentioned again early", with(down, 5, 3)},
        {"a removed row mentioned again at place 3, removed first at a later place", with(down, 3, 1)},
    };
    auto state = [] { return rows_text("SELECT id, deleted_at IS NOT NULL, is_synced FROM fit_tests ORDER BY id"); };
    auto fill = [] {
        ASSERT_TRUE(db([](Connection& c) -> Result<void> {
            // All inserts share one transaction so that filling thousands of rows stays quick.
            auto tx = velnor::database::Transaction::begin(c);
            if (!tx) return std::unexpected(tx.error());
            for (int i = 1; i <= ROWS; ++i) {
                auto id = q::insert_record(c, sample_record(i));
                if (!id) return std::unexpected(id.error());
            }
            return tx->commit();
        }));
        // Rows with ids divisible by 3 get a sync id and are marked synced, so deleting them
        // soft-deletes rather than removes.
        exec_sql("UPDATE fit_tests SET sync_id = 'S' || id, is_synced = 1 WHERE id % 3 = 0");
    };
    for (const auto& c : cases) {
        std::string expected_state, expected_answer;
        {
            TempStore store;
            fill();
            // One after another, in one transaction to keep the test short; the failure ends the list.
            auto r = db([&](Connection& x) -> Result<std::uint64_t> {
                auto tx = velnor::database::Transaction::begin(x);
                if (!tx) return std::unexpected(tx.error());
                std::optional<AppError> failure;
                for (auto id : c.ids)
                    if (auto one = q::smart_delete_record(x, id); !one) {
                        failure = one.error();
                        break;
                    }
                // The commit comes before the failure is reported, so deletes made before the
                // failure stay, as they would without a transaction.
                VELNOR_TRY(tx->commit());
                if (failure) return std::unexpected(*failure);
                return c.ids.size();
            });
            expected_answer = r ? std::to_string(*r) : r.error().to_string();
            expected_state = state();
        }
        TempStore store;
        fill();
        // Each (done, total) pair the progress callback gives is recorded for the check below.
        std::vector<std::pair<std::size_t, std::size_t>> steps;
        const auto before = q::commit_generation();
        auto r = db([&](Connection& x) {
            return q::smart_delete_records_batch(x, c.ids, [&](std::size_t done, std::size_t total) { steps.emplace_back(done, total); });
        });
        EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), expected_answer) << c.what;
        EXPECT_EQ(state(), expected_state) << c.what;
        const auto after = q::commit_generation();
        ASSERT_TRUE(before && after) << c.what;
        // Failing lists count too: one commit whatever the outcome.
        EXPECT_EQ(after->commits, before->commits + 1) << c.what;
        // A step after each chunk of distinct ids.
        const std::size_t distinct = std::set(c.ids.begin(), c.ids.end()).size();
        std::vector<std::pair<std::size_t, std::size_t>> expected_steps;
        // done steps k times the chunk for k from 1 while (k-1) times the chunk is below distinct,
        // giving ceil(distinct / DELETE_CHUNK) steps, the last capped at distinct. Every case,
        // failing ones included, must report all of them.
        for (std::size_t done = q::DELETE_CHUNK; done < distinct + q::DELETE_CHUNK; done += q::DELETE_CHUNK)
            expected_steps.emplace_back(std::min(done, distinct), distinct);
        EXPECT_EQ(steps, expected_steps) << c.what;
    }
}

TEST(ClearAllRecords, RemovesEveryRowCountsTheLiveOnesAndIdsKeepGrowing) {
    TempStore store;
    for (int i = 1; i <= 5; ++i) insert(sample_record(i));
    // Rows 4 and 5 get a sync id and deleted_at, so of five rows three remain live.
    exec_sql("UPDATE fit_tests SET sync_id = 'S' || id, deleted_at = datetime('now') WHERE id > 3");
    exec_sql("INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
    // The two soft-deleted rows go too, but the answer counts only the three the pages showed.
    EXPECT_EQ(*db([](Connection& x) { return q::clear_all_records(x); }), 3u);
    EXPECT_EQ(count(""), 0);
    // The next id is 6 after the clear: ids are not reused.
    EXPECT_EQ(insert(sample_record(1)), 6);
    // Settings survive the clear.
    EXPECT_EQ(*db([](Connection& x) { return q::get_setting(x, "theme"); }), "dark");
}

}  // namespace

namespace {

// The engine's own order of the live rows, as "ORDER BY created_at DESC, id DESC" gives it.
std::vector<std::int64_t> engine_order(std::uint32_t limit, std::uint32_t offset, const std::string& where = "") {
    // `where` is added after the deleted_at filter, so it must begin with AND. Limit and offset
    // are bound, not pasted in.
    return *db([&](Connection& c) -> Result<std::vector<std::int64_t>> {
        auto stmt = c.prepare("SELECT id FROM fit_tests WHERE deleted_at IS NULL " + where +
                              " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        VELNOR_TRY(stmt->bind_int64(1, limit));
        VELNOR_TRY(stmt->bind_int64(2, offset));
        std::vector<std::int64_t> out;
        while (*stmt->step()) out.push_back(stmt->column_int64(0));
        return out;
    });
}

// SQLite orders NULL below numbers, numbers below text, and text below blobs. Descending, the blob
// comes first, then text, then numbers, then NULLs, with ties broken by id. Row 11's shorter text
// sorts below the full timestamps.
TEST(ListOrder, PagesAndExportFollowTheEnginesOrderForEveryKindOfValue) {
    TempStore store;
    for (int i = 1; i <= 12; ++i) insert(sample_record(i));
    // created_at of every storage class, with ties; rows 3, 6, 8 and 10 cannot be read.
    exec_sql("UPDATE fit_tests SET created_at = CASE id "
             "WHEN 1 THEN '2024-01-01 10:00:00' WHEN 2 THEN '2024-01-01 10:00:00' WHEN 3 THEN 20240101 "
             "WHEN 4 THEN NULL WHEN 5 THEN '2023-12-31 23:59:59' WHEN 6 THEN 3.5 WHEN 7 THEN '2024-01-01 10:00:00' "
             "WHEN 8 THEN x'ff' WHEN 9 THEN NULL WHEN 10 THEN 20240101 WHEN 11 THEN '2024-01-01 10:00:0' "
             "ELSE '2025-06-01 00:00:00' END");
    exec_sql("UPDATE fit_tests SET deleted_at = 'x', sync_id = 's' WHERE id = 12");
    // These rows fail to read, so the page drops them where the engine's order has them. The page
    // may then be short, but it never takes rows from the next page.
    const std::set<std::int64_t> unreadable = {3, 6, 8, 10};
    auto readable = [&](std::vector<std::int64_t> ids) {
        std::erase_if(ids, [&](std::int64_t id) { return unreadable.count(id) > 0; });
        return ids;
    };
    for (std::uint32_t size = 1; size <= 12; ++size) {
        // Each page size is tried up to one page past the last full one, so empty trailing pages
        // are checked as well.
        for (std::uint32_t p = 1; p <= 12 / size + 1; ++p) {
            auto got = page(p, size);
            EXPECT_EQ(ids_of(got.records), readable(engine_order(size, (p - 1) * size))) << "page " << p << " of " << size;
            // The total counts the 11 live rows, the unreadable ones included; row 12 is
            // soft-deleted.
            EXPECT_EQ(got.total, 11);
        }
    }
    auto all = db([](Connection& c) { return q::get_all_records_for_export(c); });
    EXPECT_EQ(ids_of(*all), readable(engine_order(100, 0)));
    // Row 12 is asked for but soft-deleted, so the engine's filter leaves it out.
    auto some = db([](Connection& c) { return q::get_records_by_ids(c, {9, 1, 2, 4, 5, 7, 11, 12}); });
    EXPECT_EQ(ids_of(*some), readable(engine_order(100, 0, "AND id IN (9, 1, 2, 4, 5, 7, 11)")));
}

TEST(ListOrder, SearchPagesFollowTheEnginesOrder) {
    TempStore store;
    for (int i = 1; i <= 30; ++i) {
        auto r = sample_record(i);
        // Every row whose id is not a multiple of 3 gets "Acme", which makes 20 of the 30.
        r.company = i % 3 ? "Acme" : "Other";
        insert(r);
    }
    // created_at follows id modulo 4, so there are many ties and paging rests on the id tie-break.
    exec_sql("UPDATE fit_tests SET created_at = '2024-01-0' || (id % 4) || ' 00:00:00'");
    for (std::uint32_t p = 1; p <= 4; ++p) {
        // The lowercase search finds "Acme" through LIKE's ASCII case folding, and the pages must
        // follow the engine's order for the same filter.
        auto got = page(p, 4, "acm");
        EXPECT_EQ(ids_of(got.records), engine_order(4, (p - 1) * 4, "AND company LIKE '%acm%'")) << p;
        EXPECT_EQ(got.total, 20);
        // 20 matches in pages of 4 give 5 pages.
        EXPECT_EQ(got.total_pages, 5u);
    }
}

}  // namespace
