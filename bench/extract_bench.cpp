// Report extraction benchmarks: the text-layer road against pdftotext, the OCR road against the tesseract
// command-line tool on the same 300-dpi page image, and the peak memory of the OCR road.
// Prints "name: value unit" lines.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "extractor/pdf_reader.hpp"
#include "page_engine.hpp"
#include "support/pdf_fixtures.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace pr = velnor::extractor::pdf_reader;
namespace pu = velnor::page_engine;

// Runs `f` `runs` times and returns the middle of the sorted wall times in milliseconds. For an
// even count it takes the upper of the two middle values; for 51 runs it is element 25.
double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs a program with its output discarded, `env` added to the environment; false when it cannot run or fails.
bool run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // The given entries come first and the inherited ones after them. They are held as owned
    // strings because their buffers back the char* array handed to posix_spawnp.
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both stdout and stderr of the child go to /dev/null, so its text never mixes with the
    // report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]. A spawn error returns false at once; a program that
    // runs but exits non-zero or is killed by a signal gives false after waitpid.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Peak resident memory (KB) of `f` run in a child process.
long child_peak_kb(const std::function<void()>& f) {
    std::fflush(stdout);
    // The child ends with _exit, and wait4 fills ru_maxrss, the child's peak resident size in
    // kilobytes on Linux. Work done in the child leaves this process's state as it was.
    pid_t pid = fork();
    if (pid == 0) {
        f();
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

void write_page_png(const std::string& pdf, const std::string& png) {
    auto engine = pu::open_session();
    auto doc = engine->load_document(pdf);
    auto page = doc->load_page(0);
    // 300 dpi over the 72 points per inch of PDF units, so a 612-point wide page becomes 2550
    // pixels wide.
    const float scale = 300.0f / 72.0f;
    auto bitmap = pu::Bitmap::create(pu::scaled_size(page->width(), scale), pu::scaled_size(page->height(), scale),
                                     pu::OCR_MAX_PIXELS);
    // The whole bitmap is filled before the page is drawn, so every pixel the page leaves
    // untouched has a set value.
    bitmap->fill_rect(0, 0, bitmap->width(), bitmap->height(), 0xFFFFFFFF);
    (void)page->render(*bitmap, pu::FPDF_ANNOT);
    auto bytes = pu::bitmap_to_png(*bitmap);
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/velnor-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array. Every
    // fixture and PNG lives in this folder, which is removed at the end.
    const std::filesystem::path dir = mkdtemp(tmpl);
    const std::string report = dir / "report.pdf", scan = dir / "scan.pdf", png = dir / "scan.png";
    velnor::fixtures::write_report_pdf(report);
    velnor::fixtures::write_scanned_report_pdf(scan);
    write_page_png(scan, png);
    const std::string tiny_pdf = dir / "tiny.pdf", tiny = dir / "tiny.png";
    // An 8 by 8 point page gives a PNG of about 33 by 33 pixels, so tesseract on it costs little
    // beyond process start and model load.
    velnor::fixtures::write_sized_pdf(tiny_pdf, 8, 8);
    write_page_png(tiny_pdf, tiny);

    // Silence our own diagnostic lines while timing.
    std::fflush(stderr);
    // The saved descriptor lets stderr be put back before the report is printed.
    const int saved_stderr = dup(2);
    std::FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 2);

    // Measured first and in a forked child, so the parent's first OCR call is still the single run
    // timed below.
    const long ocr_peak = child_peak_kb([&] { (void)pr::extract_text_from_pdf(scan); });

    const double text_ms = median_ms(51, [&] { (void)pr::extract_text_from_pdf(report); });
    // This median includes process start-up; the `-v` runs time start-up alone so it can be
    // subtracted.
    const double pdftotext_ms = median_ms(21, [&] { run({"pdftotext", report, "-"}); });
    const double pdftotext_start_ms = median_ms(21, [&] { run({"pdftotext", "-v"}); });

    // A single run, so its median is that one time, including whatever the first OCR call in this
    // process pays.
    const double ocr_first_ms = median_ms(1, [&] { (void)pr::extract_text_from_pdf(scan); });
    const double ocr_ms = median_ms(5, [&] { (void)pr::extract_text_from_pdf(scan); });
    // The tool's OpenMP teams spin when the cores are shared with other work, so it gets the policy our
    // engine uses (one thread per recognition); the same page segmentation as the library's default (6).
    const std::vector<std::string> cli = {"tesseract", png, "stdout", "--oem", "1", "--psm", "6"};
    const double tesseract_ms = median_ms(5, [&] { run(cli, {"OMP_THREAD_LIMIT=1"}); });
    const double tesseract_start_ms =
        median_ms(5, [&] { run({"tesseract", tiny, "stdout", "--oem", "1", "--psm", "6"}, {"OMP_THREAD_LIMIT=1"}); });

    dup2(saved_stderr, 2);
    std::fclose(null);

    // Clamped to 0.001 ms so the ratio below neither divides by zero nor turns negative when
    // start-up alone timed longer than the full run.
    const double pdftotext_net = std::max(pdftotext_ms - pdftotext_start_ms, 0.001);
    std::printf("text_layer_extract_median: %.3f ms/page\n", text_ms);
    std::printf("pdftotext_median: %.3f ms\n", pdftotext_ms);
    std::printf("pdftotext_process_start_median: %.3f ms\n", pdftotext_start_ms);
    std::printf("pdftotext_net_median: %.3f ms\n", pdftotext_net);
    std::printf("text_layer_vs_pdftotext_net: %.2f x\n", text_ms / pdftotext_net);
    std::printf("ocr_extract_first_run: %.1f ms/page\n", ocr_first_ms);
    std::printf("ocr_extract_median: %.1f ms/page\n", ocr_ms);
    std::printf("tesseract_cli_median: %.1f ms/page\n", tesseract_ms);
    std::printf("tesseract_cli_start_and_model_load_median: %.1f ms\n", tesseract_start_ms);
    std::printf("ocr_vs_tesseract_cli: %.2f x\n", ocr_ms / tesseract_ms);
    // ru_maxrss is in KB, so dividing by 1024 gives MB.
    std::printf("ocr_peak_rss: %.1f MB\n", ocr_peak / 1024.0);
    std::filesystem::remove_all(dir);
    return 0;
}
