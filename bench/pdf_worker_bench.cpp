// Documents that explode when read or drawn, through the commands: for each shape (a content stream that
// inflates to 500 MB, 2,000,000 nested `q`, form XObjects drawing each other ten times over ten levels),
// process_pdf and render_pdf_page each in a process of its own: the answer, its time, the peak memory of that
// process (the core) and of the largest finished child process (a document reader). Then the median time of a
// normal process_pdf and render_pdf_page (scale 1.5), the first call of the process apart.
// A case is given up after GIVE_UP seconds, and its process may hold at most CORE_CAP of address space,
// so that a core that holds the document itself cannot take the machine with it.
// Prints "name: value unit" lines.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/handlers.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "support/bench_support.hpp"
#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace h = velnor::commands::handlers;
namespace fx = velnor::fixtures;

constexpr int GIVE_UP = 150;
constexpr rlim_t CORE_CAP = 6ull << 30;

long max_rss_kb(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_maxrss;
}

std::string shown(const velnor::CommandResult& r) {
    std::string text = r.ok() ? "ok " + r.json().substr(0, 40) : "error " + r.error_text();
    return text.substr(0, 120);
}

// Runs `call` in a child process with the address-space cap; prints its lines, or how it ended.
void run_case(const std::string& name, const std::function<velnor::CommandResult()>& call) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit cap{CORE_CAP, CORE_CAP};
        setrlimit(RLIMIT_AS, &cap);
        velnor::testing::TempStore store;
        const auto t0 = Clock::now();
        velnor::CommandResult r = call();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%s_answer: %s\n%s_seconds: %.2f s\n%s_core_peak: %ld MB\n%s_worker_peak: %ld MB\n", name.c_str(),
                    shown(r).c_str(), name.c_str(), s, name.c_str(), max_rss_kb(RUSAGE_SELF) / 1024, name.c_str(),
                    max_rss_kb(RUSAGE_CHILDREN) / 1024);
        std::fflush(stdout);
        _exit(0);
    }
    const auto t0 = Clock::now();
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (Clock::now() - t0 > std::chrono::seconds(GIVE_UP)) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            std::printf("%s_answer: none within %d s (given up)\n", name.c_str(), GIVE_UP);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
        std::printf("%s_answer: the process ended by signal %d after %.2f s\n", name.c_str(), WTERMSIG(status), s);
    }
    std::printf("%s_process_peak: %ld MB\n", name.c_str(), usage.ru_maxrss / 1024);
}

double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) v.push_back(velnor::testing::seconds_of(f) * 1000);
    return velnor::testing::median(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto reader = velnor::pdf_worker::run_if_reader(argc, argv)) return *reader;
    velnor::testing::TempDir dir;
    const std::string inflating = (dir / "inflating.pdf").string(), nested = (dir / "nested.pdf").string(),
                      forms = (dir / "forms.pdf").string(), report = (dir / "report.pdf").string();
    fx::write_inflating_pdf(inflating, 500u << 20);
    fx::write_nested_save_pdf(nested, 2'000'000);
    fx::write_form_tree_pdf(forms, 10, 10);
    fx::write_numbered_report_pdf(report, 1);

    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"inflating", inflating}, {"nested_q", nested}, {"form_tree", forms}};
    for (const auto& [name, path] : shapes) {
        run_case(name + "_process_pdf", [p = path] { return h::process_pdf(p); });
        run_case(name + "_render", [p = path] { return h::render_pdf_page(p, 1, 1.5f); });
    }

    run_case("normal", [&] {
        const double first_read = median_ms(1, [&] { (void)h::process_pdf(report); });
        const double read = median_ms(21, [&] { (void)h::process_pdf(report); });
        const double first_draw = median_ms(1, [&] { (void)h::render_pdf_page(report, 1, 1.5f); });
        const double draw = median_ms(21, [&] { (void)h::render_pdf_page(report, 1, 1.5f); });
        std::printf("process_pdf_first: %.1f ms\nprocess_pdf_median: %.1f ms\nrender_pdf_page_first: %.1f ms\n"
                    "render_pdf_page_median: %.1f ms\n",
                    first_read, read, first_draw, draw);
        return h::render_pdf_page(report, 1, 1.5f);
    });
    return 0;
}
