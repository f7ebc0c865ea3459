// Store upgrade benchmark: the first open of a store of 1,000,000 records (or the count given) that the
// previous version left (velnor-seed --previous-schema), which runs the migration, and a second open of the
// upgraded file, each in a fresh process. Prints "name: value unit" lines.
//
//   upgrade_bench [COUNT]
//   upgrade_bench --open DB     one open of DB; used by the above
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/connection.hpp"
#include "support/child_process.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "upgrade_bench: %s\n", what.c_str());
    std::exit(1);
}

fs::path program() { return fs::read_symlink("/proc/self/exe"); }

// In the child: the seconds the open takes until the store answers.
int open_once(const std::string& db) {
    const auto start = Clock::now();
    if (auto r = conn::init_database_at(db); !r) die(r.error().to_string());
    if (auto r = conn::with_connection([](velnor::database::Connection& c) { return c.execute("SELECT 1"); }); !r)
        die(r.error().to_string());
    std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

double timed_open(const fs::path& db) {
    velnor::testing::ChildProcess child(program().string(), {"--open", db.string()});
    auto line = child.read_line(std::chrono::seconds(3600));
    if (!line || child.wait(std::chrono::seconds(60)) != 0) die("open failed: " + child.stderr_text());
    return std::atof(line->c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0) return open_once(argv[2]);
    const std::uint64_t count = argc == 2 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    velnor::testing::TempDir dir("velnor-upgrade-bench");
    velnor::testing::ChildProcess seed((program().parent_path() / "velnor-seed").string(),
                                       {std::to_string(count), "--previous-schema"},
                                       {{"XDG_DATA_HOME", dir.path().string()}});
    if (seed.wait(std::chrono::hours(1)) != 0) die("velnor-seed failed: " + seed.stderr_text());
    const fs::path db = dir / "Velnor" / "velnor_database.sqlite";
    std::printf("upgrade_records: %llu records\n", static_cast<unsigned long long>(count));
    std::printf("upgrade_file_size: %.1f MB\n", static_cast<double>(fs::file_size(db)) / 1e6);
    std::printf("upgrade_first_open_seconds: %.3f s\n", timed_open(db));
    std::printf("upgrade_second_open_seconds: %.3f s\n", timed_open(db));
    return 0;
}
