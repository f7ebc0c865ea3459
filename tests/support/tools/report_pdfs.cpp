// velnor-report-pdfs: writes fit-test report PDFs into a folder, for browser tests and benchmarks.
// Usage: velnor-report-pdfs <folder> <count> [--first N] [--damaged] [--pages P] [--fast]
//   <count>      one-page text-layer reports report-<id>.pdf, each its own record (JANE DOE, tested 2024-03-14)
//                with the ID numbers 10000+N ... 10000+N+count-1 (N from --first, default 1)
//   --damaged    also damaged.pdf: the start of a report, cut off (unreadable)
//   --pages P    also multi-page.pdf: a report (ID number 19999) on page 1 followed by "Page k of P" pages
//   --fast       also fast-protocol.pdf: a report of the four-exercise fast protocol (ADA OKAFOR, 20417)
// Creates the folder when missing and prints the path of every file written, one a line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"

namespace {

bool read_count(const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && out >= 0;
}

int usage() {
    std::fprintf(stderr, "usage: velnor-report-pdfs <folder> <count> [--first N] [--damaged] [--pages P] [--fast]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fx = velnor::fixtures;
    if (argc < 3) return usage();
    const std::filesystem::path folder = argv[1];
    long count = 0, first = 1, pages = 0;
    bool damaged = false, fast = false;
    if (!read_count(argv[2], count)) return usage();
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--first" && i + 1 < argc) {
            if (!read_count(argv[++i], first)) return usage();
        } else if (arg == "--pages" && i + 1 < argc) {
            if (!read_count(argv[++i], pages) || pages < 2) return usage();
        } else if (arg == "--damaged") {
            damaged = true;
        } else if (arg == "--fast") {
            fast = true;
        } else {
            return usage();
        }
    }
    try {
        std::filesystem::create_directories(folder);
        auto wrote = [](const std::filesystem::path& p) { std::printf("%s\n", p.c_str()); };
        for (long n = first; n < first + count; ++n) {
            auto path = folder / ("report-" + fx::numbered_report_id(static_cast<int>(n)) + ".pdf");
            fx::write_numbered_report_pdf(path.string(), static_cast<int>(n));
            wrote(path);
        }
        if (damaged) {
            auto path = folder / "damaged.pdf";
            fx::write_damaged_pdf(path.string());
            wrote(path);
        }
        if (pages > 0) {
            std::vector<fx::PageSpec> spec(static_cast<std::size_t>(pages));
            spec[0].lines = fx::numbered_report_lines(9999);
            for (long k = 2; k <= pages; ++k)
                spec[k - 1].lines = {"Page " + std::to_string(k) + " of " + std::to_string(pages)};
            auto path = folder / "multi-page.pdf";
            fx::write_text_pdf(path.string(), spec);
            wrote(path);
        }
        if (fast) {
            auto path = folder / "fast-protocol.pdf";
            fx::write_fast_protocol_report_pdf(path.string());
            wrote(path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor-report-pdfs: %s\n", e.what());
        return 1;
    }
    return 0;
}
