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

// The probe: a column is present when a statement naming it prepares. Any failure counts as absent.
bool has_column(Connection& conn, std::string_view probe_sql) { return conn.prepare(probe_sql).ok(); }

template <std::size_t N>
Result<void> run_migration(Connection& conn, const std::array<std::string_view, N>& statements) {
    auto tx = Transaction::begin(conn);
    if (!tx) return tx.take_error();
    for (auto sql : statements) VELNOR_TRY(conn.execute(sql));
    return tx->commit();
}

}  // namespace

Result<void> create_schema(Connection& conn) {
    VELNOR_TRY(conn.execute(CREATE_FIT_TESTS));
    for (auto sql : BASE_INDEXES) VELNOR_TRY(conn.execute(sql));

    if (!has_column(conn, "SELECT fit_test_operator FROM fit_tests LIMIT 1")) {
        VELNOR_TRY(run_migration(conn, MIGRATION_1));
    }
    if (has_column(conn, "SELECT sync_id FROM fit_tests LIMIT 1")) return {};
    return run_migration(conn, MIGRATION_2);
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
