#include "database/schema.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/models.hpp"
#include "support/store_fixtures.hpp"

using velnor::database::Connection;
using velnor::database::query_int64;
using velnor::testing::TempDir;
namespace schema = velnor::database::schema;

namespace {

std::vector<std::string> columns(Connection& c) {
    auto stmt = c.prepare("PRAGMA table_info(fit_tests)");
    std::vector<std::string> out;
    while (*stmt->step()) out.emplace_back(stmt->column_text(1));
    return out;
}

std::int64_t index_count(Connection& c) {
    return *query_int64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
}

// The fit_tests table of an older version: every data column but those left out, and created_at.
std::string old_table(std::initializer_list<std::string_view> left_out, std::string_view extra = "") {
    std::string sql = "CREATE TABLE fit_tests (id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const auto& f : velnor::database::models::DATA_FIELDS) {
        if (std::find(left_out.begin(), left_out.end(), f.name) != left_out.end()) continue;
        sql += ", " + std::string(f.name) + " TEXT";
    }
    sql += ", created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP";
    sql += extra;
    return sql + ")";
}

struct OldFile {
    TempDir dir;
    Connection conn;
    explicit OldFile(const std::string& create_table) {
        auto c = Connection::open(dir / "old.sqlite");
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
    ASSERT_EQ(cols.size(), 54u);
    EXPECT_EQ(std::vector<std::string>(cols.end() - 6, cols.end()),
              (std::vector<std::string>{"created_at", "fit_test_operator", "sync_id", "updated_at", "deleted_at",
                                        "is_synced"}));
    EXPECT_EQ(index_count(f.conn), 16);
    EXPECT_EQ(*query_int64(f.conn, "SELECT COUNT(*) FROM fit_tests WHERE is_synced = 0 AND sync_id IS NULL AND "
                                   "updated_at IS NULL AND deleted_at IS NULL AND last_name = 'Old'"),
              1);
}

TEST(Schema, VersionOneGainsTheSyncColumns) {
    OldFile f(old_table({}));
    ASSERT_TRUE(schema::create_schema(f.conn).has_value());
    auto cols = columns(f.conn);
    ASSERT_EQ(cols.size(), 54u);
    EXPECT_EQ(cols[10], "fit_test_operator");
    EXPECT_EQ(cols.back(), "is_synced");
    EXPECT_EQ(index_count(f.conn), 16);
}

TEST(Schema, FileWithSyncIdIsTakenAsUpToDate) {
    // Written by a version that stopped half-way through the sync columns: the probe finds sync_id.
    OldFile f(old_table({}, ", sync_id TEXT"));
    ASSERT_TRUE(schema::create_schema(f.conn).has_value());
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
    EXPECT_EQ(index_count(f.conn), 6);
    EXPECT_FALSE(f.conn.prepare("SELECT sync_id FROM fit_tests").has_value());
}

TEST(Schema, BrokenTableFailsWithTheEngineMessage) {
    TempDir dir;
    auto c = Connection::open(dir / "v.sqlite");
    ASSERT_TRUE(c->execute("CREATE VIEW fit_tests AS SELECT 1 AS id").has_value());
    auto r = schema::create_schema(*c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database error: views may not be indexed");
}

}  // namespace
