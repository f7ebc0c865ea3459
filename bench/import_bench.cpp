// Import benchmarks, each run read side by side (one worker per core) and one after another (one worker)
// in the same run:
//   - scan_folder_now over 1,000 text-layer reports (the files velnor-report-pdfs writes) into an empty
//     store, the store on the temporary folder's disk and on a memory file system (/dev/shm, which leaves
//     out the disk's flush of each insert's commit);
//   - process_pdf_batch of eight scanned reports (read by OCR), each way in a process of its own for its
//     peak memory: the first batch of the process (OCR engine created on the way) and a second one.
// The machine's load average is printed first: other work on the cores shows in every figure.
// Prints "name: value unit" lines.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/in_order.hpp"
#include "util/cores.hpp"
#include "commands/pdf.hpp"
#include "commands/watcher.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "support/import_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace {

constexpr int REPORTS = 1000;
constexpr int SCANNED = 8;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("import_load_average_%s: %.1f\n", when, load[0]);
}

// Scans `folder` with `workers` into a fresh store under `store_parent` (empty: the system's temporary
// folder); the elapsed seconds, or a negative value when not every report was imported.
double scan(const std::string& label, const std::string& folder, const std::string& store_parent,
            std::size_t workers) {
    if (!store_parent.empty()) setenv("TMPDIR", store_parent.c_str(), 1);
    double seconds = -1;
    {
        velnor::testing::TempStore store;
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        auto answer = velnor::watcher::scan_folder(folder, false, workers);
        const double elapsed = seconds_since(t0);
        const double cpu = cpu_seconds() - cpu0;
        std::size_t imported = 0;
        if (answer.has_value())
            for (const auto& r : *answer) imported += r.success ? 1 : 0;
        if (imported != REPORTS) {
            std::printf("import_scan_%s: failed, %zu of %d reports imported %s\n", label.c_str(), imported, REPORTS,
                        answer.error().c_str());
        } else {
            seconds = elapsed;
            std::printf("import_scan_%s_total: %.3f s\n", label.c_str(), seconds);
            std::printf("import_scan_%s_rate: %.1f reports/s\n", label.c_str(), REPORTS / seconds);
            std::printf("import_scan_%s_cpu_per_report: %.2f ms\n", label.c_str(), cpu * 1e3 / REPORTS);
        }
    }
    unsetenv("TMPDIR");
    return seconds;
}

bool compare_scans(const std::string& where, const std::string& folder, const std::string& store_parent) {
    const double one = scan(where + "_one_after_another", folder, store_parent, 1);
    const double side = scan(where + "_side_by_side", folder, store_parent, 0);
    if (one < 0 || side < 0) return false;
    std::printf("import_scan_%s_speedup: %.2f x\n", where.c_str(), one / side);
    return true;
}

struct ChildRun {
    std::vector<double> values;  // what the child reported
    double peak_mib = -1;        // its peak resident memory; negative when it failed
};

// Runs `body` in a child process, which hands back `count` numbers.
ChildRun in_child(std::size_t count, const std::function<std::vector<double>()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<double> values = body();
        bool ok = values.size() == count &&
                  write(fds[1], values.data(), count * sizeof(double)) == static_cast<ssize_t>(count * sizeof(double));
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    ChildRun run;
    run.values.resize(count);
    const auto bytes = static_cast<ssize_t>(count * sizeof(double));
    const bool got = read(fds[0], run.values.data(), count * sizeof(double)) == bytes;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (got && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    return run;
}

// The times of two batches of the scanned reports, each into a fresh store; nothing when a report failed.
std::vector<double> scanned_batches(const std::vector<std::string>& paths, std::size_t workers) {
    std::vector<double> times;
    for (int round = 0; round < 2; ++round) {
        velnor::testing::TempStore store;
        const auto t0 = Clock::now();
        auto rows = velnor::commands::pdf::process_pdf_batch(paths, workers);
        times.push_back(seconds_since(t0));
        for (const auto& r : rows)
            if (!r.success) return {};
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    // Its imports are read by document readers: this program started again.
    if (auto reader = velnor::pdf_worker::run_if_reader(argc, argv)) return *reader;
    const std::size_t cores = velnor::util::usable_cores();
    std::printf("import_cores: %zu\n", cores);
    print_load("start");

    velnor::testing::TempDir dir("velnor-import-bench");
    const std::filesystem::path texts = dir / "texts", scans = dir / "scans";
    std::filesystem::create_directories(texts);
    std::filesystem::create_directories(scans);
    for (int n = 1; n <= REPORTS; ++n) {
        velnor::fixtures::write_numbered_report_pdf(
            (texts / ("report-" + velnor::fixtures::numbered_report_id(n) + ".pdf")).string(), n);
    }
    std::vector<std::string> scanned;
    for (int n = 1; n <= SCANNED; ++n) {
        scanned.push_back((scans / ("scan-" + std::to_string(n) + ".pdf")).string());
        velnor::fixtures::write_numbered_scanned_report_pdf(scanned.back(), n);
    }

    // The cascade's diagnostic lines would dominate the output: discarded while timing.
    std::fflush(stderr);
    const int saved_stderr = dup(2);
    std::FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 2);

    std::printf("import_scan_reports: %d reports, %zu workers side by side\n", REPORTS,
                velnor::commands::workers_for(REPORTS));
    bool ok = compare_scans("disk", texts.string(), "");
    if (std::filesystem::is_directory("/dev/shm")) ok = compare_scans("memory_fs", texts.string(), "/dev/shm") && ok;
    print_load("after_scans");

    std::printf("import_scanned_reports: %d reports, %zu workers side by side\n", SCANNED,
                velnor::commands::workers_for(SCANNED));
    const ChildRun one = in_child(2, [&] { return scanned_batches(scanned, 1); });
    const ChildRun side = in_child(2, [&] { return scanned_batches(scanned, 0); });
    for (const auto& [label, run] : {std::pair<const char*, const ChildRun&>{"one_after_another", one},
                                     std::pair<const char*, const ChildRun&>{"side_by_side", side}}) {
        if (run.peak_mib < 0) {
            std::printf("import_scanned_%s: failed\n", label);
            ok = false;
            continue;
        }
        std::printf("import_scanned_%s_first_batch: %.2f s\n", label, run.values[0]);
        std::printf("import_scanned_%s_second_batch: %.2f s\n", label, run.values[1]);
        std::printf("import_scanned_%s_peak_rss: %.1f MiB\n", label, run.peak_mib);
    }
    if (one.peak_mib >= 0 && side.peak_mib >= 0) {
        std::printf("import_scanned_first_batch_speedup: %.2f x\n", one.values[0] / side.values[0]);
        std::printf("import_scanned_second_batch_speedup: %.2f x\n", one.values[1] / side.values[1]);
    }
    print_load("end");
    std::fflush(stderr);
    dup2(saved_stderr, 2);
    std::fclose(null);
    return ok ? 0 : 1;
}
