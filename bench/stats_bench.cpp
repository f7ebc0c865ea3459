// Statistics and analytics on stores made by velnor-seed (100,000 and 1,000,000 records by default): ours
// beside the sqlite3 shell running the one-statement-per-figure reference on the same file, and how long
// another store call waits while analytics runs. Medians, as "name: value unit" lines.
//
//   stats_bench [COUNT...]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/stats_queries.hpp"
#include "support/stats_reference.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
using database::Connection;
namespace conn = database::connection;
namespace q = database::queries;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Wall time of one call of f, in milliseconds.
double ms_of(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes v by value so the caller's times stay unsorted; for an even count it gives the upper
// middle (four values give index 2), and -1 for no values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Processor time of the whole process, every thread included, so work done on other threads of
// this process also counts.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Median wall time and median processor time (the machine may be busy with other work).
struct Times {
    // -1 marks a figure that was never measured, for example when the shell could not be started.
    double wall = -1, cpu = -1;
};

// Wall and processor time come from the same call, but each median is taken on its own, so the two
// may come from different runs.
Times median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const double c0 = cpu_ms();
        wall.push_back(ms_of(f));
        cpu.push_back(cpu_ms() - c0);
    }
    return {median(wall), median(cpu)};
}

// Wraps s in single quotes and doubles any quote inside it: ab'c becomes 'ab''c'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Shared by trace and statements_of; each capture clears it first, so it holds one operation's
// statements at a time.
std::vector<std::string> captured;

// Trace callback for SQLITE_TRACE_STMT, where the third argument is the prepared statement; the
// expanded text has its bound parameters filled in and must be released with sqlite3_free.
int trace(unsigned, void*, void* stmt, void*) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) captured.emplace_back(sql);
    sqlite3_free(sql);
    return 0;
}

// The statements one operation runs, captured from the connection.
std::vector<std::string> statements_of(const std::function<void(Connection&)>& op) {
    captured.clear();
    (void)conn::with_connection([&](Connection& c) -> Result<void> {
        // The trace is set only while op runs and removed before the connection is handed back, so
        // later calls on it are not recorded.
        sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace, nullptr);
        op(c);
        sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
        return {};
    });
    return captured;
}

// Median over `runs` of the summed wall and processor time of the statements, all runs in one sqlite3 shell
// session.
Times shell_ms(const fs::path& file, const std::vector<std::string>& statements, int runs) {
    // The process id in the name keeps two benchmark processes from writing the same script.
    const auto script = fs::temp_directory_path() / ("velnor-stats-bench-" + std::to_string(::getpid()) + ".sql");
    {
        std::ofstream out(script);
        // Query results are discarded; with the timer on, the shell prints a "Run Time: real …
        // user … sys …" line after each statement, which the loop below reads.
        out << ".output /dev/null\n.timer on\n";
        for (int i = 0; i < runs; ++i)
            for (std::string s : statements) {
                // the shell lacks the store's own function: the plain CAST reads "1,250" as 1
                for (std::size_t at; (at = s.find("ungroup_digits(overall_fit_factor)")) != std::string::npos;)
                    s.replace(at, 34, "overall_fit_factor");
                // s is a copy, so the replacement leaves the caller's statements unchanged; 34 is
                // the length of the text replaced.
                out << s << ";\n";
            }
    }
    const std::string cmd = "sqlite3 -batch " + quoted(file.string()) + " < " + quoted(script.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::vector<Times> times;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        double real = 0, user = 0, sys = 0;
        // Lines that do not carry all three numbers are skipped; processor time is user plus
        // system time.
        if (std::sscanf(line, "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3)
            times.push_back({real * 1000, (user + sys) * 1000});
    }
    ::pclose(p);
    fs::remove(script);
    std::vector<double> wall, cpu;
    // Consecutive timings are summed in rounds of statements.size(): three statements over three
    // runs give nine timings and three sums; an incomplete last round is dropped.
    for (std::size_t i = 0; i + statements.size() <= times.size(); i += statements.size()) {
        Times sum{0, 0};
        for (std::size_t k = 0; k < statements.size(); ++k) {
            sum.wall += times[i + k].wall;
            sum.cpu += times[i + k].cpu;
        }
        wall.push_back(sum.wall);
        cpu.push_back(sum.cpu);
    }
    return {median(wall), median(cpu)};
}

// How long a trivial store call waits while op runs on a view of the store (started 20 ms before it).
double blocked_ms(const std::function<void()>& op) {
    // op starts on its own thread; the 20 ms pause lets it get going before the trivial SELECT 1
    // is timed, and join waits for op so the next measurement starts with nothing running.
    std::thread worker(op);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double waited = ms_of([] {
        (void)conn::with_connection([](Connection& c) { return c.execute("SELECT 1"); });
    });
    worker.join();
    return waited;
}

void bench_store(long long records) {
    conn::reset_for_testing();
    testing::TempDir home("velnor-stats-bench");
    // 1,000,000 gives "1m", 100,000 "100k", 2,500,000 "2500k" and 1234 stays "1234".
    const std::string label = records >= 1'000'000 && records % 1'000'000 == 0 ? std::to_string(records / 1'000'000) + "m"
                              : records % 1000 == 0                             ? std::to_string(records / 1000) + "k"
                                                                                : std::to_string(records);
    std::error_code ec;
    // velnor-seed is looked for in the folder of this executable, found through /proc/self/exe.
    const auto seed_tool = fs::read_symlink("/proc/self/exe", ec).parent_path() / "velnor-seed";
    // HOME and XDG_DATA_HOME point at the temporary home, where the store is then expected under
    // Velnor/.
    const std::string seed = "XDG_DATA_HOME=" + quoted(home.path().string()) + " HOME=" + quoted(home.path().string()) +
                             " " + quoted(seed_tool.string()) + " " + std::to_string(records) + " 2>/dev/null";
    const double seeding = ms_of([&] {
        if (std::system(seed.c_str()) != 0) {
            std::fprintf(stderr, "velnor-seed %lld failed\n", records);
            std::exit(1);
        }
    });
    std::printf("stats_%s seeding: %.1f s\n", label.c_str(), seeding / 1000);
    const auto file = home / "Velnor" / "velnor_database.sqlite";
    if (auto opened = conn::init_database_at(file); !opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
        std::exit(1);
    }

    // Stores of 500,000 records or more get fewer runs, both of ours and of the shell's.
    const int runs = records >= 500'000 ? 3 : 5;
    const int shell_runs = records >= 500'000 ? 1 : 3;
    struct Op {
        std::string name;
        std::function<void(Connection&)> ours, reference;
    };
    // One statistics operation and three analytics ones (no day limit, 365 and 30 days), each
    // pairing our query with the reference whose statements the shell runs again.
    std::vector<Op> ops = {{"get_statistics", [](Connection& c) { (void)q::get_statistics(c); },
                            [](Connection& c) { (void)testing::stats_reference::get_statistics(c); }}};
    for (std::optional<std::int32_t> days : {std::optional<std::int32_t>(), std::optional<std::int32_t>(365),
                                             std::optional<std::int32_t>(30)}) {
        ops.push_back({"get_analytics(" + (days ? std::to_string(*days) : std::string("None")) + ")",
                       [days](Connection& c) { (void)q::get_analytics(c, days); },
                       [days](Connection& c) { (void)testing::stats_reference::get_analytics(c, days); }});
    }
    for (const auto& op : ops) {
        // The same snapshot call serves both the median and the waiting measurement.
        auto run_ours = [&] {
            (void)conn::with_snapshot([&](Connection& c) {
                op.ours(c);
                return Result<int>(0);
            });
        };
        const Times ours = median_ms(runs, run_ours);
        const double waited = blocked_ms(run_ours);
        // The reference statements are captured by running the reference once on this store, then
        // timed by the shell on the same file.
        const Times shell = shell_ms(file, statements_of(op.reference), shell_runs);
        const char* l = label.c_str();
        const char* n = op.name.c_str();
        std::printf("stats_%s %s: %.1f ms\n", l, n, ours.wall);
        std::printf("stats_%s %s cpu: %.1f ms\n", l, n, ours.cpu);
        std::printf("stats_%s %s store call waiting meanwhile: %.1f ms\n", l, n, waited);
        std::printf("stats_%s %s sqlite3 shell (reference statements): %.1f ms\n", l, n, shell.wall);
        std::printf("stats_%s %s sqlite3 shell (reference statements) cpu: %.1f ms\n", l, n, shell.cpu);
        // Flushed after each operation, so finished figures show even while a later operation is
        // still running.
        std::fflush(stdout);
    }
    // The whole command, answer text included (the due-date list holds every live record).
    const Times command = median_ms(runs, [] { (void)commands::handlers::get_analytics(365, std::nullopt, std::nullopt); });
    std::printf("stats_%s get_analytics(365) command with JSON: %.1f ms\n", label.c_str(), command.wall);
    std::printf("stats_%s get_analytics(365) command with JSON cpu: %.1f ms\n", label.c_str(), command.cpu);
    // Leaves no connection open for the next store count, which resets again at its start.
    conn::reset_for_testing();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long long> counts;
    // std::atoll turns an argument that is not a number into 0.
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoll(argv[i]));
    if (counts.empty()) counts = {100'000, 1'000'000};
    for (long long n : counts) bench_store(n);
    return 0;
}
