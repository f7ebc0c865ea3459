/*
 * Checks the fit-test parser: parse_fit_test_data turns report text into a FitTestRecord, and
 * normalize_yn and parse_date are two value normalizers that are also tested on their own.
 * fields_of flattens a record into a name-to-value map, so whole records compare as maps and a
 * failing comparison names each differing field. kCanonical holds the values expected from
 * canonical_report, and every other case states only its differences, overlaid by with. Variants
 * are made with replace_line on the canonical text, and the last test checks the validator's error
 * for text that has no labels.
 */
#include "extractor/parser.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "extractor/ocr_repair.hpp"
#include "support/report_texts.hpp"

using namespace velnor::extractor::parser;
using velnor::database::models::DATA_FIELDS;
using velnor::test::canonical_report;
using velnor::test::replace_line;

namespace {

using Fields = std::map<std::string, std::string>;

Fields fields_of(const FitTestRecord& r) {
    Fields f;
    // Each DATA_FIELDS entry gives a field name and a pointer to the record member, read here with
    // .*. Record members outside DATA_FIELDS, such as id and the timestamps, are left out and
    // checked separately.
    for (const auto& d : DATA_FIELDS) f[std::string(d.name)] = r.*(d.member);
    return f;
}

FitTestRecord parse_ok(const std::string& text) {
    auto r = parse_fit_test_data(text);
    // On failure the error's text is printed and a default record is returned, so the test carries
    // on and its field comparison shows what was lost.
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().to_string());
    return r.has_value() ? *r : FitTestRecord{};
}

// Values are in the parser's normalized forms: dates as year-month-day, yes/no marks as Y or N,
// and an empty string for a field that was not found.
const Fields kCanonical = {
    {"id_number", "12345"}, {"last_name", "SMITH"}, {"first_name", "JOHN"}, {"company", "ACME INDUSTRIES"},
    {"location", "PLANT 7"}, {"test_date", "2024-06-05"}, {"test_time", "09:41"}, {"due_date", "2025-06-05"},
    {"note", "ANNUAL RETEST"}, {"fit_test_operator", "JANE DOE"}, {"glasses", "NONE"}, {"head_wear", "HARD HAT"},
    {"filter", "P100"}, {"mask", "ELASTOMERIC"}, {"portacount_sn", "8030123"}, {"n95_companion", "N"},
    {"respirator", "3M 6502QL Half Facepiece"}, {"manufacturer", "3M"}, {"model", "6502QL"},
    {"mask_style", "Half Facepiece"}, {"mask_size", "Medium"}, {"protocol", "OSHA Fast Full"}, {"pass_level", "100"},
    {"approval", "TC-84A-0345"}, {"efficiency_99_percent", "N"},
    {"normal_breathing_1_duration", "60"}, {"normal_breathing_1_fit_factor", "200"}, {"normal_breathing_1_pass", "Y"},
    {"deep_breathing_duration", "60"}, {"deep_breathing_fit_factor", "145"}, {"deep_breathing_pass", "Y"},
    {"head_side_to_side_duration", "60"}, {"head_side_to_side_fit_factor", "120"}, {"head_side_to_side_pass", "Y"},
    {"head_up_and_down_duration", "60"}, {"head_up_and_down_fit_factor", "90"}, {"head_up_and_down_pass", "N"},
    {"talk_out_loud_duration", "60"}, {"talk_out_loud_fit_factor", "180"}, {"talk_out_loud_pass", "Y"},
    {"bending_over_duration", "60"}, {"bending_over_fit_factor", "150"}, {"bending_over_pass", "Y"},
    {"normal_breathing_2_duration", "60"}, {"normal_breathing_2_fit_factor", "210"}, {"normal_breathing_2_pass", "Y"},
    {"overall_fit_factor", "155"}, {"overall_pass", "Y"},
};

// base is taken by value, so kCanonical is never changed. A change with an empty value still
// applies, which means that field is expected to be empty.
Fields with(Fields base, const Fields& changes) {
    for (const auto& [k, v] : changes) base[k] = v;
    return base;
}

// Traced: the text is trimmed, then yes, true and y in any case give Y, and no, false and n give
// N. "Maybe" comes back trimmed, while "yes." matches nothing and is returned as it was.
TEST(Parser, NormalizeYn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"y", "Y"}, {"Yes", "Y"}, {" TRUE ", "Y"}, {"n", "N"}, {"No", "N"}, {"false", "N"}, {"FALSE\n", "N"},
        {" Maybe ", "Maybe"}, {"", ""}, {"yes.", "yes."}, {"\xC2\xA0" "yes", "Y"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_yn(in), out) << in;
}

// Day first wins when it gives a real date, otherwise month first: "13/05/2024" and "05/13/2024"
// both give 2024-05-13, while "12/11/2024" reads as day 12. A date that is valid neither way is
// returned unchanged, so 29/02 is accepted in 2024 and 2000 but not in 2023 or 1900. Slashes,
// dashes and dots are accepted, any trailing character leaves the text unchanged, and a two-digit
// year stays as year 0024.
TEST(Parser, ParseDate) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"13/05/2024", "2024-05-13"}, {"05/13/2024", "2024-05-13"}, {"12/11/2024", "2024-11-12"},
        {"05/06/2024", "2024-06-05"}, {"31/02/2024", "31/02/2024"}, {"29/02/2023", "29/02/2023"},
        {"29/02/2024", "2024-02-29"}, {"29/02/1900", "29/02/1900"}, {"29/02/2000", "2000-02-29"},
        {"00/01/2024", "00/01/2024"}, {"13/13/2024", "13/13/2024"}, {"05-06-2024", "2024-06-05"},
        {"2024-06-05", "2024-06-05"}, {"5.6.2024", "2024-06-05"}, {"06.13.2024", "2024-06-13"},
        {"05/06/2024x", "05/06/2024x"}, {"05/06/24", "0024-06-05"}, {"", ""}, {"abc", "abc"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_date(in), out) << in;
}

TEST(Parser, ReadsTheReportLayouts) {
    struct Case {
        std::string name, text;
        Fields expected;
    };
    // The OCR case runs its text through normalize_ocr_text first, so it also checks that the
    // repaired text parses. Its overrides include the exercise rows whose numbers differ from the
    // canonical report.
    const std::vector<Case> cases = {
        {"canonical", canonical_report(), kCanonical},
        {"two columns", velnor::test::two_column_report(),
         with(kCanonical, {{"last_name", "O'NEIL"}, {"first_name", "JEAN-PAUL"}, {"note", ""}, {"fit_test_operator", ""},
                           {"head_wear", ""}, {"n95_companion", "Y"}, {"mask_style", ""}, {"mask_size", "M/L"},
                           {"efficiency_99_percent", ""}})},
        {"OCR read, after repair", velnor::extractor::normalize_ocr_text(velnor::test::ocr_like_report()),
         with(kCanonical, {{"note", ""}, {"glasses", ""}, {"head_wear", ""}, {"approval", ""},
                           {"efficiency_99_percent", ""}, {"mask_size", "M"},
                           {"deep_breathing_fit_factor", "10"}, {"head_side_to_side_fit_factor", "145"},
                           {"head_up_and_down_fit_factor", "121"}, {"head_up_and_down_pass", "N"},
                           {"talk_out_loud_fit_factor", "90"}, {"talk_out_loud_pass", "Y"},
                           {"bending_over_fit_factor", "180"}, {"normal_breathing_2_fit_factor", "150"},
                           {"normal_breathing_2_pass", "N"}, {"overall_fit_factor", "140"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FitTestRecord r = parse_ok(c.text);
        EXPECT_EQ(fields_of(r), c.expected);
        // Parsing never sets the storage fields, so each must stay empty or false.
        EXPECT_FALSE(r.id || r.created_at || r.sync_id || r.updated_at || r.deleted_at || r.is_synced);
    }
}

TEST(Parser, SingleLineVariants) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> edits;  // line prefix -> replacement ("" removes)
        Fields changes;
        std::string appended = "";
    };
    // Traced: with one NORMAL BREATHING row only the first set is filled, and a third row changes
    // nothing. "50s" loses its unit, but "200+" keeps its plus sign. A one-digit hour gives no
    // test time. Names stop at the next label or at two blanks, so "SMITH  JONES" gives SMITH. A
    // label whose value is on the next line takes that whole line, label and all.
    const std::vector<Case> cases = {
        {"one NORMAL BREATHING row", {{"NORMAL BREATHING 60 210", ""}},
         {{"normal_breathing_2_duration", ""}, {"normal_breathing_2_fit_factor", ""}, {"normal_breathing_2_pass", ""}}},
        {"three NORMAL BREATHING rows", {{"OVERALL", "NORMAL BREATHING 60 99 No\nOVERALL FIT FACTOR 155 Yes"}}, {}},
        {"pass marks in any case", {{"HEAD UP AND DOWN", "HEAD UP AND DOWN 60 90 no"}, {"DEEP", "DEEP BREATHING 60 145 y"}},
         {{"head_up_and_down_pass", "N"}, {"deep_breathing_pass", "Y"}}},
        {"fit factor with a plus sign, duration with a unit",
         {{"NORMAL BREATHING 60 200", "NORMAL BREATHING 50s 200+ Yes"}, {"OVERALL", "OVERALL FF 200+ No"}},
         {{"normal_breathing_1_duration", "50"}, {"normal_breathing_1_fit_factor", "200+"},
          {"overall_fit_factor", "200+"}, {"overall_pass", "N"}}},
        {"time after the test date", {{"TEST TIME", ""}, {"TEST DATE", "TEST DATE 05/06/2024 09:41"}}, {}},
        {"one-digit hour", {{"TEST TIME", "TEST TIME 9:41"}}, {{"test_time", ""}}},
        {"day first, else month first", {{"TEST DATE", "TEST DATE 05/13/2024"}, {"DUE DATE", "DUE DATE 13/05/2025"}},
         {{"test_date", "2024-05-13"}, {"due_date", "2025-05-13"}}},
        {"impossible date kept", {{"TEST DATE", "TEST DATE 31/02/2024"}}, {{"test_date", "31/02/2024"}}},
        {"no due date", {{"DUE DATE", ""}}, {{"due_date", ""}}},
        {"N95-COMPANION without sign", {{"N95", "N95-COMPANION Yes"}}, {{"n95_companion", "Y"}}},
        {"no N95-COMPANION", {{"N95", ""}}, {{"n95_companion", ""}}},
        {"efficiency true", {{"EFFICIENCY", "EFFICIENCY < 99% True"}}, {{"efficiency_99_percent", "Y"}}},
        {"overall No", {{"OVERALL", "OVERALL FF 140 No"}}, {{"overall_fit_factor", "140"}, {"overall_pass", "N"}}},
        {"names kept whole", {{"LAST NAME", "LAST NAME VAN DYKE"}, {"FIRST NAME", "FIRST NAME JEAN-PAUL"}},
         {{"last_name", "VAN DYKE"}, {"first_name", "JEAN-PAUL"}}},
        {"apostrophes and one letter", {{"LAST NAME", "LAST NAME O'NEIL"}, {"FIRST NAME", "FIRST NAME J"}},
         {{"last_name", "O'NEIL"}, {"first_name", "J"}}},
        {"names end at the next label", {{"LAST NAME", "LAST NAME VAN DYKE FIRST NAME JO ANN COMPANY X"}, {"FIRST NAME", ""}},
         {{"last_name", "VAN DYKE"}, {"first_name", "JO ANN"}, {"company", "X"}}},
        {"names end at two blanks", {{"LAST NAME", "LAST NAME SMITH  JONES"}}, {}},
        {"manufacturer starting with a digit", {{"MANUFACTURER", "MANUFACTURER 3M"}}, {}},
        {"lower-case labels", {{"ID NUMBER", "id number 12345"}, {"PORTACOUNT", "portacount s/n 8030123"}}, {}},
        {"respirator value on the next line", {{"RESPIRATOR 3M", "RESPIRATOR"}},
         {{"respirator", "MANUFACTURER 3M"}}},
        {"a second report fills what the first lacks", {{"NOTE", ""}, {"NORMAL BREATHING 60 210", ""}},
         {{"note", "SECOND"}, {"normal_breathing_2_duration", "70"}, {"normal_breathing_2_fit_factor", "300"},
          {"normal_breathing_2_pass", "N"}},
         "FIT TEST REPORT\nNOTE SECOND\nNORMAL BREATHING 70 300 No\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = canonical_report();
        // Edits are applied in order to the canonical text through replace_line. Any appended text
        // goes after the edited report, and as a second report it only fills fields the first left
        // empty: its single NORMAL BREATHING row becomes the missing second row.
        for (const auto& [prefix, line] : c.edits) text = replace_line(text, prefix, line);
        EXPECT_EQ(fields_of(parse_ok(text + c.appended)), with(kCanonical, c.changes));
    }
}

TEST(Parser, RejectedTextIsTheValidatorsError) {
    // "hello" has none of the six required labels and no exercise rows, so the message lists all
    // six and reports 0 complete exercise tests against the minimum of 3. The error kind is
    // PdfValidation even for plain text.
    const auto r = parse_fit_test_data("hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velnor::AppError::Kind::PdfValidation);
    EXPECT_EQ(r.error().payload_text(),
              "Invalid PDF format. Missing required fields: ID NUMBER, LAST NAME, FIRST NAME, TEST DATE, RESPIRATOR, "
              "OVERALL FIT FACTOR; Found only 0 complete exercise tests with data, expected at least 3");
}

}  // namespace
