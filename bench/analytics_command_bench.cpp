// The get_analytics command as the pages send it, answer text included, on a store made by velnor-seed: the
// Dashboard's charts ("none", all time) and the Analytics page's first load ("overview"), each the first call
// after a commit that changed a record and again with nothing changed; beside them the sqlite3 shell's full
// scan of the same columns. Medians of 5, as "name: value unit" lines.
//
//   analytics_command_bench [COUNT...]     seeds a store of each count (100,000 and 1,000,000 by default)
//   analytics_command_bench --store FILE   uses a store already made
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "support/bench_support.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
namespace h = velnor::commands::handlers;
using velnor::testing::median;
using velnor::testing::seconds_of;

namespace {

constexpr int RUNS = 5;

void touch_a_record() {
    auto r = conn::with_connection([](velnor::database::Connection& c) {
        return c.execute("UPDATE fit_tests SET note = CASE WHEN note LIKE '%.' THEN substr(note, 1, length(note) - 1) ELSE note || '.' END "
                         "WHERE id = (SELECT MIN(id) FROM fit_tests)");
    });
    if (!r) std::exit(1);
}

double ms_median(bool after_commit, const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < RUNS; ++i) {
        if (after_commit) touch_a_record();
        ms.push_back(seconds_of(f) * 1000);
    }
    return median(ms);
}

void bench(const std::string& label, const fs::path& db) {
    conn::reset_for_testing();
    if (auto r = conn::init_database_at(db); !r) {
        std::fprintf(stderr, "open failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    const auto none = [] { (void)h::get_analytics(std::nullopt, std::string("none"), std::nullopt); };
    const auto overview = [] { (void)h::get_analytics(std::nullopt, std::string("overview"), std::string("2025-06-01")); };
    std::printf("analytics_%s none first after a commit: %.1f ms\n", label.c_str(), ms_median(true, none));
    std::printf("analytics_%s none again: %.1f ms\n", label.c_str(), ms_median(false, none));
    std::printf("analytics_%s overview first after a commit: %.1f ms\n", label.c_str(), ms_median(true, overview));
    std::vector<double> after_none;
    for (int i = 0; i < RUNS; ++i) {
        touch_a_record();
        none();
        after_none.push_back(seconds_of(overview) * 1000);
    }
    std::printf("analytics_%s overview after the dashboard's none: %.1f ms\n", label.c_str(), median(after_none));
    std::printf("analytics_%s overview again: %.1f ms\n", label.c_str(), ms_median(false, overview));

    const std::string cmd = "sqlite3 -readonly '" + db.string() +
                            "' 'SELECT id, test_date, overall_pass, company, respirator, fit_test_operator, "
                            "overall_fit_factor, due_date, first_name, last_name, id_number, created_at FROM fit_tests "
                            "WHERE deleted_at IS NULL' > /dev/null";
    std::printf("analytics_%s sqlite3 shell scan: %.1f ms\n", label.c_str(),
                ms_median(false, [&] { (void)std::system(cmd.c_str()); }));
    std::fflush(stdout);
    conn::reset_for_testing();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--store") == 0) {
        bench("store", argv[2]);
        return 0;
    }
    std::vector<long long> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoll(argv[i]));
    if (counts.empty()) counts = {100'000, 1'000'000};
    for (long long n : counts) {
        velnor::testing::TempDir dir("velnor-analytics-bench");
        bench(std::to_string(n), velnor::testing::seed_store(dir.path(), static_cast<std::uint64_t>(n)));
    }
    return 0;
}
