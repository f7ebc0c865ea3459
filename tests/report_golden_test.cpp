// Every report text and report PDF of the reading tests (text layer and scanned, one and two columns, the
// OCR repair cases), read as an import reads them, compared field by field with tests/golden/reports.txt.
// A change of a pattern shows as a change of that file. Run with VELNOR_UPDATE_GOLDEN=1 to rewrite it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/pdf.hpp"
#include "extractor/ocr_repair.hpp"
#include "extractor/parser.hpp"
#include "support/csv_fixtures.hpp"
#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/report_texts.hpp"
#include "support/store_fixtures.hpp"

namespace {

using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;
using velnor::test::canonical_report;
using velnor::test::replace_line;
namespace fixtures = velnor::fixtures;

// VELNOR_SOURCE_DIR has to expand to a string literal, because it is joined to the suffix by
// adjacent-literal concatenation. This one path is both read for comparison and overwritten in
// update mode.
const std::string GOLDEN_FILE = VELNOR_SOURCE_DIR "/tests/golden/reports.txt";

using Edits = std::vector<std::pair<std::string, std::string>>;  // line prefix -> replacement ("" removes)

// Edits apply in order, each to the text the previous one left. So the same prefix listed three
// times, as in the "no RESPIRATOR" variant, acts on three successive states of the text.
std::string edited(std::string text, const Edits& edits) {
    for (const auto& [prefix, line] : edits) text = replace_line(text, prefix, line);
    return text;
}

// The canonical report with single lines changed, as the parser and validator tests change it.
const std::vector<std::pair<std::string, Edits>>& canonical_variants() {
    // Built once, on first call, and handed out by reference. Each name becomes the case name
    // "text: <name>" and so a section header of the golden file. Renaming a variant therefore
    // leaves its old entry unmatched and the new case without an entry, which fails both checks of
    // the test.
    static const std::vector<std::pair<std::string, Edits>> variants = {
        {"one NORMAL BREATHING row", {{"NORMAL BREATHING 60 210", ""}}},
        {"three NORMAL BREATHING rows", {{"OVERALL", "NORMAL BREATHING 60 99 No\nOVERALL FIT FACTOR 155 Yes"}}},
        {"pass marks in any case", {{"HEAD UP AND DOWN", "HEAD UP AND DOWN 60 90 no"}, {"DEEP", "DEEP BREATHING 60 145 y"}}},
        {"fit factor with a plus sign, duration with a unit",
         {{"NORMAL BREATHING 60 200", "NORMAL BREATHING 50s 200+ Yes"}, {"OVERALL", "OVERALL FF 200+ No"}}},
        {"time after the test date", {{"TEST TIME", ""}, {"TEST DATE", "TEST DATE 05/06/2024 09:41"}}},
        {"one-digit hour", {{"TEST TIME", "TEST TIME 9:41"}}},
        {"day first, else month first", {{"TEST DATE", "TEST DATE 05/13/2024"}, {"DUE DATE", "DUE DATE 13/05/2025"}}},
        {"impossible date kept", {{"TEST DATE", "TEST DATE 31/02/2024"}}},
        {"no due date", {{"DUE DATE", ""}}},
        {"N95-COMPANION without sign", {{"N95", "N95-COMPANION Yes"}}},
        {"no N95-COMPANION", {{"N95", ""}}},
        {"efficiency true", {{"EFFICIENCY", "EFFICIENCY < 99% True"}}},
        {"overall No", {{"OVERALL", "OVERALL FF 140 No"}}},
        {"names kept whole", {{"LAST NAME", "LAST NAME VAN DYKE"}, {"FIRST NAME", "FIRST NAME JEAN-PAUL"}}},
        {"apostrophes and one letter", {{"LAST NAME", "LAST NAME O'NEIL"}, {"FIRST NAME", "FIRST NAME J"}}},
        {"names end at the next label",
         {{"LAST NAME", "LAST NAME VAN DYKE FIRST NAME JO ANN COMPANY X"}, {"FIRST NAME", ""}}},
        {"names end at two blanks", {{"LAST NAME", "LAST NAME SMITH  JONES"}}},
        {"lower-case labels", {{"ID NUMBER", "id number 12345"}, {"PORTACOUNT", "portacount s/n 8030123"}}},
        {"respirator value on the next line", {{"RESPIRATOR 3M", "RESPIRATOR"}}},
        {"no ID NUMBER", {{"ID NUMBER", ""}}},
        {"no LAST NAME", {{"LAST NAME", ""}}},
        {"no FIRST NAME", {{"FIRST NAME", ""}}},
        {"no TEST DATE", {{"TEST DATE", ""}}},
        {"no RESPIRATOR", {{"RESPIRATOR", ""}, {"RESPIRATOR", ""}, {"RESPIRATOR", ""}}},
        {"no overall line", {{"OVERALL", ""}}},
        {"labels without spaces",
         {{"ID NUMBER", "IDNUMBER 12345"}, {"LAST NAME", "LASTNAME SMITH"}, {"FIRST NAME", "FIRSTNAME JOHN"},
          {"TEST DATE", "TESTDATE 05/06/2024"}}},
        {"mixed-case labels", {{"LAST NAME", "Last Name Smith"}, {"FIRST NAME", "first name john"}}},
        {"a colon is no separator", {{"LAST NAME", "LASTNAME: SMITH"}}},
        {"a name that is the next label", {{"LAST NAME", "LAST NAME -"}}},
        {"one-digit day and month", {{"TEST DATE", "TEST DATE 5/6/2024"}}},
        {"no dates at all", {{"TEST DATE", ""}, {"DUE DATE", ""}}},
        {"overall without a number", {{"OVERALL", "OVERALL FIT FACTOR Yes"}}},
        {"a pass mark Pass is no row", {{"DEEP BREATHING", "DEEP BREATHING 60 145 Pass"}}},
        {"three complete rows", {{"DEEP BREATHING", ""}, {"HEAD SIDE", ""}, {"HEAD UP", "HEAD UP AND DOWN"}}},
        {"two complete rows", {{"DEEP BREATHING", ""}, {"HEAD SIDE", ""}, {"HEAD UP", ""}, {"TALK OUT", ""}}},
        {"no FILTER line", {{"FILTER", ""}}},
        {"no MASK line", {{"MASK", ""}}},
        {"no FILTER or EYEWEAR after COMPANY", {{"FILTER", ""}, {"EYEWEAR", ""}}},
        {"no MASK or HEAD WEAR after LOCATION", {{"MASK", ""}, {"HEAD WEAR", ""}}},
    };
    return variants;
}

// The OCR-read report with its respirator value column replaced by `values`.
std::string ocr_report_with_values(const std::string& values) {
    std::string text = velnor::test::ocr_like_report();
    const std::string column = "3M 6502QL Half Facepiece\n3N\n6502QL\nHalf Facepiece\nM\n";
    // The fixture must contain this exact five-line column. If find returns npos, replace throws
    // std::out_of_range and the whole test stops instead of reading an unchanged report.
    text.replace(text.find(column), column.size(), values);
    return text;
}

// Texts as the parser is given them: a text layer's as extracted, an OCR read after its repair.
std::vector<std::pair<std::string, std::string>> report_texts() {
    // The OCR fixture is read once and used three ways: repaired alone, repaired after being
    // doubled to give two reads in one text, and with its value column swapped before repair.
    const std::string ocr = velnor::test::ocr_like_report();
    std::vector<std::pair<std::string, std::string>> texts = {
        {"canonical text", canonical_report()},
        {"two-column text", velnor::test::two_column_report()},
        {"OCR read, after repair", velnor::extractor::normalize_ocr_text(ocr)},
        {"two OCR reads in one text, after repair", velnor::extractor::normalize_ocr_text(ocr + ocr)},
        {"OCR read with a value column of plus signs, after repair",
         velnor::extractor::normalize_ocr_text(ocr_report_with_values("3M Aura 9332+\n3N\nAura 9332+\nDisposable FFP3\nM\n"))},
        {"fixture report lines", fixtures::canonical_report_text()},
        {"a second report fills what the first lacks",
         edited(canonical_report(), {{"NOTE", ""}, {"NORMAL BREATHING 60 210", ""}}) +
             "FIT TEST REPORT\nNOTE SECOND\nNORMAL BREATHING 70 300 No\n"},
        {"label with separators only, at the end", edited(canonical_report(), {{"ID NUMBER", ""}}) + "ID NUMBER --"},
        {"not a report", "hello"},
        {"labels only", "ID NUMBER LAST NAME FIRST NAME TEST DATE RESPIRATOR OVERALL FF NORMAL BREATHING 1/2/2024"},
    };
    // The fixed cases come first, then one case per canonical variant. Each variant is edited from
    // a fresh canonical report, so variants never build on one another.
    for (const auto& [name, edits] : canonical_variants()) texts.emplace_back(name, edited(canonical_report(), edits));
    return texts;
}

// Splits on line feeds only, so a carriage return stays at the end of its line. A final line feed
// adds no empty line, and an empty text gives no lines at all. Example: a, line feed, line feed,
// b, line feed gives the three lines "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// One entry's lines: every field of the record, or the reading's error.
using Entry = std::vector<std::pair<std::string, std::string>>;

// A failed reading becomes a single "error" line. A successful one lists every field in
// DATA_FIELDS order through its pointer to member, empty values included, so every success has the
// same number of lines.
Entry entry_of(const velnor::Result<FitTestRecord>& r) {
    if (!r) return {{"error", r.error().to_string()}};
    Entry e;
    for (const auto& d : DATA_FIELDS) e.emplace_back(std::string(d.name), (*r).*(d.member));
    return e;
}

// Reading every case: the texts through the parser, the PDFs through extraction and the parser.
std::vector<std::pair<std::string, Entry>> read_all() {
    // Text cases are listed before PDF cases. The "text: " and "pdf: " prefixes keep a text case
    // and a PDF case of the same name apart in the golden file.
    std::vector<std::pair<std::string, Entry>> out;
    for (const auto& [name, text] : report_texts()) {
        out.emplace_back("text: " + name, entry_of(velnor::extractor::parser::parse_fit_test_data(text)));
    }

    // The temporary directory must outlive the reading loop below, since the PDFs are only written
    // here and are read there.
    velnor::testing::TempDir dir;
    std::vector<std::pair<std::string, std::string>> pdfs;
    auto add = [&](const std::string& name, auto write) {
        // Files are named by their position: 0.pdf, 1.pdf and so on. pdfs grows after each write,
        // so every name is new.
        const std::string path = (dir / (std::to_string(pdfs.size()) + ".pdf")).string();
        write(path);
        pdfs.emplace_back(name, path);
    };
    add("text layer, one column, with heading", [](const std::string& p) { fixtures::write_report_pdf(p); });
    add("text layer, numbered report", [](const std::string& p) { fixtures::write_numbered_report_pdf(p, 7); });
    add("text layer, two columns", [](const std::string& p) {
        fixtures::write_text_pdf(p, {fixtures::PageSpec{fixtures::LETTER_WIDTH, fixtures::LETTER_HEIGHT,
                                                        lines_of(velnor::test::two_column_report())}});
    });
    add("text layer, two reports on two pages", [](const std::string& p) {
        const auto lines = fixtures::canonical_report_lines();
        fixtures::write_text_pdf(p, {fixtures::PageSpec{fixtures::LETTER_WIDTH, fixtures::LETTER_HEIGHT, lines},
                                     fixtures::PageSpec{fixtures::LETTER_WIDTH, fixtures::LETTER_HEIGHT, lines}});
    });
    add("scanned, one column", [](const std::string& p) { fixtures::write_scanned_report_pdf(p); });

    // Capture is stopped by GetCapturedStderr, whose text is dropped; only the records reach the
    // golden file.
    testing::internal::CaptureStderr();  // the reading's diagnostic lines
    for (const auto& [name, path] : pdfs) {
        auto report = velnor::commands::pdf::read_report(path);
        out.emplace_back("pdf: " + name, entry_of(report.record));
    }
    testing::internal::GetCapturedStderr();
    return out;
}

// Values are written on one line: backslash, line feed, carriage return and tab escaped.
std::string escaped(const std::string& v) {
    std::string out;
    for (char c : v) {
        switch (c) {
            // Doubling the backslash keeps the escaping one-to-one: a value holding a backslash
            // followed by n is written as two backslashes and n, while a line feed is written as
            // one backslash and n.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

// Writes each case in reading order as a bracketed header line, one field=value line per field,
// and a blank line. parse_golden reads this layout back.
std::string golden_text(const std::vector<std::pair<std::string, Entry>>& all) {
    std::string out;
    for (const auto& [name, entry] : all) {
        out += "[" + name + "]\n";
        for (const auto& [field, value] : entry) out += field + "=" + escaped(value) + "\n";
        out += "\n";
    }
    return out;
}

// Values stay escaped here; the test escapes the actual value before comparing instead of
// unescaping these. Lines before any header land under the empty name.
std::map<std::string, std::map<std::string, std::string>> parse_golden(const std::string& text) {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::string current;
    for (const std::string& line : lines_of(text)) {
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            // Creates the entry even when no field line follows, so a header alone still counts
            // toward the golden size.
            out[current];
            continue;
        }
        const auto eq = line.find('=');
        // Splits at the first '=' only, so values may contain '='. A line without any '=' becomes
        // a field with an empty value.
        out[current][line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return out;
}

TEST(ReportGolden, EveryFixtureReadsAsRecorded) {
    const auto all = read_all();
    // In update mode the file is rewritten and the test skipped before any comparison, so a run
    // that rewrites never checks the new file.
    if (std::getenv("VELNOR_UPDATE_GOLDEN") != nullptr) {
        velnor::testing::write_file(GOLDEN_FILE, golden_text(all));
        GTEST_SKIP() << "rewrote " << GOLDEN_FILE;
    }
    const auto golden = parse_golden(velnor::testing::read_file(GOLDEN_FILE));
    std::size_t compared = 0;
    for (const auto& [name, entry] : all) {
        SCOPED_TRACE(name);
        const auto g = golden.find(name);
        if (g == golden.end()) {
            ADD_FAILURE() << "no golden entry";
            continue;
        }
        ++compared;
        // The size check catches golden fields the case no longer yields. The loop below catches
        // fields the golden entry lacks and any changed values.
        EXPECT_EQ(g->second.size(), entry.size());
        for (const auto& [field, value] : entry) {
            const auto want = g->second.find(field);
            if (want == g->second.end()) {
                ADD_FAILURE() << field << " is not in the golden entry";
            } else {
                EXPECT_EQ(escaped(value), want->second) << field;
            }
        }
    }
    // With distinct case names, each comparison matched a different entry. So compared equals the
    // golden size only when no golden entry is left without a case.
    EXPECT_EQ(compared, golden.size()) << "golden entries without a case";
}

}  // namespace
