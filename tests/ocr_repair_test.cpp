/*
 * Checks normalize_ocr_text, which repairs misread labels, exercise names, headings, the overall
 * line and time separators in report text, and splits text that holds several reports. The first
 * test is a table of inputs and expected outputs. The second rebuilds a whole OCR-like report
 * fixture and a doubled copy of it, and checks that a canonical text-layer report comes back
 * unchanged.
 */
#include "extractor/ocr_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/report_texts.hpp"

using velnor::extractor::normalize_ocr_text;

namespace {

// Each case is a whole input, so where a line starts decides the result. "DD NUMBER 12345" becomes
// "ID NUMBER 12345", but "DDD NUMBER" and "X EST DATE" stay as they are. "ALK OUT LOUD" is
// restored at a line start, while lower-case "alk out loud" stays.
TEST(OcrRepair, RepairsKnownMisreadingsAndSplitsReports) {
    struct Case {
        std::string in, out;
    };
    // The time's colon is put back only after a date and a two-digit hour, so "12/31/2024 9-30"
    // stays, and a time on the line after its date is joined to it by a space. Report headings
    // count only in capitals. When there are two or more, a blank line is added before each one,
    // except at the very start, and two lower-case headings are left alone.
    const std::vector<Case> cases = {
        // lost or misread first letters of labels, only at a line start and case-sensitive
        {"D NUMBER 12345", "ID NUMBER 12345"},
        {"DD NUMBER 12345\nx", "ID NUMBER 12345\nx"},
        {"DDD NUMBER 12345", "DDD NUMBER 12345"},
        {"d number 1", "d number 1"},
        {"AST NAME SMITH\nast name", "LAST NAME SMITH\nast name"},
        {"LAST NAME SMITH", "LAST NAME SMITH"},
        {"EST DATE 01/02/2024\nOCATION A\nANUFACTURER 3M", "TEST DATE 01/02/2024\nLOCATION A\nMANUFACTURER 3M"},
        {"X EST DATE", "X EST DATE"},
        // exercise names
        {"DE EP BREATHING\ndefp breathing\nDFEP BREATHING", "DEEP BREATHING\nDEEP BREATHING\nDEEP BREATHING"},
        {"head uip and down\nHFAD SIDE TO SIDE", "HEAD UP AND DOWN\nHEAD SIDE TO SIDE"},
        {"ALK OUT LOUD\nalk out loud\nTalk ouit loud", "TALK OUT LOUD\nalk out loud\nTALK OUT LOUD"},
        {"Normal Breathinq", "Normal Breathinq"},
        {"normal breathing 1\nNormal BreathinO", "NORMAL BREATHING 1\nNORMAL BREATHING"},
        // headings
        {"eit factor", "FIT FACTOR"},
        {"DURATION (Secs)\nduration (seconds) x\nDURATION (min)", "DURATION (sec)\nDURATION (sec) x\nDURATION (min)"},
        // the overall line
        {"OVERALL", "OVERALL FF"},
        {"OVERALL E", "OVERALL FF"},
        {"OVERALL F", "OVERALL FF"},
        {"OVERALL FE 250", "OVERALL FF 250"},
        {"OVERALL FIT FACTOR 250", "OVERALL FIT FACTOR 250"},
        {"OVERALL FF 250", "OVERALL FF 250"},
        {"overall f\nx", "OVERALL FF\nx"},
        // anywhere in a line
        {"PORTACOUNT SIN 8030123", "PORTACOUNT S/N 8030123"},
        {"x NO5 companionx No", "x N95-COMPANION No"},
        {"N95 Companion Yes\nN05-COMPANION", "N95-COMPANION Yes\nN95-COMPANION"},
        {"x OUE DATE 01/02/2025", "x DUE DATE 01/02/2025"},
        {"XOUE DATE", "XOUE DATE"},
        // the time's colon
        {"12/31/2024 10-30", "12/31/2024 10:30"},
        {"12/31/2024 10?30", "12/31/2024 10:30"},
        {"12/31/2024 10\"30", "12/31/2024 10:30"},
        {"12/31/2024 10'5", "12/31/2024 10:5"},
        {"12/31/2024\n10-30", "12/31/2024 10:30"},
        {"12/31/2024 9-30", "12/31/2024 9-30"},
        // date labels read as a column
        {"TEST DATE\nDUE DATE\n01/02/2024 Monday\n01/02/2025", "TEST DATE 01/02/2024 Monday\nDUE DATE 01/02/2025"},
        {"TEST DATE  \nDUE DATE\n01/02/2024\n01/02/2025\nrest", "TEST DATE 01/02/2024\nDUE DATE 01/02/2025\nrest"},
        // reports: one heading or none keeps the text whole, two or more split it
        {"before\nFIT TEST REPORT\nx\n", "before\nFIT TEST REPORT\nx\n"},
        {" \nFIT TEST REPORT a\nFIT TEST REPORT b", "FIT TEST REPORT a\n\nFIT TEST REPORT b"},
        {"X\nFIT TEST REPORT a\nFIT TEST REPORT b", "X\n\nFIT TEST REPORT a\n\nFIT TEST REPORT b"},
        {"fit test report a\nfit test report b\n", "fit test report a\nfit test report b\n"},
        {"FIT TEST REPORT a\nFIT TEST REPORT", "FIT TEST REPORT a\n\nFIT TEST REPORT"},
        {"FIT TEST REPORTFIT TEST REPORT", "FIT TEST REPORT\nFIT TEST REPORT"},
        {"", ""},
        // ill-formed UTF-8 is repaired, never passed on
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE prints the input with any failure, since several cases share the same
        // expected output.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_ocr_text(c.in), c.out);
    }
}

// The expected lines use the repaired forms the table checks, such as OVERALL FF, N95-COMPANION
// and capitalized exercise names, with the test time joined to TEST DATE.
TEST(OcrRepair, RebuildsAnOcrReadReport) {
    const std::string expected =
        "FIT TEST REPORT\n"
        "ID NUMBER 12345\n"
        "LAST NAME SMITH\n"
        "FIRST NAME JOHN\n"
        "COMPANY ACME INDUSTRIES\n"
        "FILTER P100\n"
        "LOCATION PLANT 7\n"
        "MASK ELASTOMERIC\n"
        "TEST DATE 05/06/2024 09:41\n"
        "DUE DATE 05/06/2025\n"
        "PORTACOUNT S/N 8030123\n"
        "N95-COMPANION No\n"
        "RESPIRATOR 3M 6502QL Half Facepiece\n"
        "MANUFACTURER 3M\n"
        "MODEL 6502QL\n"
        "RESPIRATOR STYLE Half Facepiece\n"
        "RESPIRATOR SIZE M\n"
        "PROTOCOL OSHA Fast Full\n"
        "PASS LEVEL 100\n"
        "EXERCISE\n"
        "NORMAL BREATHING 60 200 Yes\n"
        "DEEP BREATHING 60 10 Yes\n"
        "HEAD SIDE TO SIDE 60 145 Yes\n"
        "HEAD UP AND DOWN 60 121 No\n"
        "TALK OUT LOUD 60 90 Yes\n"
        "BENDING OVER 60 180 Yes\n"
        "NORMAL BREATHING 60 150 No\n"
        "OVERALL FF 140 Yes\n"
        "FIT TEST OPERATOR DATE\n"
        "JANE DOE";
    const std::string one = velnor::test::ocr_like_report();
    EXPECT_EQ(normalize_ocr_text(one), expected);
    // Two reports in one text are rebuilt one by one and joined by a line feed.
    EXPECT_EQ(normalize_ocr_text(one + one), expected + "\n" + expected);
    // Text from a text layer passes through unchanged.
    EXPECT_EQ(normalize_ocr_text(velnor::test::canonical_report()), velnor::test::canonical_report());
}

}  // namespace
