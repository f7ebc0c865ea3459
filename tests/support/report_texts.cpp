/*
 * Returns fixed fit-test report texts in three layouts, plus a helper that edits one line of any
 * such text. Each report is a single string literal whose lines all end in "\n". The canonical
 * text gives one label and value per line, the two-column text packs two fields per line, and the
 * OCR-like text splits the respirator block and the exercise table into separate columns.
 * replace_line works on any of them, so a test can build a variant with one field changed or
 * dropped without copying a whole report.
 */
#include "support/report_texts.hpp"


namespace velnor::test {

// Every field has a value, a header row precedes seven exercise rows, and an overall line and
// operator block follow. One line holds a trademark sign written as a universal character name, so
// the text is not plain ASCII.
std::string canonical_report() {
    return "FIT TEST REPORT\n"
           "ID NUMBER 12345\n"
           "LAST NAME SMITH\n"
           "FIRST NAME JOHN\n"
           "COMPANY ACME INDUSTRIES\n"
           "FILTER P100\n"
           "LOCATION PLANT 7\n"
           "MASK ELASTOMERIC\n"
           "EYEWEAR NONE\n"
           "HEAD WEAR HARD HAT\n"
           "TEST DATE 05/06/2024\n"
           "TEST TIME 09:41\n"
           "DUE DATE 05/06/2025\n"
           "NOTE ANNUAL RETEST\n"
           "PORTACOUNT S/N 8030123\n"
           "N95-COMPANION\u2122 No\n"
           "RESPIRATOR 3M 6502QL Half Facepiece\n"
           "MANUFACTURER 3M\n"
           "MODEL 6502QL\n"
           "RESPIRATOR STYLE Half Facepiece\n"
           "RESPIRATOR SIZE Medium\n"
           "PROTOCOL OSHA Fast Full\n"
           "PASS LEVEL 100\n"
           "APPROVAL TC-84A-0345\n"
           "EFFICIENCY < 99% False\n"
           "EXERCISE DURATION (sec) FIT FACTOR PASS\n"
           "NORMAL BREATHING 60 200 Yes\n"
           "DEEP BREATHING 60 145 Yes\n"
           "HEAD SIDE TO SIDE 60 120 Yes\n"
           "HEAD UP AND DOWN 60 90 No\n"
           "TALK OUT LOUD 60 180 Yes\n"
           "BENDING OVER 60 150 Yes\n"
           "NORMAL BREATHING 60 210 Yes\n"
           "OVERALL FIT FACTOR 155 Yes\n"
           "FIT TEST OPERATOR DATE\n"
           "JANE DOE\n";
}

// Fields are padded with runs of blanks and some lines end in trailing blanks. Test date and time
// share one line, the names hold an apostrophe and a hyphen, and the overall line uses an
// abbreviated label.
std::string two_column_report() {
    return "FIT TEST REPORT\n"
           "ID NUMBER 12345                 TEST DATE 05/06/2024 09:41\n"
           "LAST NAME O'NEIL                DUE DATE 05/06/2025\n"
           "FIRST NAME JEAN-PAUL            PORTACOUNT S/N 8030123\n"
           "COMPANY ACME INDUSTRIES         FILTER P100\n"
           "LOCATION PLANT 7                MASK ELASTOMERIC\n"
           "N95-COMPANION Yes               EYEWEAR NONE\n"
           "RESPIRATOR 3M 6502QL Half Facepiece\n"
           "MANUFACTURER 3M                 MODEL 6502QL   \n"
           "RESPIRATOR STYLE Half Facepiece  RESPIRATOR SIZE M/L  \n"
           "PROTOCOL OSHA Fast Full\n"
           "PASS LEVEL 100                  APPROVAL TC-84A-0345\n"
           "EXERCISE         DURATION (sec)   FIT FACTOR   PASS\n"
           "NORMAL BREATHING     60     200     Yes\n"
           "DEEP BREATHING       60     145     Yes\n"
           "HEAD SIDE TO SIDE    60     120     Yes\n"
           "HEAD UP AND DOWN     60      90     No\n"
           "TALK OUT LOUD        60     180     Yes\n"
           "BENDING OVER         60     150     Yes\n"
           "NORMAL BREATHING     60     210     Yes\n"
           "OVERALL FF   155   Yes\n";
}

// Labels lose a first letter or swap letters, digits and letters are mixed up ("1O", "12l"), and
// the seventh duration reads "60s". The pass column varies in case and ends in "fail", and the
// overall fit factor (140) differs from the canonical 155.
std::string ocr_like_report() {
    return "FIT TEST REPORT\n"
           "D NUMBER 12345\n"
           "AST NAME SMITH\n"
           "FIRST NAME JOHN\n"
           "COMPANY ACME INDUSTRIES\n"
           "FILTER P100\n"
           "OCATION PLANT 7\n"
           "MASK ELASTOMERIC\n"
           "EST DATE 05/06/2024 09-41\n"
           "OUE DATE 05/06/2025\n"
           "PORTACOUNT SIN 8030123\n"
           "NO5 companionx No\n"
           "RESPIRATOR\n"
           "MANUFACTURER\n"
           "MODEL\n"
           "RESPIRATOR STYLE\n"
           "RESPIRATOR SIZE\n"
           "PROTOCOL OSHA Fast Full\n"
           "PASS LEVEL 100\n"
           "EXERCISE\n"
           "NORMAL BREATHING\n"
           "DEFP BREATHING\n"
           "HFAD SIDE TO SIDE\n"
           "HEAD UIP AND DOWN\n"
           "ALK OUT LOUD\n"
           "BENDING OVER\n"
           "Normal Breathino\n"
           "DURATION (secs)\n"
           "60\n60\n60\n60\n60\n60\n60s\n"
           "EIT FACTOR\n"
           "200\n1O\n145\n12l\n90\n180\n150\n"
           "PASS\n"
           "Yes\nYcs\nYES\nN\nYes\nYes\nfail\n"
           "OVERALL FE 140 Yes\n"
           "3M 6502QL Half Facepiece\n"
           "3N\n"
           "6502QL\n"
           "Half Facepiece\n"
           "M\n"
           "FIT TEST OPERATOR DATE\n"
           "JANE DOE\n";
}

// Copies the text line by line, and each kept line keeps its own newline. Trace: "A\nB 1\nB 2\n"
// with prefix "B" and replacement "C" gives "A\nC\nB 2\n", and with an empty replacement it gives
// "A\nB 2\n". An empty prefix matches the first line, and an empty text yields an empty string.
std::string replace_line(std::string_view text, std::string_view prefix, std::string_view replacement) {
    std::string out;
    bool done = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a trailing newline ends at the text's end and is copied without one.
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(start, end - start);
        // done stops matching after the first hit, so later lines with the same prefix stay as
        // they are.
        if (!done && line.starts_with(prefix)) {
            done = true;
            // A replacement always gets a newline, even when the line it replaces was the last one
            // and had none.
            if (!replacement.empty()) {
                out += replacement;
                out += '\n';
            }
        } else {
            out += line;
        }
        start = end;
    }
    return out;
}

}  // namespace velnor::test
