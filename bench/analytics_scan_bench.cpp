// The two analytics scans themselves, without the command around them: the figures of all time (the Dashboard's
// "none") and the due-date lists bounded to the overview's rows, each on one to three views of a store made by
// velnor-seed. Medians of 5, as "name: value unit" lines.
//
//   analytics_scan_bench [COUNT...]     seeds a store of each count (1,000,000 by default)
//   analytics_scan_bench --store FILE [figures|overview|full VIEWS]   uses a store already made; with a scan
//                                       and a number of views, times only that (for a profiler)
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/models.hpp"
#include "database/stats_queries.hpp"
#include "support/bench_support.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
using velnor::database::Connection;
using velnor::testing::median;
using velnor::testing::seconds_of;

namespace {

constexpr int RUNS = 5;
constexpr std::size_t OVERVIEW_ROWS = 50;

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// What SQLite alone costs: the statement stepped on one view, each column's text and its length asked for.
double sqlite_only_ms(Connection& c, const std::string& sql) {
    std::vector<double> ms;
    for (int i = 0; i < RUNS; ++i) {
        auto stmt = c.prepare(sql);
        if (!stmt) std::exit(1);
        std::size_t bytes = 0;
        ms.push_back(seconds_of([&] {
                         for (;;) {
                             auto row = stmt->step();
                             if (!row) std::exit(1);
                             if (!*row) break;
                             for (int k = 0; k < stmt->column_count(); ++k)
                                 if (sqlite3_column_text(stmt->handle(), k)) bytes += sqlite3_column_bytes(stmt->handle(), k);
                         }
                     }) *
                     1000);
        if (bytes == 0) std::exit(1);
    }
    return median(ms);
}

void bench(const std::string& label, const fs::path& db, const std::string& only = "", std::size_t only_views = 0) {
    conn::reset_for_testing();
    if (auto r = conn::init_database_at(db); !r) {
        std::fprintf(stderr, "open failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    if (only.empty()) {
        auto view = conn::take_snapshot();
        if (!view) std::exit(1);
        std::string figures = "SELECT id, test_date, overall_pass, company, respirator, fit_test_operator, overall_fit_factor";
        for (const auto& ex : velnor::database::models::EXERCISES) figures += ", " + std::string(ex.prefix) + "_pass";
        figures += " FROM fit_tests NOT INDEXED WHERE deleted_at IS NULL ORDER BY id";
        const std::string due = "SELECT id, test_date, company, respirator, due_date, first_name, last_name, id_number, created_at "
                                "FROM fit_tests NOT INDEXED WHERE deleted_at IS NULL ORDER BY id";
        std::printf("analytics_scan_%s sqlite alone, the figures' columns on 1 view: %.1f ms\n", label.c_str(),
                    sqlite_only_ms(view->connection(), figures));
        std::printf("analytics_scan_%s sqlite alone, the due dates' columns on 1 view: %.1f ms\n", label.c_str(),
                    sqlite_only_ms(view->connection(), due));
        std::fflush(stdout);
    }
    for (std::size_t count = only.empty() ? 1 : only_views; count <= (only.empty() ? 3 : only_views); ++count) {
        std::vector<conn::Snapshot> views;
        std::vector<Connection*> connections;
        for (std::size_t i = 0; i < count; ++i) {
            auto v = conn::take_snapshot();
            if (!v) std::exit(1);
            views.push_back(std::move(*v));
        }
        for (auto& v : views) connections.push_back(&v.connection());
        // The median wall time, and after it the median processor time of all threads (the machine may be busy).
        auto time = [&](bool due, bool figures, std::size_t rows) {
            std::vector<double> ms, cpu;
            for (int i = 0; i < RUNS; ++i) {
                const double c0 = cpu_ms();
                ms.push_back(seconds_of([&] {
                                 if (!q::get_analytics_side_by_side(connections, std::nullopt, due, figures, rows)) std::exit(1);
                             }) *
                             1000);
                cpu.push_back(cpu_ms() - c0);
            }
            return std::pair(median(ms), median(cpu));
        };
        const char* l = label.c_str();
        auto report = [&](const char* name, std::pair<double, double> t) {
            std::printf("analytics_scan_%s %s on %zu views: %.1f ms\n", l, name, count, t.first);
            std::printf("analytics_scan_%s %s on %zu views cpu: %.1f ms\n", l, name, count, t.second);
        };
        if (only.empty() || only == "figures") report("figures", time(false, true, SIZE_MAX));
        if (only.empty() || only == "overview") report("overview lists", time(true, false, OVERVIEW_ROWS));
        if (only.empty() || only == "full") report("full lists", time(true, false, SIZE_MAX));
        std::fflush(stdout);
    }
    conn::reset_for_testing();
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "--store") == 0) {
        if (argc == 5) bench("store", argv[2], argv[3], static_cast<std::size_t>(std::atoi(argv[4])));
        else bench("store", argv[2]);
        return 0;
    }
    std::vector<long long> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoll(argv[i]));
    if (counts.empty()) counts = {1'000'000};
    for (long long n : counts) {
        velnor::testing::TempDir dir("velnor-analytics-scan-bench");
        bench(std::to_string(n), velnor::testing::seed_store(dir.path(), static_cast<std::uint64_t>(n)));
    }
    return 0;
}
