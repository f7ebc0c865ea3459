#include "database/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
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
// live-record statistics (counts, distinct values, ranges and groupings of one column); idx_live_irregular
// holds the few rows the list cannot order by its indexes.
constexpr std::array<std::string_view, 7> MIGRATION_3_INDEXES = {
    "CREATE INDEX IF NOT EXISTS idx_list_order ON fit_tests(deleted_at, created_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_live_company ON fit_tests(company) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_respirator ON fit_tests(respirator) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_test_date ON fit_tests(test_date) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_operator ON fit_tests(fit_test_operator) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_overall_pass ON fit_tests(UPPER(overall_pass)) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_live_irregular ON fit_tests(id) WHERE " VELNOR_IRREGULAR_LIVE_ROW,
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

constexpr std::array<std::string_view, 4> MIGRATION_3_SEARCH = {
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
};

// Fills the index from the rows already stored, a stretch of row ids at a time (the same as a 'rebuild').
constexpr std::string_view SEARCH_FILL = "INSERT INTO fit_tests_search(rowid, " VELNOR_SEARCH_COLUMNS ") SELECT id, "
                                         VELNOR_SEARCH_COLUMNS " FROM fit_tests WHERE id > ? AND id <= ?";

#undef VELNOR_SEARCH_COLUMNS
#undef VELNOR_OLD_SEARCH_VALUES
#undef VELNOR_NEW_SEARCH_VALUES

constexpr std::array<std::string_view, 3> SEARCH_TRIGGERS = {
    "fit_tests_search_insert", "fit_tests_search_delete", "fit_tests_search_update"};

// The probe: a column is present when a statement naming it prepares. Any failure counts as absent.
bool has_column(Connection& conn, std::string_view probe_sql) { return conn.prepare(probe_sql).has_value(); }

// Whether sqlite_master holds an object of that type and name.
Result<bool> has_object(Connection& conn, std::string_view type, std::string_view name) {
    auto n = query_int64(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?", {type, name});
    if (!n) return std::unexpected(std::move(n).error());
    return *n > 0;
}

// The index a "CREATE [UNIQUE] INDEX IF NOT EXISTS <name> ON ..." statement makes.
std::string_view index_name(std::string_view sql) {
    constexpr std::string_view lead = "IF NOT EXISTS ";
    const auto at = sql.find(lead) + lead.size();
    return sql.substr(at, sql.find(' ', at) - at);
}

bool is_index_statement(std::string_view sql) { return sql.starts_with("CREATE ") && sql.find(" INDEX ") != sql.npos; }

// Work units of the steps over stored rows, per row: building an index is one; filling the search index and
// renewing the planner statistics take about this many times as long.
constexpr std::uint64_t SEARCH_UNITS_PER_ROW = 3;
constexpr std::uint64_t ANALYZE_UNITS_PER_ROW = 1;
// Row ids given to the search index per statement.
constexpr std::int64_t SEARCH_CHUNK_IDS = 20000;

// Counts the upgrade's work and reports it. Within a long statement the engine's instructions are counted
// (sqlite3_progress_handler) against the number the last statement of its kind took per row, so the report
// moves on while an index is built; it reaches a step's end only when the step has ended.
class Meter {
public:
    enum class Kind { Index, Analyze };

    Meter(Connection& conn, const UpgradeSink& sink, std::uint64_t rows) : conn_(conn), sink_(sink), rows_(rows) {}
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    std::uint64_t rows() const { return rows_; }
    void plan(std::uint64_t units) { total_ += units; }
    void start() { report(); }

    // Runs one statement that takes `units` of the work.
    Result<void> run(std::string_view sql, Kind kind, std::uint64_t units) {
        if (!sink_ || units == 0) return conn_.execute(sql);
        step_units_ = units;
        ops_ = 0;
        expected_ops_ = static_cast<double>(rows_) * ops_per_row_[static_cast<int>(kind)];
        sqlite3_progress_handler(conn_.handle(), OPS_PER_CALL, &Meter::on_ops, this);
        auto r = conn_.execute(sql);
        sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
        if (rows_ > 0 && ops_ > 0) ops_per_row_[static_cast<int>(kind)] = static_cast<double>(ops_) / static_cast<double>(rows_);
        step_units_ = 0;
        if (r) advance(units);
        return r;
    }
    void advance(std::uint64_t units) {
        done_ += units;
        report();
    }

private:
    static constexpr int OPS_PER_CALL = 20000;

    static int on_ops(void* self) {
        auto* m = static_cast<Meter*>(self);
        m->ops_ += OPS_PER_CALL;
        const double part = std::min(0.95, static_cast<double>(m->ops_) / std::max(1.0, m->expected_ops_));
        m->report(static_cast<std::uint64_t>(part * static_cast<double>(m->step_units_)));
        return 0;
    }
    void report(std::uint64_t within = 0) const {
        if (sink_) sink_(UpgradeProgress{std::min(done_ + within, total_), total_});
    }

    Connection& conn_;
    const UpgradeSink& sink_;
    std::uint64_t rows_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t step_units_ = 0;
    std::uint64_t ops_ = 0;
    double expected_ops_ = 0;
    // Instructions per row, first guesses, then what the last statement of the kind took.
    double ops_per_row_[2] = {11, 112};
};

// Runs the statements in order; an index the file holds already is left as it is (its statement would do nothing).
Result<void> run_statements(Connection& conn, Meter& meter, std::span<const std::string_view> statements) {
    for (auto sql : statements) {
        if (!is_index_statement(sql)) {
            VELNOR_TRY(conn.execute(sql));
            continue;
        }
        auto has = has_object(conn, "index", index_name(sql));
        if (!has) return std::unexpected(std::move(has).error());
        if (!*has) VELNOR_TRY(meter.run(sql, Meter::Kind::Index, meter.rows()));
    }
    return {};
}

template <std::size_t N>
Result<void> run_migration(Connection& conn, Meter& meter, const std::array<std::string_view, N>& statements) {
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx).error());
    VELNOR_TRY(run_statements(conn, meter, statements));
    return tx->commit();
}

// The indexes among `statements` that the file does not hold yet.
Result<std::uint64_t> missing_indexes(Connection& conn, std::span<const std::string_view> statements) {
    std::uint64_t n = 0;
    for (auto sql : statements) {
        if (!is_index_statement(sql)) continue;
        auto has = has_object(conn, "index", index_name(sql));
        if (!has) return std::unexpected(std::move(has).error());
        if (!*has) ++n;
    }
    return n;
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

// Fills the new search index from the stored rows, a stretch of row ids per statement; the same as a 'rebuild'.
Result<void> fill_search_index(Connection& conn, Meter& meter) {
    VELNOR_TRY(conn.execute("INSERT INTO fit_tests_search(fit_tests_search) VALUES ('delete-all')"));
    auto range = conn.prepare("SELECT min(id), max(id) FROM fit_tests");
    if (!range) return std::unexpected(std::move(range).error());
    auto row = range->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row || range->column_type(0) != ValueType::Integer) return {};
    const std::int64_t first = range->column_int64(0), last = range->column_int64(1);
    auto insert = conn.prepare(SEARCH_FILL);
    if (!insert) return std::unexpected(std::move(insert).error());
    for (std::int64_t after = first - 1; after < last;) {
        const std::int64_t upto = last - after > SEARCH_CHUNK_IDS ? after + SEARCH_CHUNK_IDS : last;
        VELNOR_TRY(insert->reset());
        VELNOR_TRY(insert->bind_int64(1, after));
        VELNOR_TRY(insert->bind_int64(2, upto));
        VELNOR_TRY(insert->run());
        meter.advance(static_cast<std::uint64_t>(conn.changes()) * SEARCH_UNITS_PER_ROW);
        after = upto;
    }
    return {};
}

// What migration 3 has to add.
struct Migration3 {
    bool applies = false;  // the table has (or is about to have) deleted_at
    std::uint64_t indexes = 0;
    bool search = false;
    bool any() const { return applies && (indexes > 0 || search); }
};

Result<Migration3> plan_migration_3(Connection& conn, bool after_migration_2) {
    Migration3 m;
    m.applies = after_migration_2 || has_column(conn, "SELECT deleted_at FROM fit_tests LIMIT 1");
    if (!m.applies) return m;
    if (after_migration_2) {
        m.indexes = MIGRATION_3_INDEXES.size();
        m.search = true;
        return m;
    }
    auto indexes = missing_indexes(conn, MIGRATION_3_INDEXES);
    if (!indexes) return std::unexpected(std::move(indexes).error());
    m.indexes = *indexes;
    auto search = has_search_index(conn);
    if (!search) return std::unexpected(std::move(search).error());
    m.search = !*search;
    return m;
}

// Migration 3 in one transaction: whatever of it is missing, then fresh planner statistics. A table without
// deleted_at (an older version stopped half-way through migration 2) is left as it is.
Result<void> run_migration_3(Connection& conn, Meter& meter, const Migration3& plan) {
    if (!plan.any()) return {};
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx).error());
    if (plan.indexes > 0) VELNOR_TRY(run_statements(conn, meter, MIGRATION_3_INDEXES));
    if (plan.search) {
        VELNOR_TRY(run_statements(conn, meter, MIGRATION_3_SEARCH));
        VELNOR_TRY(fill_search_index(conn, meter));
    }
    VELNOR_TRY(meter.run("ANALYZE fit_tests", Meter::Kind::Analyze, meter.rows() * ANALYZE_UNITS_PER_ROW));
    return tx->commit();
}

struct Plan {
    bool table = false;
    std::uint64_t base_indexes = 0;
    bool migration_1 = false;
    bool migration_2 = false;
    Migration3 migration_3;

    bool any() const { return table && (base_indexes > 0 || migration_1 || migration_2 || migration_3.any()); }
};

// What create_schema will do to the file as it stands.
Result<Plan> plan_schema(Connection& conn) {
    Plan p;
    auto table = has_object(conn, "table", "fit_tests");
    if (!table) return std::unexpected(std::move(table).error());
    p.table = *table;
    if (!p.table) return p;
    auto base = missing_indexes(conn, BASE_INDEXES);
    if (!base) return std::unexpected(std::move(base).error());
    p.base_indexes = *base;
    p.migration_1 = !has_column(conn, "SELECT fit_test_operator FROM fit_tests LIMIT 1");
    p.migration_2 = !has_column(conn, "SELECT sync_id FROM fit_tests LIMIT 1");
    auto m3 = plan_migration_3(conn, p.migration_2);
    if (!m3) return std::unexpected(std::move(m3).error());
    p.migration_3 = *m3;
    return p;
}

// For the upgrade's passes over the table: memory for its sorts and index builds, helper threads for the sorts,
// and the file read in place (mapped) rather than copied page by page; given back afterwards.
class UpgradeSettings {
public:
    explicit UpgradeSettings(Connection& conn) : conn_(conn) {
        (void)conn_.execute("PRAGMA cache_size = -262144");
        (void)conn_.execute("PRAGMA temp_store = MEMORY");
        (void)conn_.execute("PRAGMA threads = 4");
        (void)conn_.execute("PRAGMA mmap_size = 2147418112");
    }
    ~UpgradeSettings() {
        (void)conn_.execute("PRAGMA mmap_size = 0");
        (void)conn_.execute("PRAGMA threads = 0");
        (void)conn_.execute("PRAGMA temp_store = DEFAULT");
        (void)conn_.execute("PRAGMA cache_size = -2000");
    }
    UpgradeSettings(const UpgradeSettings&) = delete;
    UpgradeSettings& operator=(const UpgradeSettings&) = delete;

private:
    Connection& conn_;
};

}  // namespace

Result<bool> needs_upgrade(Connection& conn) {
    auto p = plan_schema(conn);
    if (!p) return std::unexpected(std::move(p).error());
    return p->any();
}

Result<void> create_schema(Connection& conn, const UpgradeSink& progress) {
    VELNOR_TRY(conn.execute(CREATE_FIT_TESTS));
    auto plan = plan_schema(conn);
    if (!plan) return std::unexpected(std::move(plan).error());
    std::uint64_t rows = 0;
    std::optional<UpgradeSettings> settings;
    if (plan->any()) {
        auto n = query_int64(conn, "SELECT COUNT(*) FROM fit_tests");
        if (!n) return std::unexpected(std::move(n).error());
        rows = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
        if (rows > 0) settings.emplace(conn);
    }
    Meter meter(conn, progress, rows);
    meter.plan(plan->base_indexes * rows);
    if (plan->migration_2) meter.plan(4 * rows);
    if (plan->migration_3.any()) {
        meter.plan(plan->migration_3.indexes * rows + ANALYZE_UNITS_PER_ROW * rows);
        if (plan->migration_3.search) meter.plan(SEARCH_UNITS_PER_ROW * rows);
    }
    meter.start();

    VELNOR_TRY(run_statements(conn, meter, BASE_INDEXES));
    if (plan->migration_1) VELNOR_TRY(run_migration(conn, meter, MIGRATION_1));
    if (plan->migration_2) VELNOR_TRY(run_migration(conn, meter, MIGRATION_2));
    return run_migration_3(conn, meter, plan->migration_3);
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
