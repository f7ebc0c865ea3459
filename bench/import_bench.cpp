// Folder-scan benchmark: scan_folder_now over 1,000 generated text-layer reports into an empty store, on
// one core. The scan is run twice, each into a fresh store: once with the store on the temporary folder's
// disk, once on a memory file system (/dev/shm), which leaves out the disk's flush time of each insert's
// commit. Prints "name: value unit" lines.
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "commands/handlers.hpp"
#include "support/import_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace {

constexpr int REPORTS = 1000;

struct Usage {
    double cpu_seconds;
    long peak_rss_kib;
};

Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return Usage{secs(u.ru_utime) + secs(u.ru_stime), u.ru_maxrss};
}

// Scans `folder` into a fresh store under `store_parent` (empty: the system's temporary folder).
bool run(const std::string& label, const std::string& folder, const std::string& store_parent) {
    if (!store_parent.empty()) setenv("TMPDIR", store_parent.c_str(), 1);
    bool ok = true;
    {
        velnor::testing::TempStore store;
        const Usage before = usage();
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = velnor::commands::handlers::scan_folder_now(folder, false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Usage after = usage();

        std::size_t imported = 0;
        for (std::size_t at = 0; (at = answer.json().find("\"success\":true", at)) != std::string::npos; ++at)
            ++imported;
        if (!answer.ok() || imported != REPORTS) {
            std::fprintf(stderr, "%s: %zu of %d reports imported: %s\n", label.c_str(), imported, REPORTS,
                         answer.ok() ? "" : answer.error_text().c_str());
            ok = false;
        } else {
            std::printf("import_scan_%s_total: %.3f s\n", label.c_str(), seconds);
            std::printf("import_scan_%s_rate: %.1f reports/s\n", label.c_str(), REPORTS / seconds);
            std::printf("import_scan_%s_cpu_per_report: %.2f ms\n", label.c_str(),
                        (after.cpu_seconds - before.cpu_seconds) * 1e3 / REPORTS);
        }
    }
    unsetenv("TMPDIR");
    return ok;
}

}  // namespace

int main() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);

    velnor::testing::TempDir dir("velnor-import-bench");
    for (int i = 0; i < REPORTS; ++i)
        velnor::fixtures::write_numbered_report_pdf((dir / ("report-" + std::to_string(i) + ".pdf")).string(), i);
    const long rss_before = usage().peak_rss_kib;
    std::printf("import_scan_reports: %d reports\n", REPORTS);

    bool ok = run("disk", dir.path().string(), "");
    if (std::filesystem::is_directory("/dev/shm")) ok = run("memory_fs", dir.path().string(), "/dev/shm") && ok;

    std::printf("import_peak_rss_before_scans: %.1f MiB\n", rss_before / 1024.0);
    std::printf("import_peak_rss: %.1f MiB\n", usage().peak_rss_kib / 1024.0);
    return ok ? 0 : 1;
}
