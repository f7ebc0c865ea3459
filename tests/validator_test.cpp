/*
 * Checks validate_pdf_format and validate_and_raise against the canonical report text and variants
 * of it made by line edits. Each case builds its text with mutate, runs the validator and compares
 * is_valid, the errors and the warnings exactly, including their wording and order.
 * validate_and_raise is then checked for what it writes to standard error: one line of warnings
 * when the text passes, and nothing when it fails. A failure is checked for its error kind and its
 * joined message.
 */
#include "extractor/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/ocr_repair.hpp"
#include "support/report_texts.hpp"

using namespace velnor::extractor::validator;
using velnor::test::canonical_report;
using velnor::test::replace_line;

namespace {

using Texts = std::vector<std::string>;

// The canonical report with each (line prefix, replacement) applied in turn; "" removes the line.
std::string mutate(const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string t = canonical_report();
    // Edits apply in order to the running text, so a later edit with the same prefix sees the
    // result of the earlier one. The RESPIRATOR case relies on this, giving one prefix three
    // times.
    for (const auto& [prefix, line] : edits) t = replace_line(t, prefix, line);
    return t;
}

// Every case runs in one test, so expectations are whole vectors: an extra, missing or reordered
// message fails the case.
TEST(Validator, ValidatePdfFormat) {
    struct Case {
        std::string name, text;
        Texts errors, warnings;
    };
    // Several fields in one case share a single message, listed in the order of the required
    // fields and joined by ", ". For example, "two missing" yields "LAST NAME, OVERALL FIT
    // FACTOR". Missing fields and fields with no data are separate entries, missing first, as
    // "missing and empty" shows.
    const std::vector<Case> cases = {
        {"canonical report", canonical_report(), {}, {}},
        {"two-column report", velnor::test::two_column_report(), {}, {}},
        {"OCR report after repair", velnor::extractor::normalize_ocr_text(velnor::test::ocr_like_report()), {}, {}},
        {"no ID NUMBER", mutate({{"ID NUMBER", ""}}), {"Missing required fields: ID NUMBER"}, {}},
        {"no LAST NAME", mutate({{"LAST NAME", ""}}), {"Missing required fields: LAST NAME"}, {}},
        {"no FIRST NAME", mutate({{"FIRST NAME", ""}}), {"Missing required fields: FIRST NAME"}, {}},
        {"no TEST DATE", mutate({{"TEST DATE", ""}}), {"Missing required fields: TEST DATE"}, {}},
        {"no RESPIRATOR", mutate({{"RESPIRATOR", ""}, {"RESPIRATOR", ""}, {"RESPIRATOR", ""}}),
         {"Missing required fields: RESPIRATOR"}, {}},
        {"no overall line", mutate({{"OVERALL", ""}}), {"Missing required fields: OVERALL FIT FACTOR"}, {}},
        {"two missing", mutate({{"LAST NAME", ""}, {"OVERALL", ""}}),
         {"Missing required fields: LAST NAME, OVERALL FIT FACTOR"}, {}},
        {"labels without spaces", mutate({{"ID NUMBER", "IDNUMBER 12345"}, {"LAST NAME", "LASTNAME SMITH"},
                                          {"FIRST NAME", "FIRSTNAME JOHN"}, {"TEST DATE", "TESTDATE 05/06/2024"}}),
         {}, {}},
        {"mixed-case labels", mutate({{"LAST NAME", "Last Name Smith"}, {"FIRST NAME", "first name john"}}), {}, {}},
        {"a colon is no separator", mutate({{"LAST NAME", "LASTNAME: SMITH"}}),
         {"Required fields found but contain no data: LAST NAME"}, {}},
        {"names with apostrophe, hyphen, inner space, one letter",
         mutate({{"LAST NAME", "LAST NAME O'NEIL"}, {"FIRST NAME", "FIRST NAME J"}}), {}, {}},
        {"a name that is the next label", mutate({{"LAST NAME", "LAST NAME -"}}),
         {"Required fields found but contain no data: LAST NAME"}, {}},
        {"values on the line after their labels",
         mutate({{"ID NUMBER", "ID NUMBER\nW-51877"}, {"LAST NAME", "LAST NAME\nNOWAK"}, {"FIRST NAME", "FIRST NAME\nADAM"}}),
         {}, {}},
        {"empty labels before other labels' lines", mutate({{"ID NUMBER", "ID NUMBER"}, {"LAST NAME", "LAST NAME"}}),
         {"Required fields found but contain no data: ID NUMBER, LAST NAME"}, {}},
        {"label with separators only, at the end", mutate({{"ID NUMBER", ""}}) + "ID NUMBER --",
         {"Required fields found but contain no data: ID NUMBER"}, {}},
        {"one-digit day and month", mutate({{"TEST DATE", "TEST DATE 5/6/2024"}}),
         {"Required fields found but contain no data: TEST DATE"}, {}},
        {"missing and empty", mutate({{"ID NUMBER", ""}, {"TEST DATE", "TEST DATE x"}}),
         {"Missing required fields: ID NUMBER", "Required fields found but contain no data: TEST DATE"}, {}},
        {"no dates at all", mutate({{"TEST DATE", ""}, {"DUE DATE", ""}}), {"Missing required fields: TEST DATE"},
         {"No standard date format detected"}},
        {"other date forms", mutate({{"TEST DATE", ""}, {"DUE DATE", "DUE DATE 2025-6-5"}}),
         {"Missing required fields: TEST DATE"}, {}},
        {"overall FF", mutate({{"OVERALL", "OVERALL FF 155 Yes"}}), {}, {}},
        {"overall plus sign", mutate({{"OVERALL", "OVERALL FIT FACTOR 200+ Yes"}}), {}, {}},
        {"overall without a number", mutate({{"OVERALL", "OVERALL FIT FACTOR Yes"}}),
         {"Required fields found but contain no data: OVERALL FIT FACTOR"}, {}},
        {"plus sign and unit in rows", mutate({{"NORMAL BREATHING", "NORMAL BREATHING 50s 200+ Yes"},
                                               {"DEEP BREATHING", "DEEP BREATHING 60 200+ no"}}),
         {}, {}},
        {"a TALKING row is the talk-out-loud row", mutate({{"TALK OUT", "TALKING 30 200+ Yes"}}), {}, {}},
        {"labels inside longer words",
         mutate({{"ID NUMBER", "VALID NUMBER 12345"}, {"OVERALL", "XOVERALL FIT FACTOR 155 Yes"}}),
         {"Required fields found but contain no data: ID NUMBER, OVERALL FIT FACTOR"}, {}},
        {"a pass mark Pass is no row", mutate({{"DEEP BREATHING", "DEEP BREATHING 60 145 Pass"}}), {},
         {"Exercise labels found but missing test data: DEEP BREATHING",
          "Missing some complete exercise tests: DEEP BREATHING"}},
        {"three complete rows",
         mutate({{"DEEP BREATHING", ""}, {"HEAD SIDE", ""}, {"HEAD UP", "HEAD UP AND DOWN"}}), {},
         {"Exercise labels found but missing test data: HEAD UP AND DOWN",
          "Missing some complete exercise tests: DEEP BREATHING, HEAD SIDE TO SIDE, HEAD UP AND DOWN"}},
        {"two complete rows",
         mutate({{"DEEP BREATHING", ""}, {"HEAD SIDE", ""}, {"HEAD UP", ""}, {"TALK OUT", ""}}),
         {"Found only 2 complete exercise tests with data, expected at least 3"}, {}},
        {"not a report", "hello",
         {"Missing required fields: ID NUMBER, LAST NAME, FIRST NAME, TEST DATE, RESPIRATOR, OVERALL FIT FACTOR",
          "Found only 0 complete exercise tests with data, expected at least 3"},
         {"Few numerical values found - fit factors may be missing", "Pass/fail indicators may be missing",
          "No standard date format detected"}},
        {"labels only", "ID NUMBER LAST NAME FIRST NAME TEST DATE RESPIRATOR OVERALL FF NORMAL BREATHING 1/2/2024",
         {"Required fields found but contain no data: LAST NAME, FIRST NAME, TEST DATE, OVERALL FIT FACTOR",
          "Found only 0 complete exercise tests with data, expected at least 3"},
         {"Exercise labels found but missing test data: NORMAL BREATHING",
          "Few numerical values found - fit factors may be missing"}},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since all cases share one test body.
        SCOPED_TRACE(c.name);
        const ValidationResult r = validate_pdf_format(c.text);
        // A result is valid exactly when no error is expected. Warnings alone, as in "a pass mark
        // Pass is no row", leave it valid.
        EXPECT_EQ(r.is_valid, c.errors.empty());
        // Order counts here: "not a report" expects the missing-fields error before the
        // exercise-count error.
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// found_fields and found_exercises list what was found, in the same order as the report labels.
TEST(Validator, FoundFieldsAndExercises) {
    // Removing ID NUMBER and leaving DEEP BREATHING with only a number after its label changes
    // both lists below.
    const ValidationResult r = validate_pdf_format(mutate({{"ID NUMBER", ""}, {"DEEP BREATHING", "DEEP BREATHING 60"}}));
    // ID NUMBER is absent, and the other five required fields keep their required order.
    EXPECT_EQ(r.found_fields, (Texts{"LAST NAME", "FIRST NAME", "TEST DATE", "RESPIRATOR", "OVERALL FIT FACTOR"}));
    // DEEP BREATHING is left out even though its label is still present, while the other five rows
    // remain.
    EXPECT_EQ(r.found_exercises,
              (Texts{"NORMAL BREATHING", "HEAD SIDE TO SIDE", "HEAD UP AND DOWN", "TALK OUT LOUD", "BENDING OVER"}));
}

TEST(Validator, ValidateAndRaise) {
    // Each capture is started before a call and read back after it, so every block sees only its
    // own output.
    testing::internal::CaptureStderr();
    // The canonical report passes with no warnings, so nothing is printed.
    EXPECT_TRUE(validate_and_raise(canonical_report()).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // Without the DEEP BREATHING line the report still passes but carries one warning. That
    // warning is printed after "Validation warnings: " and ends with a newline.
    EXPECT_TRUE(validate_and_raise(mutate({{"DEEP BREATHING", ""}})).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Validation warnings: Missing some complete exercise tests: DEEP BREATHING\n");

    testing::internal::CaptureStderr();
    // The "hello" text fails. Its problems travel in the returned error rather than on standard
    // error, even the three warnings it produces.
    const auto r = validate_and_raise("hello");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.has_value());
    // The failure is the PdfValidation kind of AppError.
    EXPECT_EQ(r.error().kind(), velnor::AppError::Kind::PdfValidation);
    // The message is "PDF validation failed: Invalid PDF format. " followed by the errors joined
    // by "; ". The warnings do not appear in it.
    EXPECT_EQ(r.error().to_string(),
              "PDF validation failed: Invalid PDF format. Missing required fields: ID NUMBER, LAST NAME, FIRST NAME, "
              "TEST DATE, RESPIRATOR, OVERALL FIT FACTOR; Found only 0 complete exercise tests with data, expected at "
              "least 3");
}

}  // namespace
