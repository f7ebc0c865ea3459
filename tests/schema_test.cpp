/*
 * Tests the schema migrations against files holding older layouts of the fit_tests table. OldFile
 * builds such a file with one row and create_schema upgrades it. The helpers columns and
 * index_count read back the column names and the number of idx_ indexes. The cases are a full
 * upgrade from either older layout, a file whose sync_id column makes it count as current, a
 * migration that fails part way and must roll back, and a view in place of the table. They also
 * check needs_upgrade, and the progress callback while a populated previous store is upgraded.
 */
#include "database/schema.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/models.hpp"
#include "database/queries.hpp"
#include "support/store_fixtures.hpp"

using velnor::database::Connection;
using velnor::database::query_int64;
using velnor::testing::TempDir;
namespace schema = velnor::database::schema;

namespace {

// This returns the column names in table order, since field 1 of each table_info row is the column
// name; the loop ends when step yields false.
std::vector<std::string> columns(Connection& c) {
    auto stmt = c.prepare("PRAGMA table_info(fit_tests)");
    std::vector<std::string> out;
    while (*stmt->step()) out.emplace_back(stmt->column_text(1));
    return out;
}

// Only names starting with idx_ are counted, so the automatic indexes SQLite names
// sqlite_autoindex_... stay out of the count.
std::int64_t index_count(Connection& c) {
    return *query_int64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
}

// The fit_tests table of an older version: every data column but those left out, and created_at.
std::string old_table(std::initializer_list<std::string_view> left_out, std::string_view extra = "") {
    std::string sql = "CREATE TABLE fit_tests (id INTEGER PRIMARY KEY AUTOINCREMENT";
    // The data columns follow DATA_FIELDS order, each typed TEXT, so leaving out
    // "fit_test_operator" gives the layout that lacks only that column.
    for (const auto& f : velnor::database::models::DATA_FIELDS) {
        if (std::find(left_out.begin(), left_out.end(), f.name) != left_out.end()) continue;
        sql += ", " + std::string(f.name) + " TEXT";
    }
    // created_at comes after every data field, which is why the columns the upgrade adds appear
    // after it in the tests below.
    sql += ", created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP";
    // extra is appended verbatim inside the parentheses, so it must begin with a comma, as ",
    // sync_id TEXT" does.
    sql += extra;
    return sql + ")";
}

// Because dir is declared before conn, the connection is destroyed before the temporary folder is
// removed. The single row ('7', 'Old') is what the migration must keep.
struct OldFile {
    TempDir dir;
    Connection conn;
    explicit OldFile(const std::string& create_table) {
        auto c = Connection::open(dir / "old.sqlite");
        // These are non-fatal checks: a failure is reported and the test continues to its own
        // assertions.
        EXPECT_TRUE(c.has_value());
        conn = std::move(*c);
        EXPECT_TRUE(conn.execute(create_table).has_value());
        EXPECT_TRUE(conn.execute("INSERT INTO fit_tests (id_number, last_name) VALUES ('7', 'Old')").has_value());
    }
};

TEST(Schema, VersionZeroGainsAllFiveColumns) {
    OldFile f(old_table({"fit_test_operator"}));
    ASSERT_TRUE(schema::create_schema(f.conn).has_value());
    auto cols = columns(f.conn);
    // The expected 54 counts id, every data field, created_at and the four sync columns. With
    // fit_test_operator left out, the upgrade appends it right after created_at and before the
    // sync columns.
    ASSERT_EQ(cols.size(), 54u);
    EXPECT_EQ(std::vector<std::string>(cols.end() - 6, cols.end()),
              (std::vector<std::string>{"created_at", "fit_test_operator", "sync_id", "updated_at", "deleted_at",
                                        "is_synced"}));
    // A full migration leaves 17 idx_ indexes, against the 6 left where the sync step did not run,
    // as the tests below show.
    EXPECT_EQ(index_count(f.conn), 17);
    // The existing row must come through with is_synced 0 and with sync_id, updated_at and
    // deleted_at null.
    EXPECT_EQ(*query_int64(f.conn, "SELECT COUNT(*) FROM fit_tests WHERE is_synced = 0 AND sync_id IS NULL AND "
                                   "updated_at IS NULL AND deleted_at IS NULL AND last_name = 'Old'"),
              1);
}

TEST(Schema, VersionOneGainsTheSyncColumns) {
    OldFile f(old_table({}));
    ASSERT_TRUE(schema::create_schema(f.conn).has_value());
    auto cols = columns(f.conn);
    ASSERT_EQ(cols.size(), 54u);
    // In this layout fit_test_operator stays at its DATA_FIELDS position rather than moving to the
    // end.
    EXPECT_EQ(cols[10], "fit_test_operator");
    EXPECT_EQ(cols.back(), "is_synced");
    EXPECT_EQ(index_count(f.conn), 17);
}

TEST(Schema, FileWithSyncIdIsTakenAsUpToDate) {
    // Written by a version that stopped half-way through the sync columns: the probe finds sync_id.
    OldFile f(old_table({}, ", sync_id TEXT"));
    ASSERT_TRUE(schema::create_schema(f.conn).has_value());
    // Because only sync_id is probed, the remaining sync columns are never added; the last column
    // stays sync_id and is_synced cannot be selected.
    EXPECT_EQ(columns(f.conn).back(), "sync_id");
    EXPECT_EQ(index_count(f.conn), 6);
    auto r = f.conn.execute("SELECT is_synced FROM fit_tests");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database error: no such column: is_synced");
}

TEST(Schema, InterruptedMigrationLeavesTheFileAsItWas) {
    // updated_at already exists, so the second statement of the sync migration fails after the first ran.
    OldFile f(old_table({}, ", updated_at TEXT"));
    const auto before = columns(f.conn);
    auto r = schema::create_schema(f.conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database error: duplicate column name: updated_at");
    // sync_id was rolled back with the rest, so the next start repeats the migration instead of
    // taking the file as up to date.
    EXPECT_EQ(columns(f.conn), before);
    // Only the 6 indexes that exist without the sync step remain after the rollback.
    EXPECT_EQ(index_count(f.conn), 6);
    EXPECT_FALSE(f.conn.prepare("SELECT sync_id FROM fit_tests").has_value());
}

TEST(Schema, BrokenTableFailsWithTheEngineMessage) {
    TempDir dir;
    auto c = Connection::open(dir / "v.sqlite");
    // Here a view takes the table's name, and the expected error is SQLite's own text behind the
    // "Database error: " prefix.
    ASSERT_TRUE(c->execute("CREATE VIEW fit_tests AS SELECT 1 AS id").has_value());
    auto r = schema::create_schema(*c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database error: views may not be indexed");
}

// The objects of the schema, one line each.
std::vector<std::string> schema_objects(Connection& c) {
    // Each schema object becomes one comparable string. Ordering by type and name lets the lists
    // from two files be compared with ==, including the stored SQL text.
    auto stmt = c.prepare("SELECT type || ' ' || name || ' ' || tbl_name || ' ' || coalesce(sql, '') FROM sqlite_master "
                          "ORDER BY type, name");
    std::vector<std::string> out;
    while (*stmt->step()) out.emplace_back(stmt->column_text(0));
    return out;
}

// A store of the current schema with `rows` records, left as the previous version kept it.
Connection previous_store(const std::filesystem::path& file, int rows) {
    auto c = velnor::database::connection::open_database(file);
    EXPECT_TRUE(c.has_value());
    // All inserts share one transaction, which is committed before make_previous_schema reshapes
    // the store.
    EXPECT_TRUE(c->execute("BEGIN").has_value());
    for (int n = 1; n <= rows; ++n) EXPECT_TRUE(velnor::database::queries::insert_record(*c, velnor::testing::sample_record(n)).has_value());
    EXPECT_TRUE(c->execute("COMMIT").has_value());
    EXPECT_TRUE(velnor::testing::make_previous_schema(*c).has_value());
    return std::move(*c);
}

TEST(Schema, NeedsAnUpgradeOnlyWhereAStoredTableMigrates) {
    TempDir dir;
    auto fresh = Connection::open(dir / "new.sqlite");
    // A bare Connection::open file has no fit_tests table and needs no upgrade, and neither does a
    // store opened through open_database.
    EXPECT_FALSE(*schema::needs_upgrade(*fresh));
    auto current = velnor::database::connection::open_database(dir / "current.sqlite");
    EXPECT_FALSE(*schema::needs_upgrade(*current));
    auto previous = previous_store(dir / "previous.sqlite", 3);
    EXPECT_TRUE(*schema::needs_upgrade(previous));
    OldFile version_one(old_table({}));
    EXPECT_TRUE(*schema::needs_upgrade(version_one.conn));
    OldFile version_zero(old_table({"fit_test_operator"}));
    EXPECT_TRUE(*schema::needs_upgrade(version_zero.conn));
}

TEST(Schema, UpgradeOfAPreviousStoreReportsItsWorkAndEndsAsAFreshStore) {
    TempDir dir;
    auto fresh = velnor::database::connection::open_database(dir / "fresh.sqlite");
    ASSERT_TRUE(fresh.has_value());
    // The row counts 0, 1 and 450 cover the empty store and the counts behind the trigram
    // expectation below.
    for (int rows : {0, 1, 450}) {
        SCOPED_TRACE(rows);
        auto c = previous_store(dir / ("previous-" + std::to_string(rows) + ".sqlite"), rows);
        std::vector<schema::UpgradeProgress> seen;
        ASSERT_TRUE(schema::create_schema(c, [&](const schema::UpgradeProgress& p) { seen.push_back(p); }).has_value());
        ASSERT_TRUE(schema::create_settings_tables(c).has_value());
        // After the upgrade plus the settings tables, the sqlite_master dump must match a freshly
        // opened store object for object.
        EXPECT_EQ(schema_objects(c), schema_objects(*fresh));
        EXPECT_FALSE(*schema::needs_upgrade(c));
        // The search index holds exactly the stored rows.
        EXPECT_TRUE(c.execute("INSERT INTO fit_tests_search(fit_tests_search) VALUES ('integrity-check')").has_value());
        // The trigrams of "Smith1": Smith1, Smith10..19, Smith100..199.
        EXPECT_EQ(*query_int64(c, "SELECT COUNT(*) FROM fit_tests_search WHERE fit_tests_search MATCH "
                                  "'smi AND mit AND ith AND th1'"),
                  rows == 0 ? 0 : rows == 1 ? 1 : 111);
        // Progress must start at 0 done, never go back, keep one total, and end at done == total.
        // The total is zero only for an empty store.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().done, 0u);
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_GE(seen[i].done, seen[i - 1].done);
            EXPECT_EQ(seen[i].total, seen.front().total);
        }
        EXPECT_EQ(seen.back().done, seen.back().total);
        EXPECT_EQ(seen.back().total > 0, rows > 0);
    }
}

}  // namespace
