// The store's read path at scale: the search index gives the same answers as the plain LIKE scan, the list
// order comes from its index, an older database gains the indexes on open, and the journal is a
// write-ahead log that a checkpoint folds back into the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/store_fixtures.hpp"

using velnor::Result;
using velnor::database::Connection;
using velnor::database::query_int64;
using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;
using velnor::testing::exec_sql;
using velnor::testing::sample_record;
using velnor::testing::TempDir;
using velnor::testing::TempStore;
namespace q = velnor::database::queries;
namespace conn = velnor::database::connection;

namespace {

template <class F>
auto db(F&& f) {
    return conn::with_connection(std::forward<F>(f));
}

std::vector<std::int64_t> ids_of(const std::vector<FitTestRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.id.value_or(-1));
    return out;
}

// The live rows matching the plain LIKE rule, in list order.
std::vector<std::int64_t> like_scan(const std::string& term) {
    // Builds the reference answer: the eight searched columns joined by OR, all bound to the one
    // parameter ?1, with the term wrapped in % so any % or _ inside it keeps its LIKE meaning.
    // Soft-deleted rows are left out, and the order matches the list order the search must
    // reproduce.
    return *db([&](Connection& c) -> Result<std::vector<std::int64_t>> {
        std::string where;
        for (auto col : {"id_number", "last_name", "first_name", "company", "location", "respirator", "manufacturer",
                         "model"}) {
            where += std::string(where.empty() ? "" : " OR ") + col + " LIKE ?1";
        }
        auto stmt = c.prepare("SELECT id FROM fit_tests WHERE deleted_at IS NULL AND (" + where +
                              ") ORDER BY created_at DESC, id DESC");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        VELNOR_TRY(stmt->bind_text(1, "%" + term + "%"));
        std::vector<std::int64_t> out;
        while (*stmt->step()) out.push_back(stmt->column_int64(0));
        return out;
    });
}

// Every page of the search, three records a page, joined.
std::vector<std::int64_t> searched(const std::string& term, std::int64_t& total) {
    // Page size 3 forces many page boundaries. For example, seven matches arrive as pages of 3, 3
    // and 1, then page 4 is empty and ends the loop. The total is overwritten each round, so it
    // keeps the value reported with the final, empty page.
    std::vector<std::int64_t> out;
    for (std::uint32_t p = 1;; ++p) {
        auto page = db([&](Connection& c) { return q::get_records(c, p, 3, term); });
        EXPECT_TRUE(page.has_value()) << page.error().to_string();
        // On a failed page the ids gathered so far are returned, so the comparison with the LIKE
        // scan also fails.
        if (!page.has_value()) return out;
        total = page->total;
        if (page->records.empty()) return out;
        for (auto id : ids_of(page->records)) out.push_back(id);
    }
}

std::int64_t add(const char* last, const char* first, const char* company, const char* model) {
    // The counter starts above the 1..40 used for the bulk rows, so these records get their own
    // sample data. The location cycles through three values: n = 1001 gives "Plant 2".
    static int n = 1000;
    auto r = sample_record(++n);
    r.last_name = last;
    r.first_name = first;
    r.company = company;
    r.model = model;
    r.location = "Plant " + std::to_string(n % 3);
    // The term "Needle" must therefore match none of these rows, since the reference scan never
    // looks at the note.
    r.note = "Needle in the note";  // not a searched column
    return velnor::testing::insert(r);
}

std::string id(std::int64_t v) { return std::to_string(v); }

TEST(SearchIndex, AnswersExactlyAsThePlainLikeScan) {
    TempStore store;
    for (int i = 1; i <= 40; ++i) velnor::testing::insert(sample_record(i));
    add("SMITH", "Ann", "Acme Steel Works", "8210 N95");
    add("Goldsmith", "Émile", "ACME STEEL", "6200");
    add("Müller", "Jürgen", "Straße & Söhne", "100% cotton");
    add("MÜLLER", "ÉMILE", "école du nord", "50_50");
    add("O\"Brien", "Seán", "Back\\slash Co", "D_1");
    add("O'Brien", "Zoë", "smith & smith", "A%B");
    // The five rows below each go through one change made straight in SQL, which the index has to
    // follow.
    const auto gone = add("Smithers", "Ann", "Acme", "7502");
    const auto removed = add("Zyxwright", "Ann", "Acme", "7502");
    const auto renamed = add("Oldname", "Ann", "Acme", "7502");
    const auto restored = add("Phoenix", "Ann", "Acme", "7502");
    const auto odd = add("Nullman", "Ann", "Acme", "7502");
    // Soft delete: the row stays in the table but both the scan and the search must drop it.
    exec_sql("UPDATE fit_tests SET deleted_at = datetime('now'), sync_id = 'g' WHERE id = " + id(gone));
    // A hard delete removes the row itself, so its search entry has to go too.
    exec_sql("DELETE FROM fit_tests WHERE id = " + id(removed));
    // After the rename, "Oldname" must find nothing and "Newname" must find this row.
    exec_sql("UPDATE fit_tests SET last_name = 'Newname' WHERE id = " + id(renamed));
    exec_sql("UPDATE fit_tests SET deleted_at = 'x', sync_id = 'r' WHERE id = " + id(restored));
    // Deleted and then restored, the row must be listed again.
    exec_sql("UPDATE fit_tests SET deleted_at = NULL WHERE id = " + id(restored));
    // A NULL company and an integer model check that the search treats them as the LIKE scan does.
    // The term "2345" matches inside the number's text.
    exec_sql("UPDATE fit_tests SET company = NULL, model = 12345 WHERE id = " + id(odd));
    // Leaves only three distinct days (id % 3 + 1), so most of the order comes from the id DESC
    // tie-break, and ties cross page boundaries.
    exec_sql("UPDATE fit_tests SET created_at = '2024-01-0' || (id % 3 + 1) || ' 00:00:00'");  // many ties

    const std::string terms[] = {
        // shorter than three characters: the plain scan
        "a", "Sm", "é", "%", "_", "%%", "__", "0",
        // long enough for the index, in every letter case
        "smith", "SMITH", "sMiTh", "acme steel", "ACME STEEL", "steel works", " steel", "eel ", "Zyxwright",
        "Smithers", "Oldname", "Newname", "Phoenix", "Needle", "Plant 2", "ID1", "2345",
        // non-ASCII: LIKE folds ASCII letters only
        "Müller", "MÜLLER", "müller", "ÉMILE", "émile", "Émile", "école", "ÉCOLE", "straße", "STRASSE", "Zoë",
        "Jürgen", "ürg",
        // wildcards of LIKE inside the term
        "sm_th", "s_ith", "a%e", "ac%el", "100%", "50_50", "%smith%", "s%h", "_mit", "D_1", "A%B", "Ol_n%e",
        "ll%r", "%%%", "___", "a_c", "Ü_L",
        // quotes, backslash, a long term and one that matches nothing
        "O\"Brien", "O'Brien", "\"", "k\\sl", "Back\\slash", "Acme Steel Works 8210 N95 and more", "nomatch",
    };
    for (const auto& term : terms) {
        std::int64_t total = -1;
        const auto expected = like_scan(term);
        // Both the joined pages and the reported total must match the reference for every term.
        // The term is printed so a failure names it.
        EXPECT_EQ(searched(term, total), expected) << "'" << term << "'";
        EXPECT_EQ(total, static_cast<std::int64_t>(expected.size())) << "'" << term << "'";
    }
    // Runs the full-text table's integrity-check command after all the direct inserts, updates and
    // deletes above.
    exec_sql("INSERT INTO fit_tests_search(fit_tests_search) VALUES ('integrity-check')");
}

TEST(SearchIndex, ClearingEmptiesItAndKeepsItsTriggers) {
    TempStore store;
    for (int i = 1; i <= 3; ++i) velnor::testing::insert(sample_record(i));
    auto candidates = [] {
        return *db([](Connection& c) {
            // Counts search-index entries for the fragment 'Smi', which each of the sample records
            // matches.
            return query_int64(c, "SELECT COUNT(*) FROM fit_tests_search WHERE fit_tests_search MATCH 'Smi'");
        });
    };
    EXPECT_EQ(candidates(), 3);
    // Clearing reports the number of records it removed, here the three inserted above.
    EXPECT_EQ(*db([](Connection& c) { return q::clear_all_records(c); }), 3u);
    EXPECT_EQ(candidates(), 0);
    // The three triggers survive the clear, so the index keeps following later writes.
    EXPECT_EQ(*db([](Connection& c) { return query_int64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"); }),
              3);
    // The delete trigger is back in force.
    const auto id = velnor::testing::insert(sample_record(4));
    // The insert trigger adds the new record to the index.
    EXPECT_EQ(candidates(), 1);
    ASSERT_TRUE(db([&](Connection& c) { return q::smart_delete_record(c, id); }).has_value());
    EXPECT_EQ(candidates(), 0);
}

TEST(ListIndex, PageAndCountAreReadFromTheIndexes) {
    TempStore store;
    // 200 rows plus ANALYZE give the planner statistics, so its plan reflects a populated table.
    for (int i = 1; i <= 200; ++i) velnor::testing::insert(sample_record(i));
    exec_sql("ANALYZE fit_tests");
    auto plan = [](const std::string& sql) {
        return *db([&](Connection& c) -> Result<std::string> {
            // Column 3 of each EXPLAIN QUERY PLAN row is its detail text. All rows are joined by
            // newlines so one find() checks the whole plan.
            auto stmt = c.prepare("EXPLAIN QUERY PLAN " + sql);
            if (!stmt) return std::unexpected(std::move(stmt).error());
            std::string out;
            while (*stmt->step()) out += std::string(stmt->column_text(3)) + "\n";
            return out;
        });
    };
    // A deep page (offset 100) in list order must come straight from idx_list_order. A TEMP B-TREE
    // line would mean a separate sort step.
    const auto page = plan("SELECT * FROM fit_tests WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC "
                           "LIMIT 50 OFFSET 100");
    EXPECT_NE(page.find("idx_list_order"), std::string::npos) << page;
    EXPECT_EQ(page.find("TEMP B-TREE"), std::string::npos) << page;
    // The live count is all rows less the soft-deleted ones, found through idx_deleted_at.
    const auto deleted = plan("SELECT COUNT(*) FROM fit_tests WHERE deleted_at IS NOT NULL");
    // The exact plan line shows the count is answered from the index alone, without reading table
    // rows.
    EXPECT_NE(deleted.find("SEARCH fit_tests USING COVERING INDEX idx_deleted_at (deleted_at>?)"), std::string::npos)
        << deleted;
}

// A database file as the previous version left it: every column, the ten indexes, no search index.
void write_previous_version(const std::filesystem::path& file) {
    auto c = Connection::open(file);
    ASSERT_TRUE(c.has_value());
    // id, then every data field as TEXT, then the bookkeeping columns with the defaults the older
    // schema had.
    std::string table = "CREATE TABLE fit_tests (id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const auto& f : DATA_FIELDS) table += ", " + std::string(f.name) + " TEXT";
    table += ", created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, sync_id TEXT, updated_at TEXT, deleted_at TEXT, "
             "is_synced INTEGER DEFAULT 0)";
    for (const std::string& sql : {
             table,
             std::string("CREATE INDEX idx_id_number ON fit_tests(id_number)"),
             std::string("CREATE INDEX idx_test_date ON fit_tests(test_date)"),
             std::string("CREATE INDEX idx_company ON fit_tests(company)"),
             std::string("CREATE INDEX idx_name ON fit_tests(last_name, first_name)"),
             std::string("CREATE INDEX idx_overall_pass ON fit_tests(overall_pass)"),
             std::string("CREATE INDEX idx_exact_duplicate ON fit_tests(id_number, test_date, test_time, last_name, "
                         "first_name, company, location, due_date, respirator, manufacturer, model, "
                         "overall_fit_factor, overall_pass)"),
             std::string("CREATE UNIQUE INDEX idx_sync_id ON fit_tests(sync_id)"),
             std::string("CREATE INDEX idx_updated_at ON fit_tests(updated_at)"),
             std::string("CREATE INDEX idx_deleted_at ON fit_tests(deleted_at)"),
             std::string("CREATE INDEX idx_is_synced ON fit_tests(is_synced)"),
             std::string("INSERT INTO fit_tests (id_number, last_name, company, created_at) VALUES "
                         "('7', 'Oldsmith', 'Acme', '2020-01-01 00:00:00'), ('8', 'Olderly', 'Acme', "
                         "'2020-01-02 00:00:00')"),
             std::string("UPDATE fit_tests SET deleted_at = '2021-01-01', sync_id = 's8' WHERE id_number = '8'"),
         }) {
        ASSERT_TRUE(c->execute(sql).has_value()) << sql;
    }
}

std::string dump(Connection& c) {
    // Every column of every row, in id order, joined by '|'. Comparing two dumps shows whether a
    // migration altered any stored value.
    auto stmt = c.prepare("SELECT * FROM fit_tests ORDER BY id");
    std::string out;
    while (*stmt->step()) {
        for (int i = 0; i < stmt->column_count(); ++i) out += std::string(stmt->column_text(i)) + "|";
        out += "\n";
    }
    return out;
}

std::int64_t objects(Connection& c, const std::string& where) {
    // With the condition "1" this counts every schema object, which lets a test tell whether
    // anything was added or removed.
    return *query_int64(c, "SELECT COUNT(*) FROM sqlite_master WHERE " + where);
}

TEST(IndexMigration, PreviousVersionGainsTheIndexesAndKeepsItsRows) {
    TempDir dir;
    const auto file = dir / "old.sqlite";
    write_previous_version(file);
    std::string before;
    {
        // A plain open, which leaves the schema untouched, captures the rows before any migration.
        auto c = Connection::open(file);
        before = dump(*c);
    }
    {
        // open_database is the path that migrates.
        auto c = conn::open_database(file);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        EXPECT_EQ(dump(*c), before);
        // Seventeen idx_ indexes: the ten from the older schema and seven added on open.
        EXPECT_EQ(objects(*c, "type = 'index' AND name LIKE 'idx_%'"), 17);
        EXPECT_EQ(objects(*c, "type = 'trigger'"), 3);
        // Statistics for the new list-order index exist right after the migration, so the planner
        // can use it at once.
        EXPECT_GT(*query_int64(*c, "SELECT COUNT(*) FROM sqlite_stat1 WHERE idx = 'idx_list_order'"), 0);
        // The search index holds the rows that were there before, the soft-deleted one too.
        EXPECT_EQ(*query_int64(*c, "SELECT COUNT(*) FROM fit_tests_search WHERE fit_tests_search MATCH 'lds'"), 1);
        EXPECT_EQ(*query_int64(*c, "SELECT COUNT(*) FROM fit_tests_search WHERE fit_tests_search MATCH 'lde'"), 1);
    }
    // A second open finds everything in place and changes nothing.
    auto again = conn::open_database(file);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(dump(*again), before);
    EXPECT_EQ(objects(*again, "type = 'index' AND name LIKE 'idx_%'"), 17);
}

TEST(IndexMigration, FailureHalfWayLeavesTheFileAsItWas) {
    TempDir dir;
    const auto file = dir / "old.sqlite";
    write_previous_version(file);
    std::int64_t before = 0;
    {
        // A table holding the name of a later index of the migration makes that statement fail.
        auto c = Connection::open(file);
        // The table takes a name the migration later uses for an index. The statement that tries
        // to create that index then fails after earlier steps have already run.
        ASSERT_TRUE(c->execute("CREATE TABLE idx_live_operator (x)").has_value());
        before = objects(*c, "1");
    }
    auto c = conn::open_database(file);
    // The open fails and passes SQLite's own message through.
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), "Database error: there is already a table named idx_live_operator");
    auto after = Connection::open(file);
    // The unchanged object count, and the absence of idx_list_order created earlier in the
    // migration, show every step before the failure was undone.
    EXPECT_EQ(objects(*after, "1"), before);
    EXPECT_EQ(objects(*after, "name = 'idx_list_order'"), 0);
    EXPECT_EQ(*query_int64(*after, "SELECT COUNT(*) FROM fit_tests"), 2);
}

TEST(Journal, WriteAheadLogFoldedBackByTheCheckpoint) {
    TempStore store;
    auto mode = db([](Connection& c) -> Result<std::string> {
        auto stmt = c.prepare("PRAGMA journal_mode");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        VELNOR_TRY(stmt->step());
        return std::string(stmt->column_text(0));
    });
    // The store runs its journal as a write-ahead log.
    EXPECT_EQ(*mode, "wal");
    EXPECT_EQ(*db([](Connection& c) { return query_int64(c, "PRAGMA synchronous"); }), 2);  // FULL
    velnor::testing::insert(sample_record(1));
    // SQLite keeps the log beside the database file, named with the suffix "-wal".
    const auto wal = std::filesystem::path(store.file().string() + "-wal");
    ASSERT_TRUE(std::filesystem::exists(wal));
    // The insert is in the log, not yet in the main file.
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    ASSERT_TRUE(conn::checkpoint().has_value());
    // After the checkpoint the log is empty, so its contents are now in the main file.
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    // The file alone now holds the record: a copy of it without the log reads it.
    TempDir copy;
    // Only the main file is copied, so any row found in the copy must have been written into the
    // file itself.
    std::filesystem::copy_file(store.file(), copy / "copy.sqlite");
    auto c = Connection::open(copy / "copy.sqlite");
    EXPECT_EQ(*query_int64(*c, "SELECT COUNT(*) FROM fit_tests"), 1);
}

}  // namespace
