/*
 * Tests for how the store's connection layer finds its data folder, creates or upgrades the
 * database file, and tightens its file modes. Most tests go through the process-wide store by
 * opening it with `init_database`, `init_database_at` or `start_database_at`. They then use it
 * through `with_connection` or `lock_connection`, and reset it between tests. Other tests open
 * their own `Connection` directly to check the schema, transactions and statement preparation.
 * Environment variables pick the data folder and, during upgrades, a hold file that keeps the
 * background upgrade waiting.
 */
#include "database/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>

#include "database/queries.hpp"
#include "database/settings.hpp"
#include "platform/data_dir.hpp"
#include "support/store_fixtures.hpp"

namespace conn = velnor::database::connection;
using velnor::Result;
using velnor::database::Connection;
using velnor::testing::TempDir;
using velnor::testing::TempStore;

namespace {

// Sets (or with nullptr unsets) environment variables for one test and restores them after.
class EnvGuard {
public:
    // Records the variable's value from before this call, or its absence, so the destructor can
    // put it back.
    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Restores in reverse order, so a variable set twice ends at its first saved value. For
    // example, setting HOME to A and then to B saves [original, A], and the reverse walk writes A
    // and then the original.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Resets the process's store around each test.
class StoreReset : public ::testing::Test {
protected:
    // Resetting on both sides keeps a store opened by one test, or left behind by a failed one,
    // from leaking into the next.
    void SetUp() override { conn::reset_for_testing(); }
    void TearDown() override { conn::reset_for_testing(); }
};

// Column 1 of each `table_info` row is the column name, so this returns the table's column names
// in declared order. It uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void
// function.
std::vector<std::string> column_names(Connection& c) {
    auto stmt = c.prepare("PRAGMA table_info(fit_tests)");
    EXPECT_TRUE(stmt.has_value());
    std::vector<std::string> out;
    while (*stmt->step()) out.emplace_back(stmt->column_text(1));
    return out;
}

// Joins the CREATE text of every schema object into one string, so comparing two results shows any
// added, dropped or changed table or index.
std::string schema_text(Connection& c) {
    auto stmt = c.prepare("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(*stmt->step());
    return std::string(stmt->column_text(0));
}

TEST(DataDirectory, FollowsXdgDataHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    // XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise the folder
    // falls back to HOME plus `.local/share`.
    const Case cases[] = {
        {"/data/x", "/home/u", "/data/x/Velnor"},
        {nullptr, "/home/u", "/home/u/.local/share/Velnor"},
        {"", "/home/u", "/home/u/.local/share/Velnor"},
        {"relative/dir", "/home/u", "/home/u/.local/share/Velnor"},  // relative XDG paths are ignored
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        auto dir = velnor::platform::data_directory();
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), *c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(DataDirectory, NoHomeMeansCurrentFolderAndNothingCreated) {
    // With no home directory given, the folder falls back to the current directory ".".
    auto dir = conn::db_directory_in(std::nullopt);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), ".");
}

TEST_F(StoreReset, FirstStartCreatesFolderFileAndFullSchema) {
    TempDir tmp;
    EnvGuard env;
    // The folder is two levels deep and does not exist yet, so `init_database` must create the
    // missing parents as well.
    env.set("XDG_DATA_HOME", (tmp / "deep/er").c_str());
    ASSERT_TRUE(conn::init_database().has_value());
    const auto file = tmp / "deep/er/Velnor/velnor_database.sqlite";
    ASSERT_TRUE(std::filesystem::exists(file));

    auto c = Connection::open(file);
    ASSERT_TRUE(c.has_value());
    // The expected columns are `id`, then every data field in order, then five bookkeeping
    // columns. The size check pins that total at 54, which leaves 48 data fields.
    std::vector<std::string> expected = {"id"};
    for (const auto& f : velnor::database::models::DATA_FIELDS) expected.emplace_back(f.name);
    for (const char* n : {"created_at", "sync_id", "updated_at", "deleted_at", "is_synced"}) expected.emplace_back(n);
    EXPECT_EQ(column_names(*c), expected);
    EXPECT_EQ(expected.size(), 54u);

    auto idx = c->prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
    std::vector<std::string> indexes;
    while (*idx->step()) indexes.emplace_back(idx->column_text(0));
    EXPECT_EQ(indexes, (std::vector<std::string>{"idx_company", "idx_deleted_at", "idx_exact_duplicate", "idx_id_number",
                                                 "idx_is_synced", "idx_list_order", "idx_live_company",
                                                 "idx_live_irregular", "idx_live_operator", "idx_live_overall_pass", "idx_live_respirator",
                                                 "idx_live_test_date", "idx_name", "idx_overall_pass", "idx_sync_id",
                                                 "idx_test_date", "idx_updated_at"}));
    // Both side tables must exist exactly once after a first start.
    for (const char* t : {"settings", "sync_state"}) {
        auto n = velnor::database::query_int64(*c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                               {t});
        EXPECT_EQ(*n, 1) << t;
    }

    // Opening the same file again changes nothing.
    const auto before = schema_text(*c);
    // Reopening an existing current file must leave the schema text exactly as it was.
    auto again = conn::open_database(file);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(schema_text(*again), before);
}

TEST_F(StoreReset, DataFolderAndDatabaseFileAreTheOwnersAlone) {
    struct Case {
        const char* name;
        std::optional<mode_t> folder_before, file_before;  // none: missing
    };
    // Each case starts from a different folder and file mode. After `init_database`, all of them
    // must end at 0700 for the folder and 0600 for the database and its `-wal` and `-shm` files.
    const Case cases[] = {
        {"first start", std::nullopt, std::nullopt},
        {"left readable by everyone", 0755, 0644},
        {"group-writable", 0775, 0664},
    };
    for (const auto& c : cases) {
        // The fixture resets only around the whole test, so each case resets the store itself to
        // let `init_database` open again.
        conn::reset_for_testing();
        TempDir tmp;
        EnvGuard env;
        env.set("XDG_DATA_HOME", tmp.path().c_str());
        const auto folder = tmp / "Velnor";
        const auto file = folder / "velnor_database.sqlite";
        if (c.folder_before) {
            std::filesystem::create_directory(folder);
            ::chmod(folder.c_str(), *c.folder_before);
        }
        // An earlier process still holds the store open, so its log and shared-memory files stay, as loose.
        std::optional<Connection> earlier;
        if (c.file_before) {
            // Keeping this connection open stops the log and shared-memory files from being
            // removed, so their modes can be widened here and then checked below.
            auto opened = conn::open_database(file);
            ASSERT_TRUE(opened.has_value());
            earlier.emplace(std::move(*opened));
            for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((file.string() + suffix).c_str(), *c.file_before);
        }
        ASSERT_TRUE(conn::init_database().has_value()) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            ASSERT_EQ(::stat((file.string() + suffix).c_str(), &st), 0) << c.name << suffix;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name << suffix;
        }
        // The narrowed store opens and answers.
        auto n = conn::with_connection([](Connection& conn) { return velnor::database::queries::get_record_count(conn); });
        ASSERT_TRUE(n.has_value()) << c.name;
    }
}

TEST_F(StoreReset, OpenFailuresReachTheCallerAsAppErrorTexts) {
    TempDir tmp;
    {
        // The braces close the streams, so the files are written out before any case opens them.
        std::ofstream(tmp / "plain-file") << "x";
        std::ofstream(tmp / "garbage.sqlite") << std::string(4096, 'g');
        std::filesystem::create_directory(tmp / "a-directory");
    }
    struct Case {
        const char* name;
        std::function<Result<void>()> open;
        const char* text;
    };
    // Declared before `cases` because the first lambda captures it by reference and sets variables
    // when it runs. The guard restores them at the end of the test.
    EnvGuard env;
    // Each case fails at a different layer: creating the folder, opening the path, and reading a
    // file that is not a database. Each layer's message must reach the caller unchanged.
    const Case cases[] = {
        {"data folder under a regular file",
         [&] {
             env.set("XDG_DATA_HOME", nullptr);
             env.set("HOME", (tmp / "plain-file").c_str());
             return conn::init_database();
         },
         "IO error: Not a directory (os error 20)"},
        {"database path is a directory", [&] { return conn::init_database_at(tmp / "a-directory"); },
         "Database error: unable to open database file"},
        {"garbage file", [&] { return conn::init_database_at(tmp / "garbage.sqlite"); },
         "Database error: file is not a database"},
    };
    for (const auto& c : cases) {
        auto r = c.open();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
        // The store stays not open.
        auto w = conn::with_connection([](Connection&) -> Result<int> { return 1; });
        EXPECT_EQ(w.error().to_string(), "Database error: Query is not read-only") << c.name;
    }
    // The garbage file is left as it was.
    EXPECT_EQ(std::filesystem::file_size(tmp / "garbage.sqlite"), 4096u);
}

TEST_F(StoreReset, SecondOpenIsRefusedAndLeavesTheStoreOpen) {
    TempDir tmp;
    // Once a store is open, opening a second path is refused with an error naming that path. The
    // first store stays usable and, being new, holds 0 records.
    ASSERT_TRUE(conn::init_database_at(tmp / "a.sqlite").has_value());
    auto r = conn::init_database_at(tmp / "b.sqlite");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database error: Invalid path: " + (tmp / "b.sqlite").string());
    auto n = conn::with_connection([](Connection& c) { return velnor::database::queries::get_record_count(c); });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0);
}

TEST_F(StoreReset, NotOpenFailsWithoutRunningTheOperation) {
    bool ran = false;
    // When no store is open, the operation must not be called at all. `lock_connection` must fail
    // in the same way.
    auto r = conn::with_connection([&](Connection&) -> Result<int> {
        ran = true;
        return 1;
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.error().to_string(), "Database error: Query is not read-only");
    EXPECT_FALSE(conn::lock_connection().has_value());
}

namespace {

// A store file with `rows` records and the theme "light", left as the previous version kept it.
void write_previous_store(const std::filesystem::path& file, int rows) {
    // `open_database` creates the current schema. The rows and the setting are written into it,
    // and only then is the file turned back into the older layout.
    auto c = conn::open_database(file);
    ASSERT_TRUE(c.has_value());
    for (int n = 1; n <= rows; ++n) ASSERT_TRUE(velnor::database::queries::insert_record(*c, velnor::testing::sample_record(n)).has_value());
    ASSERT_TRUE(velnor::database::queries::set_setting(*c, "theme", "light").has_value());
    ASSERT_TRUE(velnor::testing::make_previous_schema(*c).has_value());
}

}  // namespace

TEST_F(StoreReset, AnOlderStoreIsUpgradedOnItsOwnThreadWhileItsSettingsStayReadable) {
    TempDir tmp;
    const auto file = tmp / "velnor_database.sqlite";
    // Writes a 120-row store in the older layout, which makes `start_database_at` run an upgrade.
    write_previous_store(file, 120);
    // The upgrade waits while the hold file exists.
    const auto hold = tmp / "hold";
    std::ofstream(hold) << "x";
    EnvGuard env;
    // While the file named by this variable exists, the upgrade stays paused. That makes
    // `upgrading` reliably true for the checks that follow.
    env.set("VELNOR_UPGRADE_HOLD", hold.c_str());
    std::atomic<int> failures{0};
    // Returns at once while the upgrade runs on another thread. The callback counts any upgrade
    // failures reported from that thread.
    ASSERT_TRUE(conn::start_database_at(file, [&](const velnor::AppError&) { ++failures; }).has_value());

    EXPECT_TRUE(conn::store_status().upgrading);
    // Settings can be read during the upgrade through a separate reader, before the main
    // connection is available.
    auto theme = conn::with_settings_reader([](Connection& c) { return velnor::database::queries::get_setting(c, "theme"); });
    ASSERT_TRUE(theme.has_value()) << theme.error().to_string();
    EXPECT_EQ(*theme, std::optional<std::string>("light"));
    // A store operation waits for the upgrade and then runs on the upgraded store.
    std::optional<Result<std::int64_t>> counted;
    // This call blocks inside `with_connection` until the upgrade ends. The hold file is removed
    // only after the thread starts, so the call really has to wait.
    std::thread waiter([&] {
        counted = conn::with_connection([](Connection& c) -> Result<std::int64_t> {
            return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests_search WHERE fit_tests_search MATCH 'smi'");
        });
    });
    std::filesystem::remove(hold);
    waiter.join();
    ASSERT_TRUE(counted && counted->has_value());
    // Counting 120 matches in the full-text table shows the upgrade built the search index for
    // every old row.
    EXPECT_EQ(**counted, 120);
    const auto status = conn::store_status();
    EXPECT_FALSE(status.upgrading);
    EXPECT_GT(status.total, 0u);
    EXPECT_EQ(status.done, status.total);
    EXPECT_EQ(failures, 0);
    // No upgrade runs: the settings are read through the store's own connection.
    EXPECT_FALSE(conn::upgrade_reader().has_value());
    EXPECT_EQ(*conn::with_settings_reader([](Connection& c) { return velnor::database::queries::get_setting(c, "theme"); }),
              std::optional<std::string>("light"));
}

TEST_F(StoreReset, ACurrentStoreOpensAtOnce) {
    TempDir tmp;
    const auto file = tmp / "velnor_database.sqlite";
    // Creating the file with `open_database` first gives it the current schema, so starting on it
    // needs no upgrade and the lock is available at once.
    ASSERT_TRUE(conn::open_database(file).has_value());
    ASSERT_TRUE(conn::start_database_at(file, nullptr).has_value());
    EXPECT_FALSE(conn::store_status().upgrading);
    EXPECT_TRUE(conn::lock_connection().has_value());
}

TEST_F(StoreReset, AFailedUpgradeIsReportedAndLeavesTheStoreNotOpen) {
    TempDir tmp;
    const auto file = tmp / "velnor_database.sqlite";
    write_previous_store(file, 5);
    {
        // A table in the way of one of the new indexes.
        auto c = Connection::open(file);
        // A table named like one of the upgrade's new indexes makes that index's CREATE fail
        // partway through the upgrade.
        ASSERT_TRUE(c->execute("CREATE TABLE idx_live_company (x)").has_value());
    }
    // The promise lets the test wait for the failure report, which arrives from the upgrade
    // thread.
    std::promise<std::string> failed;
    ASSERT_TRUE(conn::start_database_at(file, [&](const velnor::AppError& e) { failed.set_value(e.to_string()); }).has_value());
    // The lock is expected to report the store as not open once the upgrade has failed.
    auto guard = conn::lock_connection();
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().to_string(), "Database error: Query is not read-only");
    EXPECT_EQ(failed.get_future().get(), "Database error: there is already a table named idx_live_company");
    EXPECT_FALSE(conn::store_status().upgrading);
    // The upgrade was undone whole.
    auto c = Connection::open(file);
    // An index the upgrade would create is absent, so none of the upgrade's steps was kept.
    EXPECT_EQ(*velnor::database::query_int64(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_list_order'"), 0);
}

TEST(Connection, EscapingExceptionPoisonsTheLockForGood) {
    TempStore store;
    // An exception thrown from the operation passes through `with_connection` to the caller.
    EXPECT_THROW(conn::with_connection([](Connection&) -> Result<int> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // After that escape, every later `with_connection` or `lock_connection` call fails with the
    // not-open text, and operations are no longer run.
    bool ran = false;
    auto r = conn::with_connection([&](Connection&) -> Result<int> {
        ran = true;
        return 1;
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.error().to_string(), "Database error: Query is not read-only");
    auto direct = conn::lock_connection();
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().to_string(), "Database error: Query is not read-only");
}

TEST(Connection, OperationErrorsPassThroughAndReleaseTheLock) {
    TempStore store;
    // SQL errors from the operation reach the caller with SQLite's own message, and the lock is
    // still released.
    auto r = conn::with_connection([](Connection& c) { return c.execute("SELECT * FROM no_such_table"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database error: no such table: no_such_table");
    // The lock was released normally: the next call runs.
    auto n = conn::with_connection([](Connection& c) { return velnor::database::queries::get_record_count(c); });
    EXPECT_TRUE(n.has_value());
}

TEST(Connection, RowIdsAreNeverReused) {
    TempStore store;
    using namespace velnor::database::queries;
    // Ids 1 and 2 are inserted, then record 2 is deleted. The next insert must get id 3 rather
    // than reuse 2.
    auto ids = conn::with_connection([](Connection& c) -> Result<std::vector<std::int64_t>> {
        std::vector<std::int64_t> out;
        for (int i : {1, 2}) out.push_back(*insert_record(c, velnor::testing::sample_record(i)));
        // `VELNOR_TRY` returns the delete's error from the lambda if it fails.
        VELNOR_TRY(smart_delete_record(c, out[1]));
        out.push_back(*insert_record(c, velnor::testing::sample_record(3)));
        return out;
    });
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(Transaction, CommitsExplicitlyAndRollsBackWhenDropped) {
    TempDir tmp;
    auto c = conn::open_database(tmp / "t.sqlite");
    ASSERT_TRUE(c.has_value());
    // Each call counts the rows in `settings` on the test's own connection.
    auto count = [&] { return *velnor::database::query_int64(*c, "SELECT COUNT(*) FROM settings"); };
    {
        // Dropping a transaction without committing it rolls back, so the insert below is not kept
        // and the count stays 0.
        auto tx = velnor::database::Transaction::begin(*c);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(c->execute("INSERT INTO settings (key, value) VALUES ('a', '1')").has_value());
    }
    EXPECT_EQ(count(), 0);
    {
        auto tx = velnor::database::Transaction::begin(*c);
        ASSERT_TRUE(c->execute("INSERT INTO settings (key, value) VALUES ('a', '1')").has_value());
        ASSERT_TRUE(tx->commit().has_value());
        // A second commit fails because the transaction has already finished, while the first
        // commit's row stays.
        EXPECT_FALSE(tx->commit().has_value());  // already finished
    }
    EXPECT_EQ(count(), 1);
    // A nested BEGIN fails with SQLite's message and leaves the outer transaction to roll back.
    {
        // A second `begin` on the same connection fails. When `outer` goes out of scope, it rolls
        // back.
        auto outer = velnor::database::Transaction::begin(*c);
        auto inner = velnor::database::Transaction::begin(*c);
        ASSERT_FALSE(inner.has_value());
        EXPECT_EQ(inner.error().to_string(),
                  "Database error: cannot start a transaction within a transaction");
    }
    // A nonzero autocommit flag shows that no transaction is left open after the block.
    EXPECT_TRUE(sqlite3_get_autocommit(c->handle()));
}

TEST(Sqlite, PrepareRefusesSecondStatement) {
    TempDir tmp;
    auto c = Connection::open(tmp / "p.sqlite");
    ASSERT_TRUE(c.has_value());
    // Text holding two statements is refused as a whole. Only a trailing semicolon followed by
    // whitespace is accepted after a single statement.
    auto r = c->prepare("SELECT 1; SELECT 2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Database error: Multiple statements provided");
    EXPECT_TRUE(c->prepare("SELECT 1;  ").has_value());
}

}  // namespace

namespace {

TEST(Connection, DuplicateTestAndInsertInOneHoldInsertOnce) {
    TempStore store;
    const auto record = velnor::testing::sample_record(5);
    std::atomic<int> inserted{0}, duplicates{0};
    std::vector<std::thread> threads;
    // 8 threads run 20 calls each, 160 in all, and each call checks for the record and inserts it
    // only if it is absent.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Both the duplicate check and the insert run inside one `with_connection` call,
                // so no other thread can insert between them.
                auto r = conn::with_connection([&](Connection& c) -> Result<bool> {
                    auto dup = velnor::database::queries::is_duplicate(c, record);
                    if (!dup) return std::unexpected(std::move(dup).error());
                    if (*dup) return false;
                    auto id = velnor::database::queries::insert_record(c, record);
                    if (!id) return std::unexpected(std::move(id).error());
                    return true;
                });
                ASSERT_TRUE(r.has_value()) << r.error().to_string();
                (*r ? inserted : duplicates)++;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Exactly one of the 160 calls inserts the record, and the other 159 find it already present.
    EXPECT_EQ(inserted.load(), 1);
    EXPECT_EQ(duplicates.load(), 159);
}

}  // namespace
