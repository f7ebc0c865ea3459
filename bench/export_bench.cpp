// Export benchmark: CSV and XLSX exports of every record of a store filled by velnor-seed (1,000,000
// records unless a count is given), each in a fresh process, with its time and its peak memory above the
// process's memory once the store is open; beside them the sqlite3 shell writing the same rows as CSV.
//
//   export_bench [COUNT]            runs everything and prints "name: value unit" lines
//   export_bench --export KIND DB OUT   one export (csv or xlsx) of every record in DB; used by the above
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "support/bench_support.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "export_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// In the child: opens the store, then exports; prints seconds, idle MB, peak MB and the answer.
int run_export(const std::string& kind, const std::string& db, const std::string& out) {
    if (auto r = conn::init_database_at(db); !r) die(r.error().to_string());
    const double idle = velnor::testing::peak_rss_mb();
    const auto start = Clock::now();
    auto result = kind == "csv" ? velnor::commands::handlers::export_records_csv(std::nullopt, out)
                                : velnor::commands::handlers::export_records_xlsx(std::nullopt, out);
    const double t = seconds_since(start);
    if (!result.ok()) die(result.error_text());
    std::printf("%.3f %.1f %.1f %s\n", t, idle, velnor::testing::peak_rss_mb(), result.json().c_str());
    return 0;
}

// The plan SQLite chooses for the export's statement, its steps joined by "; ".
std::string export_plan(const fs::path& db) {
    std::string out;
    const std::string cmd = "sqlite3 -readonly '" + db.string() +
                            "' \"EXPLAIN QUERY PLAN SELECT * FROM fit_tests WHERE deleted_at IS NULL "
                            "ORDER BY created_at DESC, id DESC\"";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "unknown";
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const auto at = s.find_first_not_of("|-` ");
        if (at == std::string::npos || s.compare(at, 10, "QUERY PLAN") == 0) continue;
        out += (out.empty() ? "" : "; ") + s.substr(at);
    }
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--export") == 0) return run_export(argv[2], argv[3], argv[4]);
    const std::uint64_t count = argc == 2 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;

    velnor::testing::TempDir dir("velnor-export-bench");
    const auto seeded = Clock::now();
    const fs::path db = velnor::testing::seed_store(dir.path(), count);
    std::printf("export_records: %llu records\n", static_cast<unsigned long long>(count));
    std::printf("export_seed_seconds: %.1f s\n", seconds_since(seeded));
    std::printf("export_plan: %s\n", export_plan(db).c_str());

    for (const char* kind : {"csv", "xlsx"}) {
        const fs::path out = dir / (std::string("out.") + kind);
        const std::string line = velnor::testing::run_self({"--export", kind, db.string(), out.string()},
                                                           std::chrono::seconds(1800));
        double seconds = 0, idle = 0, peak = 0;
        char written[64] = {};
        if (std::sscanf(line.c_str(), "%lf %lf %lf %63s", &seconds, &idle, &peak, written) != 4) die("bad line " + line);
        if (std::to_string(count) != written) die(std::string(kind) + " export wrote " + written);
        std::printf("%s_export_seconds: %.3f s\n", kind, seconds);
        std::printf("%s_export_peak_above_idle: %.1f MB\n", kind, peak - idle);
        std::printf("%s_export_file_size: %.1f MB\n", kind, static_cast<double>(fs::file_size(out)) / 1e6);
        fs::remove(out);
    }

    // The export's statement run by the sqlite3 shell, written as CSV: the anchor.
    const auto shell = Clock::now();
    const std::string cmd = "sqlite3 -readonly -csv '" + db.string() +
                            "' 'SELECT * FROM fit_tests WHERE deleted_at IS NULL ORDER BY created_at DESC' > '" +
                            (dir / "shell.csv").string() + "'";
    if (std::system(cmd.c_str()) != 0) die("sqlite3 shell failed");
    std::printf("sqlite3_shell_csv_seconds: %.3f s\n", seconds_since(shell));
    return 0;
}
