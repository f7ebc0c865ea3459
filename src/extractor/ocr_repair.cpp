/*
 * Repairs OCR-read fit test report text. The text is first made valid UTF-8, then an ordered list
 * of regex replacements fixes known misreadings. The text is then split at its "FIT TEST REPORT"
 * headings, and each report gets its respirator block and exercise rows rebuilt. The patterns are
 * compiled once and shared by all calls.
 */
#include "extractor/ocr_repair.hpp"

#include <array>
#include <vector>

#include "extractor/respirator_block.hpp"
#include "extractor/table_reconstruction.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace velnor::extractor {
namespace {

using util::Regex;

// The replacement may refer to groups of the pattern as $1 and $2.
struct Repair {
    const char* pattern;
    const char* replacement;
};

// Applied in this order, each to the result of the one before.
constexpr std::array<Repair, 22> kRepairs = {{
    {R"((?m)^D{1,2} NUMBER\b)", "ID NUMBER"},
    {R"((?m)^AST NAME\b)", "LAST NAME"},
    {R"((?m)^EST DATE\b)", "TEST DATE"},
    {R"((?m)^OCATION\b)", "LOCATION"},
    {R"((?m)^ANUFACTURER\b)", "MANUFACTURER"},
    {R"((?im)^(?:DEFP|DFEP|DE EP) BREATHING)", "DEEP BREATHING"},
    {R"((?im)^HEAD UIP AND DOWN)", "HEAD UP AND DOWN"},
    {R"((?im)^HFAD SIDE TO SIDE)", "HEAD SIDE TO SIDE"},
    {R"((?m)^ALK OUT LOUD)", "TALK OUT LOUD"},
    {R"((?im)^TALK OUIT LOUD)", "TALK OUT LOUD"},
    {R"((?im)^NORMAL BREATHIN[OG])", "NORMAL BREATHING"},
    {R"((?im)^EIT FACTOR)", "FIT FACTOR"},
    {R"((?im)^DURATION \([sS][eE][^\)]*\))", "DURATION (sec)"},
    {R"((?im)^OVERALL F[^F\sI])", "OVERALL FF"},
    {R"((?im)^OVERALL F$)", "OVERALL FF"},
    {R"((?im)^OVERALL(?: E)?$)", "OVERALL FF"},
    {R"((?i)PORTACOUNT SIN\b)", "PORTACOUNT S/N"},
    {R"((?i)N[O0]5[\s\-]COMPANION\w*)", "N95-COMPANION"},
    {R"((?i)N95[\s\-]COMPANION\w*)", "N95-COMPANION"},
    {R"((\d{2}/\d{2}/\d{4})\s+(\d{2})[\-\?"'](\d{1,2}))", "$1 $2:$3"},
    {R"((?i)\bOUE DATE\b)", "DUE DATE"},
    {R"((?m)^TEST DATE\s*\nDUE DATE\s*\n(\d{2}/\d{2}/\d{4}[^\n]*)\n(\d{2}/\d{2}/\d{4}[^\n]*))",
     "TEST DATE $1\nDUE DATE $2"},
}};

// Compiled once and kept for the life of the process.
const std::array<const Regex*, kRepairs.size()>& repair_patterns() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::array<const Regex*, kRepairs.size()> compiled = [] {
        std::array<const Regex*, kRepairs.size()> a{};
        for (size_t i = 0; i < kRepairs.size(); ++i) a[i] = new Regex(kRepairs[i].pattern);
        return a;
    }();
    return compiled;
}

constexpr std::string_view kHeading = "FIT TEST REPORT";

// The respirator fields are rebuilt first, and the exercise rows are then rebuilt on that output.
std::string rebuild(std::string_view report) {
    return reconstruct_exercise_rows(reconstruct_respirator_fields(report));
}

}  // namespace

std::string normalize_ocr_text(std::string_view input) {
    // Lossy conversion runs only when the input is not valid UTF-8.
    std::string text = util::is_valid_utf8(input) ? std::string(input) : util::from_utf8_lossy(input);
    const auto& patterns = repair_patterns();
    // Each repair works on the result of the one before. For example, the date rule turns
    // "01/02/2024 10-35" into "01/02/2024 10:35".
    for (size_t i = 0; i < kRepairs.size(); ++i) text = patterns[i]->replace_all(text, kRepairs[i].replacement);

    std::vector<std::string_view> pieces;
    const std::string_view all = text;
    size_t start = 0;
    // Each search starts past the previous heading, so the pieces are the text before the first
    // heading and the text after each heading, with the headings removed.
    for (size_t at; (at = all.find(kHeading, start)) != std::string_view::npos; start = at + kHeading.size()) {
        pieces.push_back(all.substr(start, at - start));
    }
    pieces.push_back(all.substr(start));

    // Two or fewer pieces means zero or one heading, so the whole text is rebuilt as one report,
    // including any text before the heading.
    if (pieces.size() <= 2) return rebuild(text);

    std::vector<std::string> reports;
    // Example: "FIT TEST REPORT x FIT TEST REPORT y" gives the pieces "", " x " and " y". The
    // blank first piece is dropped and two reports are rebuilt, each with its heading put back.
    if (!util::is_blank(pieces[0])) reports.push_back(rebuild(pieces[0]));
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::string piece(kHeading);
        piece += pieces[i];
        reports.push_back(rebuild(piece));
    }
    return util::join_lines(reports);
}

}  // namespace velnor::extractor
