// Table import and export timings: a 10,000-row instrument CSV import beside a bare autocommit insert of the
// same rows, and CSV and XLSX exports of 100,000 records (each export in a fresh process, for its peak memory);
// then the same import into stores of 100,000 and 1,000,000 records made by velnor-seed, beside the sqlite3
// shell running the import's statements (the duplicate test and the insert, one commit per row) on that file.
//
//   table_bench                      runs everything and prints "name: value unit" lines
//   table_bench --seeded             only the imports into seeded stores
//   table_bench --import-only N R    only the import comparison, N rows, best of R alternating rounds
//   table_bench --export KIND DB OUT one export (csv or xlsx) of every record in DB; used by the above
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/export.hpp"
#include "commands/handlers.hpp"
#include "commands/import_csv.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/csv_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
using velnor::database::Connection;
using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of this process so far (user and system), which a busy disk does not stretch.
double cpu_seconds() {
    // Adds user and system CPU time of this process; a timeval of 2 s and 500,000 µs counts as 2.5
    // s.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Wall seconds since start on the steady clock, which clock adjustments do not move.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every failure ends the program with status 1, which export_in_child also reads as a failed
// child.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "table_bench: %s\n", what.c_str());
    std::exit(1);
}

// Columns and "?" marks follow DATA_FIELDS order, which bare_insert relies on when it binds field
// i to parameter i + 1.
std::string insert_sql() {
    std::string cols, marks;
    for (const auto& f : DATA_FIELDS) {
        cols += (cols.empty() ? "" : ", ") + std::string(f.name);
        marks += marks.empty() ? "?" : ", ?";
    }
    return "INSERT INTO fit_tests (" + cols + ") VALUES (" + marks + ")";
}

// Inserts the records with one prepared statement, each in its own autocommit, or all in one transaction.
void bare_insert(Connection& c, const std::vector<FitTestRecord>& records, bool one_transaction) {
    // With one_transaction all rows commit once at COMMIT; otherwise each run is its own
    // autocommit transaction.
    if (one_transaction && !c.execute("BEGIN").has_value()) die("BEGIN failed");
    auto stmt = c.prepare(insert_sql());
    if (!stmt) die(stmt.error().to_string());
    for (const auto& r : records) {
        for (std::size_t i = 0; i < DATA_FIELDS.size(); ++i)
            if (!stmt->bind_text(static_cast<int>(i + 1), r.*DATA_FIELDS[i].member)) die("bind failed");
        if (auto ok = stmt->run(); !ok) die(ok.error().to_string());
        // Resetting lets the one prepared statement run again for the next record, whose binds
        // replace these.
        if (!stmt->reset()) die("reset failed");
    }
    if (one_transaction && !c.execute("COMMIT").has_value()) die("COMMIT failed");
}

Connection fresh_store_file(const fs::path& file) {
    auto c = conn::open_database(file);
    if (!c) die(c.error().to_string());
    return std::move(*c);
}

// Child mode: opens the given database, exports every record, and prints "<seconds> <result>" on
// stdout for the parent to read.
int run_export(const std::string& kind, const std::string& db, const std::string& out) {
    if (auto r = conn::init_database_at(db); !r) die(r.error().to_string());
    // With TABLE_BENCH_SPLIT set, the select and the write are first timed apart and reported on
    // stderr; the timed handler export below still runs afterwards.
    if (std::getenv("TABLE_BENCH_SPLIT")) {
        auto s0 = Clock::now();
        auto recs = velnor::commands::export_::select_records(std::nullopt);
        double sel = seconds_since(s0);
        auto s1 = Clock::now();
        auto w = kind == "csv" ? velnor::commands::export_::write_csv(*recs, out)
                               : velnor::commands::export_::write_xlsx(*recs, out);
        std::fprintf(stderr, "select %.3f write %.3f\n", sel, seconds_since(s1));
    }
    auto start = Clock::now();
    auto result = kind == "csv" ? velnor::commands::handlers::export_records_csv(std::nullopt, out)
                                : velnor::commands::handlers::export_records_xlsx(std::nullopt, out);
    double t = seconds_since(start);
    if (!result.ok()) die(result.error_text());
    // The parent reads the first token as the seconds and the next, up to 63 characters, as the
    // count it checks.
    std::printf("%.3f %s\n", t, result.json().c_str());
    return 0;
}

// Result of one export child: seconds it timed itself, its peak resident memory in MB, and the
// count it printed.
struct ChildRun {
    double seconds = 0;
    double peak_mb = 0;
    std::string count;
};

// Runs one export in a new process and reads its time and peak resident memory.
ChildRun export_in_child(const std::string& kind, const fs::path& db, const fs::path& out) {
    int fds[2];
    // The child's stdout goes into the pipe so its printed line can be read here.
    if (pipe(fds) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        // Re-runs this same binary in --export mode, so the child's peak memory holds only the
        // export; status 127 marks a failed exec.
        execl("/proc/self/exe", "table_bench", "--export", kind.c_str(), db.c_str(), out.c_str(), (char*)nullptr);
        _exit(127);
    }
    // The write end must be closed here, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    rusage ru{};
    // wait4 both reaps the child and returns its resource usage, where the peak memory is found.
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(kind + " export process failed");
    ChildRun run;
    char count[64] = {};
    std::sscanf(text.c_str(), "%lf %63s", &run.seconds, count);
    run.count = count;
    // ru_maxrss is in kilobytes on Linux, so 204,800 becomes 200.0 MB.
    run.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return run;
}

// Parses sample row i as the import would, then overwrites ID and last name with "ID<i>" and
// "Last<i>" so no two records match.
std::vector<FitTestRecord> instrument_records(const std::vector<std::string>& headers, int count) {
    std::vector<FitTestRecord> records;
    records.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
        auto r = velnor::commands::import_csv::parse_csv_row(velnor::testing::sample_row(headers, i), headers);
        r.id_number = "ID" + std::to_string(i);  // unique identity for every row
        r.last_name = "Last" + std::to_string(i);
        records.push_back(std::move(r));
    }
    return records;
}

// Single-quoted SQL literal with inner quotes doubled.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The import's statements for each record, as literal SQL for the shell.
std::string import_statements(const std::vector<FitTestRecord>& records) {
    std::string cols;
    for (const auto& f : DATA_FIELDS) cols += (cols.empty() ? "" : ", ") + std::string(f.name);
    std::string sql;
    for (const auto& r : records) {
        sql += "SELECT COUNT(*) FROM fit_tests WHERE id_number = " + quoted(r.id_number) + " AND test_date = " +
               quoted(r.test_date) + " AND test_time = " + quoted(r.test_time) + " AND last_name = " +
               quoted(r.last_name) + ";\nINSERT INTO fit_tests (" + cols + ") VALUES (";
        for (std::size_t i = 0; i < DATA_FIELDS.size(); ++i) sql += (i ? ", " : "") + quoted(r.*DATA_FIELDS[i].member);
        sql += ");\n";
    }
    return sql;
}

// Imports IMPORT_ROWS rows into a store seeded with `records`, then has the shell insert as many others.
void import_into_seeded(int records, const std::vector<std::string>& headers) {
    // Rows imported through import_csv, and also the number of different rows the shell inserts.
    constexpr int IMPORT_ROWS = 10000;
    velnor::testing::TempDir home("velnor-table-seeded");
    const std::string label =
        records >= 1'000'000 ? std::to_string(records / 1'000'000) + "m" : std::to_string(records / 1000) + "k";
    std::error_code ec;
    // velnor-seed is looked up beside this binary through /proc/self/exe.
    const auto seed_tool = fs::read_symlink("/proc/self/exe", ec).parent_path() / "velnor-seed";
    const std::string seed = "XDG_DATA_HOME=" + quoted(home.path().string()) + " " + quoted(seed_tool.string()) + " " +
                             std::to_string(records) + " 2>/dev/null";
    if (std::system(seed.c_str()) != 0) die("velnor-seed failed");
    const auto file = home / "Velnor" / "velnor_database.sqlite";

    velnor::testing::CsvTable table{headers, {}};
    // Rows 1 to 10,000 go to the import; the shell later writes rows 10,001 to 20,000, so it never
    // repeats rows the import already wrote.
    for (int i = 1; i <= IMPORT_ROWS; ++i) table.rows.push_back(velnor::testing::sample_row(headers, i));
    const std::string csv_path = (home / "import.csv").string();
    velnor::testing::write_file(csv_path, velnor::testing::render_csv(table));
    conn::reset_for_testing();
    // import_csv is given only the CSV path, so it writes to the store set up here.
    if (auto r = conn::init_database_at(file); !r) die(r.error().to_string());
    auto start = Clock::now();
    auto r = velnor::commands::import_csv::import_csv(csv_path);
    const double ours = seconds_since(start);
    // All 10,000 rows must be imported, or the benchmark stops.
    if (!r.has_value() || r->imported != static_cast<std::uint64_t>(IMPORT_ROWS)) die("import failed: " + r.error());
    conn::reset_for_testing();

    std::vector<FitTestRecord> others;
    for (int i = IMPORT_ROWS + 1; i <= 2 * IMPORT_ROWS; ++i) {
        others.push_back(velnor::commands::import_csv::parse_csv_row(velnor::testing::sample_row(headers, i), headers));
    }
    const auto script = home / "import.sql";
    velnor::testing::write_file(script.string(), import_statements(others));
    start = Clock::now();
    // The shell reads the script on stdin with its output discarded; the time includes starting
    // sqlite3.
    const std::string shell = "sqlite3 -batch " + quoted(file.string()) + " < " + quoted(script.string()) + " > /dev/null";
    if (std::system(shell.c_str()) != 0) die("sqlite3 shell failed");
    const double plain = seconds_since(start);
    std::printf("csv_import_%d_rows_into_%s: %.3f s\n", IMPORT_ROWS, label.c_str(), ours);
    std::printf("csv_import_%d_rows_into_%s_sqlite3_shell: %.3f s\n", IMPORT_ROWS, label.c_str(), plain);
}

}  // namespace

int main(int argc, char** argv) {
    // Only the imports into stores of 100,000 and 1,000,000 seeded records.
    if (argc == 2 && std::strcmp(argv[1], "--seeded") == 0) {
        for (int records : {100'000, 1'000'000}) import_into_seeded(records, velnor::testing::portacount_headers());
        return 0;
    }
    // Export child mode needs exactly kind, database and output path.
    if (argc == 5 && std::strcmp(argv[1], "--export") == 0) return run_export(argv[2], argv[3], argv[4]);

    auto headers = velnor::testing::portacount_headers();
    // --make-db PATH fills PATH with 100,000 instrument records in one transaction and stops.
    if (argc == 3 && std::strcmp(argv[1], "--make-db") == 0) {
        Connection c = fresh_store_file(argv[2]);
        bare_insert(c, instrument_records(headers, 100000), true);
        return 0;
    }
    velnor::testing::TempDir dir("velnor-table-bench");

    // Import of 10,000 rows, one commit per row, beside a bare autocommit insert of the same rows.
    const bool import_only = argc == 4 && std::strcmp(argv[1], "--import-only") == 0;
    // atoi turns text that is not a number into 0; zero rounds leave every best at 1e9, printed as
    // 1000000000.000 s.
    const int IMPORT_ROWS = import_only ? std::atoi(argv[2]) : 10000;
    const int ROUNDS = import_only ? std::atoi(argv[3]) : 2;
    velnor::testing::CsvTable table{headers, {}};
    for (int i = 1; i <= IMPORT_ROWS; ++i) {
        auto row = velnor::testing::sample_row(headers, i);
        table.rows.push_back(row);
    }
    const std::string csv_path = (dir / "import.csv").string();
    velnor::testing::write_file(csv_path, velnor::testing::render_csv(table));
    std::vector<FitTestRecord> parsed;
    // The same rows parsed here let the bare insert write what the import writes, without the cost
    // of reading CSV.
    for (const auto& row : table.rows) parsed.push_back(velnor::commands::import_csv::parse_csv_row(row, headers));

    // Each figure is the least over all rounds; wall and CPU minima may come from different
    // rounds.
    double best_import = 1e9, best_bare = 1e9, cpu_import = 1e9, cpu_bare = 1e9;
    // Each round runs the bare insert and then the import, each on a new file named after the
    // round.
    for (int round = 0; round < ROUNDS; ++round) {
        {
            auto file = dir / ("bare" + std::to_string(round) + ".sqlite");
            Connection c = fresh_store_file(file);
            auto start = Clock::now();
            double cpu = cpu_seconds();
            bare_insert(c, parsed, false);
            best_bare = std::min(best_bare, seconds_since(start));
            cpu_bare = std::min(cpu_bare, cpu_seconds() - cpu);
        }
        {
            conn::reset_for_testing();
            auto file = dir / ("import" + std::to_string(round) + ".sqlite");
            if (auto r = conn::init_database_at(file); !r) die(r.error().to_string());
            auto start = Clock::now();
            double cpu = cpu_seconds();
            auto r = velnor::commands::import_csv::import_csv(csv_path);
            best_import = std::min(best_import, seconds_since(start));
            cpu_import = std::min(cpu_import, cpu_seconds() - cpu);
            if (!r.has_value() || r->imported != static_cast<std::uint64_t>(IMPORT_ROWS)) die("import failed: " + r.error());
            conn::reset_for_testing();
        }
    }
    std::printf("csv_import_%d_rows: %.3f s\n", IMPORT_ROWS, best_import);
    std::printf("bare_autocommit_insert_%d_rows: %.3f s\n", IMPORT_ROWS, best_bare);
    // Ratio of best times: 4.0 s against 2.0 s prints 2.00 x.
    std::printf("csv_import_vs_bare_insert: %.2f x\n", best_import / best_bare);
    std::printf("csv_import_%d_rows_cpu: %.3f s\n", IMPORT_ROWS, cpu_import);
    std::printf("bare_autocommit_insert_%d_rows_cpu: %.3f s\n", IMPORT_ROWS, cpu_bare);
    // --import-only stops after the import comparison.
    if (import_only) return 0;

    // Exports of 100,000 records.
    constexpr int EXPORT_RECORDS = 100000;
    auto db = dir / "export.sqlite";
    {
        // The block ends this connection's lifetime before the export children open the file.
        Connection c = fresh_store_file(db);
        bare_insert(c, instrument_records(headers, EXPORT_RECORDS), true);
    }
    auto csv = export_in_child("csv", db, dir / "out.csv");
    // The child's printed count must equal "100000" as text, or the benchmark stops.
    if (csv.count != std::to_string(EXPORT_RECORDS)) die("csv export wrote " + csv.count);
    std::printf("csv_export_100k_records: %.3f s\n", csv.seconds);
    std::printf("csv_export_100k_peak_rss: %.1f MB\n", csv.peak_mb);
    auto xlsx = export_in_child("xlsx", db, dir / "out.xlsx");
    if (xlsx.count != std::to_string(EXPORT_RECORDS)) die("xlsx export wrote " + xlsx.count);
    std::printf("xlsx_export_100k_records: %.3f s\n", xlsx.seconds);
    std::printf("xlsx_export_100k_peak_rss: %.1f MB\n", xlsx.peak_mb);
    // Sizes are bytes divided by 1e6, so decimal MB.
    std::printf("csv_export_file_size: %.1f MB\n", static_cast<double>(fs::file_size(dir / "out.csv")) / 1e6);
    std::printf("xlsx_export_file_size: %.1f MB\n", static_cast<double>(fs::file_size(dir / "out.xlsx")) / 1e6);
    // The seeded-store imports run last, for both sizes.
    for (int records : {100'000, 1'000'000}) import_into_seeded(records, headers);
    return 0;
}
