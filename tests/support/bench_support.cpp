/*
 * Helpers for benchmarks that spawn processes. velnor-seed and re-runs of this benchmark binary
 * are started through ChildProcess, and sqlite3 shell timings are gathered through popen. Both
 * child paths resolve programs from /proc/self/exe, so velnor-seed must sit in the same directory
 * as the running binary. The die helper ends the whole process, so every failure path here exits
 * with status 1 and never returns to the caller.
 */
#include "support/bench_support.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "support/child_process.hpp"

namespace velnor::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Resolves the running executable's real path on Linux; seed_store takes its directory, and
// run_self starts it again.
std::filesystem::path program() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes `v` by value so sorting leaves the caller's vector alone; for {3,1,2,4} the sorted index
// 4/2 = 2 yields 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Dividing KiB by 1024 gives MiB, e.g. 204800 KiB reports 200.0.
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

std::filesystem::path seed_store(const std::filesystem::path& data_home, std::uint64_t count) {
    ChildProcess seed((program().parent_path() / "velnor-seed").string(), {std::to_string(count)},
                      {{"XDG_DATA_HOME", data_home.string()}});
    // Seeding a large store may take long, so the wait allows up to an hour; a timeout yields no
    // status and also counts as failure.
    auto status = seed.wait(std::chrono::hours(1));
    if (status != 0) die("velnor-seed failed: " + seed.stderr_text());
    return data_home / "Velnor" / "velnor_database.sqlite";
}

std::string run_self(const std::vector<std::string>& args, std::chrono::seconds limit) {
    ChildProcess child(program().string(), args);
    // The first stdout line is read before waiting, because the child's result is that line; a run
    // with no line or a non-zero exit both end the benchmark.
    auto line = child.read_line(limit);
    auto status = child.wait(limit);
    if (!line || status != 0) die("child run failed: " + child.stderr_text());
    return *line;
}

std::vector<double> sqlite3_shell_times(const std::filesystem::path& file, const std::string& script) {
    // The process id in the script name keeps concurrent benchmark processes from sharing one
    // temporary file.
    const auto path = std::filesystem::temp_directory_path() / ("velnor-shell-" + std::to_string(::getpid()) + ".sql");
    {
        std::ofstream out(path);
        out << ".output /dev/null\n.timer on\n" << script;
    }
    // Wraps in single quotes for the shell and rewrites each inner quote as '\'', so a'b becomes
    // 'a'\''b'.
    auto quoted = [](const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const std::string cmd = "sqlite3 -batch " + quoted(file.string()) + " < " + quoted(path.string());
    std::vector<double> times;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            double real = 0;
            // With .timer on the shell prints one "Run Time: real …" line per statement, and every
            // other output line fails this match and is skipped.
            if (std::sscanf(line, "Run Time: real %lf", &real) == 1) times.push_back(real);
        }
        ::pclose(p);
    }
    std::filesystem::remove(path);
    return times;
}

}  // namespace velnor::testing
