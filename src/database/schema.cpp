#include "database/schema.hpp"

#include <array>
#include <string_view>

namespace velnor::database::schema {
namespace {

constexpr std::string_view CREATE_FIT_TESTS = R"(CREATE TABLE IF NOT EXISTS fit_tests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,

    -- Personal Information
    id_number TEXT,
    last_name TEXT,
    first_name TEXT,
    company TEXT,
    location TEXT,

    -- Test Details
    test_date TEXT,
    test_time TEXT,
    due_date TEXT,
    note TEXT,
    fit_test_operator TEXT,

    -- Equipment Details
    glasses TEXT,
    head_wear TEXT,
    filter TEXT,
    mask TEXT,
    portacount_sn TEXT,
    n95_companion TEXT,

    -- Respirator Information
    respirator TEXT,
    manufacturer TEXT,
    model TEXT,
    mask_style TEXT,
    mask_size TEXT,
    protocol TEXT,
    pass_level TEXT,
    approval TEXT,
    efficiency_99_percent TEXT,

    -- Exercise 1: Normal Breathing 1
    normal_breathing_1_duration TEXT,
    normal_breathing_1_fit_factor TEXT,
    normal_breathing_1_pass TEXT,

    -- Exercise 2: Deep Breathing
    deep_breathing_duration TEXT,
    deep_breathing_fit_factor TEXT,
    deep_breathing_pass TEXT,

    -- Exercise 3: Head Side to Side
    head_side_to_side_duration TEXT,
    head_side_to_side_fit_factor TEXT,
    head_side_to_side_pass TEXT,

    -- Exercise 4: Head Up and Down
    head_up_and_down_duration TEXT,
    head_up_and_down_fit_factor TEXT,
    head_up_and_down_pass TEXT,

    -- Exercise 5: Talk Out Loud
    talk_out_loud_duration TEXT,
    talk_out_loud_fit_factor TEXT,
    talk_out_loud_pass TEXT,

    -- Exercise 6: Bending Over
    bending_over_duration TEXT,
    bending_over_fit_factor TEXT,
    bending_over_pass TEXT,

    -- Exercise 7: Normal Breathing 2
    normal_breathing_2_duration TEXT,
    normal_breathing_2_fit_factor TEXT,
    normal_breathing_2_pass TEXT,

    -- Overall Results
    overall_fit_factor TEXT,
    overall_pass TEXT,

    -- System Fields
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))";

constexpr std::array<std::string_view, 6> BASE_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_id_number ON fit_tests(id_number)",
    "CREATE INDEX IF NOT EXISTS idx_test_date ON fit_tests(test_date)",
    "CREATE INDEX IF NOT EXISTS idx_company ON fit_tests(company)",
    "CREATE INDEX IF NOT EXISTS idx_name ON fit_tests(last_name, first_name)",
    "CREATE INDEX IF NOT EXISTS idx_overall_pass ON fit_tests(overall_pass)",
    "CREATE INDEX IF NOT EXISTS idx_exact_duplicate ON fit_tests(id_number, test_date, test_time, last_name, "
    "first_name, company, location, due_date, respirator, manufacturer, model, overall_fit_factor, overall_pass)",
};

constexpr std::array<std::string_view, 1> MIGRATION_1 = {
    "ALTER TABLE fit_tests ADD COLUMN fit_test_operator TEXT",
};

constexpr std::array<std::string_view, 8> MIGRATION_2 = {
    "ALTER TABLE fit_tests ADD COLUMN sync_id TEXT",
    "ALTER TABLE fit_tests ADD COLUMN updated_at TEXT",
    "ALTER TABLE fit_tests ADD COLUMN deleted_at TEXT",
    "ALTER TABLE fit_tests ADD COLUMN is_synced INTEGER DEFAULT 0",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_id ON fit_tests(sync_id)",
    "CREATE INDEX IF NOT EXISTS idx_updated_at ON fit_tests(updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_deleted_at ON fit_tests(deleted_at)",
    "CREATE INDEX IF NOT EXISTS idx_is_synced ON fit_tests(is_synced)",
};

// Migration 3, the read path at a large store. The list order ("WHERE deleted_at IS NULL ORDER BY created_at
// DESC, id DESC") is read from idx_list_order instead of sorting every row; the partial indexes cover the
// live-record statistics (counts, distinct values, ranges and groupings of one column).
constexpr std::array<std::string_view, 6> MIGRATION_3_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_list_order ON fit_tests(deleted_at, created_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_live_company ON fit_tests(company) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_respirator ON fit_tests(respirator) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_test_date ON fit_tests(test_date) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_operator ON fit_tests(fit_test_operator) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_overall_pass ON fit_tests(UPPER(overall_pass)) WHERE deleted_at IS NULL",
};

// The search index: trigrams of the eight searched columns, case-folded, over the rows of fit_tests (it keeps
// no copy of the text). The triggers keep it current for every insert, delete and change of a searched
// column; soft deletion and restore change only deleted_at, so the index holds every row and the search
// itself keeps to live ones.
#define VELNOR_SEARCH_COLUMNS "id_number, last_name, first_name, company, location, respirator, manufacturer, model"
#define VELNOR_OLD_SEARCH_VALUES                                                                                  \
    "old.id_number, old.last_name, old.first_name, old.company, old.location, old.respirator, old.manufacturer, " \
    "old.model"
#define VELNOR_NEW_SEARCH_VALUES                                                                                  \
    "new.id_number, new.last_name, new.first_name, new.company, new.location, new.respirator, new.manufacturer, " \
    "new.model"

constexpr std::string_view SEARCH_DELETE_TRIGGER =
    "CREATE TRIGGER IF NOT EXISTS fit_tests_search_delete AFTER DELETE ON fit_tests BEGIN "
    "INSERT INTO fit_tests_search(fit_tests_search, rowid, " VELNOR_SEARCH_COLUMNS ") VALUES ('delete', old.id, "
    VELNOR_OLD_SEARCH_VALUES "); END";

constexpr std::array<std::string_view, 5> MIGRATION_3_SEARCH = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS fit_tests_search USING fts5(" VELNOR_SEARCH_COLUMNS
    ", content='fit_tests', content_rowid='id', tokenize='trigram case_sensitive 0', detail=none)",
    "CREATE TRIGGER IF NOT EXISTS fit_tests_search_insert AFTER INSERT ON fit_tests BEGIN "
    "INSERT INTO fit_tests_search(rowid, " VELNOR_SEARCH_COLUMNS ") VALUES (new.id, " VELNOR_NEW_SEARCH_VALUES
    "); END",
    SEARCH_DELETE_TRIGGER,
    "CREATE TRIGGER IF NOT EXISTS fit_tests_search_update AFTER UPDATE OF id, " VELNOR_SEARCH_COLUMNS
    " ON fit_tests BEGIN "
    "INSERT INTO fit_tests_search(fit_tests_search, rowid, " VELNOR_SEARCH_COLUMNS ") VALUES ('delete', old.id, "
    VELNOR_OLD_SEARCH_VALUES "); "
    "INSERT INTO fit_tests_search(rowid, " VELNOR_SEARCH_COLUMNS ") VALUES (new.id, " VELNOR_NEW_SEARCH_VALUES
    "); END",
    // Fills the index from the rows already stored.
    "INSERT INTO fit_tests_search(fit_tests_search) VALUES ('rebuild')",
};

#undef VELNOR_SEARCH_COLUMNS
#undef VELNOR_OLD_SEARCH_VALUES
#undef VELNOR_NEW_SEARCH_VALUES

constexpr std::array<std::string_view, 3> SEARCH_TRIGGERS = {
    "fit_tests_search_insert", "fit_tests_search_delete", "fit_tests_search_update"};

// The probe: a column is present when a statement naming it prepares. Any failure counts as absent.
bool has_column(Connection& conn, std::string_view probe_sql) { return conn.prepare(probe_sql).has_value(); }

template <std::size_t N>
Result<void> run_migration(Connection& conn, const std::array<std::string_view, N>& statements) {
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx).error());
    for (auto sql : statements) VELNOR_TRY(conn.execute(sql));
    return tx->commit();
}

// Whether sqlite_master holds an object of that type and name.
Result<bool> has_object(Connection& conn, std::string_view type, std::string_view name) {
    auto n = query_int64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?", {type, name});
    if (!n) return std::unexpected(std::move(n).error());
    return *n > 0;
}

Result<bool> has_all_indexes(Connection& conn) {
    for (auto sql : MIGRATION_3_INDEXES) {
        // "CREATE INDEX IF NOT EXISTS <name> ON ..."
        constexpr std::string_view lead = "CREATE INDEX IF NOT EXISTS ";
        const auto name = sql.substr(lead.size(), sql.find(' ', lead.size()) - lead.size());
        auto has = has_object(conn, "index", name);
        if (!has) return std::unexpected(std::move(has).error());
        if (!*has) return false;
    }
    return true;
}

Result<bool> has_search_index(Connection& conn) {
    auto table = has_object(conn, "table", "fit_tests_search");
    if (!table) return std::unexpected(std::move(table).error());
    if (!*table) return false;
    for (auto name : SEARCH_TRIGGERS) {
        auto has = has_object(conn, "trigger", name);
        if (!has) return std::unexpected(std::move(has).error());
        if (!*has) return false;
    }
    return true;
}

// Migration 3 in one transaction: whatever of it is missing, then fresh planner statistics. A table without
// deleted_at (an older version stopped half-way through migration 2) is left as it is.
Result<void> run_migration_3(Connection& conn) {
    if (!has_column(conn, "SELECT deleted_at FROM fit_tests LIMIT 1")) return {};
    auto indexes = has_all_indexes(conn);
    if (!indexes) return std::unexpected(std::move(indexes).error());
    auto search = has_search_index(conn);
    if (!search) return std::unexpected(std::move(search).error());
    if (*indexes && *search) return {};
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx).error());
    if (!*indexes) {
        for (auto sql : MIGRATION_3_INDEXES) VELNOR_TRY(conn.execute(sql));
    }
    if (!*search) {
        for (auto sql : MIGRATION_3_SEARCH) VELNOR_TRY(conn.execute(sql));
    }
    VELNOR_TRY(conn.execute("ANALYZE fit_tests"));
    return tx->commit();
}

}  // namespace

Result<void> create_schema(Connection& conn) {
    VELNOR_TRY(conn.execute(CREATE_FIT_TESTS));
    for (auto sql : BASE_INDEXES) VELNOR_TRY(conn.execute(sql));

    if (!has_column(conn, "SELECT fit_test_operator FROM fit_tests LIMIT 1")) {
        VELNOR_TRY(run_migration(conn, MIGRATION_1));
    }
    if (!has_column(conn, "SELECT sync_id FROM fit_tests LIMIT 1")) VELNOR_TRY(run_migration(conn, MIGRATION_2));
    return run_migration_3(conn);
}

Result<std::uint64_t> delete_all_records(Connection& conn) {
    auto search = has_object(conn, "table", "fit_tests_search");
    if (!search) return std::unexpected(std::move(search).error());
    if (!*search) {
        VELNOR_TRY(conn.execute("DELETE FROM fit_tests"));
        return static_cast<std::uint64_t>(conn.changes());
    }
    VELNOR_TRY(conn.execute("SAVEPOINT delete_all_records"));
    auto deleted = [&]() -> Result<std::uint64_t> {
        VELNOR_TRY(conn.execute("DROP TRIGGER IF EXISTS fit_tests_search_delete"));
        VELNOR_TRY(conn.execute("DELETE FROM fit_tests"));
        const auto n = static_cast<std::uint64_t>(conn.changes());
        VELNOR_TRY(conn.execute("INSERT INTO fit_tests_search(fit_tests_search) VALUES ('delete-all')"));
        VELNOR_TRY(conn.execute(SEARCH_DELETE_TRIGGER));
        return n;
    }();
    if (!deleted) {
        (void)conn.execute("ROLLBACK TO delete_all_records");
        (void)conn.execute("RELEASE delete_all_records");
        return deleted;
    }
    VELNOR_TRY(conn.execute("RELEASE delete_all_records"));
    return deleted;
}

Result<void> create_settings_tables(Connection& conn) {
    VELNOR_TRY(conn.execute(R"(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
))"));
    return conn.execute(R"(CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
))");
}

}  // namespace velnor::database::schema
