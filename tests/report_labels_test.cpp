// Report PDFs whose labels stand inside longer words, stand empty before another label's line, carry their
// values on the next line, or carry values the canonical report does not: each imported through process_pdf
// and read back from the store.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/pdf.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace {

namespace fixtures = velnor::fixtures;
using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;
using Fields = std::map<std::string, std::string>;

// The fast-protocol report as read: exercises 1, 2 and 7 are not on it.
const Fields kFastReport = {
    {"id_number", "20417"}, {"last_name", "OKAFOR"}, {"first_name", "ADA"}, {"company", "NORTHWIND LABS"},
    {"location", "BUILDING 2"}, {"test_date", "2024-09-02"}, {"test_time", "14:05"}, {"due_date", "2025-09-02"},
    {"note", ""}, {"fit_test_operator", "JOHN SMITH"}, {"glasses", ""}, {"head_wear", ""}, {"filter", ""},
    {"mask", ""}, {"portacount_sn", "8030456"}, {"n95_companion", "Y"}, {"respirator", "Flo 8810A+"},
    {"manufacturer", "Flo"}, {"model", "Flo 8810A+"}, {"mask_style", "Disposable"}, {"mask_size", "One Size"},
    {"protocol", "OSHA FAST FILTERING FACEPIECE"}, {"pass_level", "100"}, {"approval", ""},
    {"efficiency_99_percent", "N"},
    {"normal_breathing_1_duration", ""}, {"normal_breathing_1_fit_factor", ""}, {"normal_breathing_1_pass", ""},
    {"deep_breathing_duration", ""}, {"deep_breathing_fit_factor", ""}, {"deep_breathing_pass", ""},
    {"head_side_to_side_duration", "30"}, {"head_side_to_side_fit_factor", "190"}, {"head_side_to_side_pass", "Y"},
    {"head_up_and_down_duration", "30"}, {"head_up_and_down_fit_factor", "176"}, {"head_up_and_down_pass", "Y"},
    {"talk_out_loud_duration", "30"}, {"talk_out_loud_fit_factor", "200+"}, {"talk_out_loud_pass", "Y"},
    {"bending_over_duration", "50"}, {"bending_over_fit_factor", "185"}, {"bending_over_pass", "Y"},
    {"normal_breathing_2_duration", ""}, {"normal_breathing_2_fit_factor", ""}, {"normal_breathing_2_pass", ""},
    {"overall_fit_factor", "187"}, {"overall_pass", "Y"},
};

// Keyed by field name, so a comparison ignores DATA_FIELDS order and a mismatch shows as differing
// keys in the printed maps.
Fields fields_of(const FitTestRecord& r) {
    Fields f;
    for (const auto& d : DATA_FIELDS) f[std::string(d.name)] = r.*(d.member);
    return f;
}

// The report at `path` imported through process_pdf and read back from the store; a failure as its text.
std::variant<Fields, std::string> imported_fields(const std::string& path) {
    testing::internal::CaptureStderr();  // the validator's warning on the missing exercises
    // Goes through the whole import, so what is compared is the row as stored and read back by
    // get_record_by_id, not the parser's record.
    auto imported = velnor::commands::pdf::process_pdf(path);
    testing::internal::GetCapturedStderr();
    if (!imported) return imported.error().to_string();
    // An import that ends without a record id, yet without an error, yields its message. That
    // message then fails the comparison and is shown in the failure.
    if (!imported->record_id) return imported->message;
    auto stored = velnor::database::connection::with_connection([&](velnor::database::Connection& conn) {
        return velnor::database::queries::get_record_by_id(conn, *imported->record_id);
    });
    if (!stored) return stored.error().to_string();
    return fields_of(*stored);
}

// The report's lines with the first line starting with each prefix replaced by the given lines (none: removed).
std::vector<std::string> edited(std::vector<std::string> lines,
                                const std::vector<std::pair<std::string, std::vector<std::string>>>& edits) {
    // Edits apply in order to the lines already edited, so a later prefix can match a line an
    // earlier edit inserted. A prefix that no line starts with changes nothing.
    for (const auto& [prefix, replacement] : edits) {
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            // rfind at position 0 only finds a match starting at index 0, which makes this a
            // starts-with test. For example, "APPROVAL" matches "APPROVAL TC-84A-9999" but not
            // "DISAPPROVAL NONE".
            if (it->rfind(prefix, 0) != 0) continue;
            it = lines.erase(it);
            // Inserts where the removed line stood. The loop stops right after, because insert
            // invalidates it, so only the first matching line is replaced.
            lines.insert(it, replacement.begin(), replacement.end());
            break;
        }
    }
    return lines;
}

// Each case edits the fast-protocol report's lines, writes them as a one-page text PDF and imports
// it. It then expects only the listed fields to differ from kFastReport.
TEST(ReportLabels, ValuesComeOnlyFromTheirOwnLabelAndLine) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::string>>> edits;
        Fields changes;
    };
    // The first case, with no edits and no changes, checks kFastReport itself; each other case
    // lists only the fields its edits should change.
    const std::vector<Case> cases = {
        // FILTER inside FILTERING, an empty APPROVAL before EFFICIENCY, COMPANY and LOCATION with no label
        // after them, a model with "+", TALKING for exercise 5.
        {"the fast-protocol report as printed", {}, {}},
        {"a FILTER label after words that begin with FILTER", {{"APPROVAL", {"APPROVAL", "FILTER P100"}}},
         {{"filter", "P100"}}},
        {"labels inside longer words are no labels",
         {{"ID NUMBER",
           {"RESPIRATORY PROTECTION PROGRAM", "LATEST DATE 01/01/2020", "ALLOCATION EAST WING", "NOTEBOOK KEPT",
            "DISAPPROVAL NONE", "ID NUMBER 20417"}}},
         {}},
        {"empty labels before another label's line",
         {{"COMPANY", {"COMPANY NORTHWIND LABS", "FILTER", "EYEWEAR"}},
          {"LOCATION", {"LOCATION BUILDING 2", "MASK", "HEAD WEAR"}},
          {"MANUFACTURER", {"MANUFACTURER"}},
          {"N95", {"N95-COMPANION"}},
          {"PASS LEVEL", {"PASS LEVEL 100", "NOTE NEW STRAPS"}}},
         {{"manufacturer", ""}, {"n95_companion", ""}, {"note", "NEW STRAPS"}}},
        {"an empty flag before a line that starts with N",
         {{"N95", {"N95-COMPANION", "NOTE NEW STRAPS"}}}, {{"n95_companion", ""}, {"note", "NEW STRAPS"}}},
        {"an empty APPROVAL before a label glued to its sign",
         {{"EFFICIENCY", {"EFFICIENCY<99% Yes"}}}, {{"efficiency_99_percent", "Y"}}},
        {"an empty APPROVAL before a label followed by a colon",
         {{"APPROVAL", {"APPROVAL", "NOTE:NEW STRAPS"}}}, {{"note", "NEW STRAPS"}}},
        {"values on the label's line still read",
         {{"APPROVAL", {"APPROVAL TC-84A-9999"}}, {"COMPANY", {"COMPANY NORTHWIND LABS", "EYEWEAR NONE"}}},
         {{"approval", "TC-84A-9999"}, {"glasses", "NONE"}}},
        {"models with slash, full stop and hyphen", {{"MODEL", {"MODEL 8233/N95-V.2"}}}, {{"model", "8233/N95-V.2"}}},
        {"TALK OUT LOUD comes before TALKING",
         {{"TALKING", {"TALKING 30 150 No"}}, {"OVERALL", {"TALK OUT LOUD 60 180 Yes", "OVERALL FIT FACTOR 187 Yes"}}},
         {{"talk_out_loud_duration", "60"}, {"talk_out_loud_fit_factor", "180"}}},
    };

    // The store and directory live across all cases; each case writes its own report-<n>.pdf,
    // numbered from 1.
    velnor::testing::TempStore store;
    velnor::testing::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / ("report-" + std::to_string(++n) + ".pdf")).string();
        fixtures::write_text_pdf(path, {fixtures::PageSpec{fixtures::LETTER_WIDTH, fixtures::LETTER_HEIGHT,
                                                          edited(fixtures::fast_protocol_report_lines(), c.edits)}});
        Fields expected = kFastReport;
        // The expected record is kFastReport overlaid with the case's changes; an empty change
        // list expects the report unchanged.
        for (const auto& [k, v] : c.changes) expected[k] = v;
        // Wrapping the expectation in the variant makes the comparison check both the alternative
        // and the value. An import failure, held as its text, is then printed in the failure
        // message.
        EXPECT_EQ(imported_fields(path), (std::variant<Fields, std::string>(expected)));
        // Clearing the table between cases keeps the previous case's row from meeting the next
        // import of the same record.
        velnor::testing::exec_sql("DELETE FROM fit_tests");  // every case is the same person's same test
    }
}

// Each label on a line of its own with its value on the next, as some text layers put a table's two cells.
TEST(ReportLabels, ValuesOnTheLineAfterTheirLabelAreRead) {
    // Each label stands on its own line with its value as the next line. The exceptions are
    // EYEWEAR NONE and the exercise rows, which keep their values on their own line.
    const std::vector<std::string> lines = {
        "FIT TEST REPORT", "ID NUMBER", "W-51877", "LAST NAME", "NOWAK", "FIRST NAME", "ADAM", "COMPANY",
        "KESTREL DRILLING", "EYEWEAR NONE", "LOCATION", "YARD 3", "TEST DATE", "03/10/2024 08:15", "DUE DATE",
        "03/10/2025", "PORTACOUNT S/N", "8030999", "N95-COMPANION", "No", "RESPIRATOR", "3M 6502QL", "MANUFACTURER",
        "3M", "MODEL", "6502QL", "RESPIRATOR STYLE", "Half Mask", "RESPIRATOR SIZE", "M", "PROTOCOL",
        "OSHA Fast Elastomeric", "PASS LEVEL", "100", "APPROVAL", "TC-84A-0001", "EFFICIENCY < 99%", "No",
        "EXERCISE DURATION (sec) FIT FACTOR PASS", "BENDING OVER 50 185 Yes", "TALKING 30 200+ Yes",
        "HEAD SIDE TO SIDE 30 190 Yes", "HEAD UP AND DOWN 30 176 Yes", "OVERALL FIT FACTOR 187 Yes",
        "FIT TEST OPERATOR DATE", "JOHN SMITH 03/10/2024",
    };
    // Only the person, place, date, device and respirator fields differ from the fast-protocol
    // report. Pass level, efficiency, operator and every exercise row are expected as in
    // kFastReport. The date 03/10/2024 is expected as 2024-10-03, day first, and 08:15 on the same
    // line is expected as the time.
    Fields expected = kFastReport;
    for (const auto& [k, v] : Fields{
             {"id_number", "W-51877"}, {"last_name", "NOWAK"}, {"first_name", "ADAM"},
             {"company", "KESTREL DRILLING"}, {"location", "YARD 3"}, {"glasses", "NONE"},
             {"test_date", "2024-10-03"}, {"test_time", "08:15"}, {"due_date", "2025-10-03"},
             {"portacount_sn", "8030999"}, {"n95_companion", "N"}, {"respirator", "3M 6502QL"},
             {"manufacturer", "3M"}, {"model", "6502QL"}, {"mask_style", "Half Mask"}, {"mask_size", "M"},
             {"protocol", "OSHA Fast Elastomeric"}, {"approval", "TC-84A-0001"},
         }) {
        expected[k] = v;
    }

    velnor::testing::TempStore store;
    velnor::testing::TempDir dir;
    const std::string path = (dir / "two-line-cells.pdf").string();
    // The 46 lines split at 23: the first page ends with the MANUFACTURER label and the second
    // starts with its value, 3M. The expected manufacturer therefore checks a value read across
    // the page break.
    const auto half = lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2);  // two pages: all fits
    fixtures::write_text_pdf(path, {{fixtures::LETTER_WIDTH, fixtures::LETTER_HEIGHT, {lines.begin(), half}},
                                    {fixtures::LETTER_WIDTH, fixtures::LETTER_HEIGHT, {half, lines.end()}}});
    EXPECT_EQ(imported_fields(path), (std::variant<Fields, std::string>(expected)));
}

}  // namespace
