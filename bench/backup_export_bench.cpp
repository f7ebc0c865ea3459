// Backup document beside the CSV export of the same store: for stores filled by velnor-seed with 100,000 and
// 1,000,000 records (or the counts given), the CSV export of every record, the backup document as the upload
// builds it and as the command answers it, each in a fresh process, three rounds of the three in turn; the
// document's time over the export's. Prints "name: value unit" lines.
//
//   backup_export_bench [COUNT...]
//   backup_export_bench --store DB            the same over an existing store
//   backup_export_bench --run KIND DB OUT     one run (csv, upload or answer) over DB; used by the above
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/backup_document.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "support/bench_support.hpp"
#include "support/store_fixtures.hpp"

namespace fs = std::filesystem;
namespace conn = velnor::database::connection;
namespace handlers = velnor::commands::handlers;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "backup_export_bench: %s\n", what.c_str());
    std::exit(1);
}

// In the child: opens the store, runs once; prints the seconds and the bytes made.
int run_one(const std::string& kind, const std::string& db, const std::string& out) {
    if (auto r = conn::init_database_at(db); !r) die(r.error().to_string());
    std::size_t bytes = 0;
    const auto start = Clock::now();
    if (kind == "csv") {
        auto r = handlers::export_records_csv(std::nullopt, out);
        if (!r.ok()) die(r.error_text());
    } else if (kind == "upload") {
        auto r = velnor::commands::backup::create_local_backup();
        if (!r) die(r.error());
        bytes = r->json_string.size();
    } else {
        auto r = handlers::create_local_backup();
        if (!r.ok()) die(r.error_text());
        bytes = r.json().size();
    }
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (kind == "csv") bytes = static_cast<std::size_t>(fs::file_size(out));
    std::printf("%.3f %zu\n", t, bytes);
    return 0;
}

double timed_run(const char* kind, const fs::path& db, const fs::path& out, double& mib) {
    const std::string line =
        velnor::testing::run_self({"--run", kind, db.string(), out.string()}, std::chrono::seconds(1800));
    double seconds = 0;
    unsigned long long bytes = 0;
    if (std::sscanf(line.c_str(), "%lf %llu", &seconds, &bytes) != 2) die("bad line " + line);
    mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::error_code ec;
    fs::remove(out, ec);
    return seconds;
}

// Each kind in turn, `runs` rounds, on one store; the fastest and the median time of each, and the backup's over
// the export's.
void compare(const fs::path& db, const std::string& label, int runs) {
    velnor::testing::TempDir dir("velnor-backup-export-bench");
    const char* kinds[] = {"csv", "upload", "answer"};
    std::vector<double> times[3];
    double mib[3] = {0, 0, 0};
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 3; ++k) times[k].push_back(timed_run(kinds[k], db, dir / "out.csv", mib[k]));
    }
    double best[3], middle[3];
    for (int k = 0; k < 3; ++k) {
        std::sort(times[k].begin(), times[k].end());
        best[k] = times[k].front();
        middle[k] = times[k][times[k].size() / 2];
        std::printf("%s_%s_size: %.1f MiB\n", kinds[k], label.c_str(), mib[k]);
        std::printf("%s_%s_best_seconds: %.3f s\n", kinds[k], label.c_str(), best[k]);
        std::printf("%s_%s_median_seconds: %.3f s\n", kinds[k], label.c_str(), middle[k]);
    }
    for (int k = 1; k < 3; ++k) {
        std::printf("%s_%s_vs_csv_export_best: %.2f x\n", kinds[k], label.c_str(), best[k] / best[0]);
        std::printf("%s_%s_vs_csv_export_median: %.2f x\n", kinds[k], label.c_str(), middle[k] / middle[0]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0) return run_one(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "--store") == 0) {
        compare(argv[2], "store", 3);
        return 0;
    }
    std::vector<std::uint64_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty()) counts = {100'000, 1'000'000};
    for (auto count : counts) {
        std::printf("records: %llu\n", static_cast<unsigned long long>(count));
        velnor::testing::TempDir dir("velnor-backup-export-seed");
        compare(velnor::testing::seed_store(dir.path(), count), std::to_string(count), 3);
    }
    return 0;
}
