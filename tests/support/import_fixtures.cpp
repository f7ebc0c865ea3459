/*
 * Builds report PDFs for the import tests from the line fixtures of pdf_fixtures: the canonical
 * report with its ID NUMBER line rewritten, as text or as a scan, a fast-protocol report, and a
 * letter that is not a report.
 */
#include "support/import_fixtures.hpp"

#include "support/pdf_fixtures.hpp"

namespace velnor::fixtures {

// E.g. 234 gives "10234", the canonical report's own ID, and 7 gives "10007".
std::string numbered_report_id(int n) { return std::to_string(10000 + n); }

std::vector<std::string> numbered_report_lines(int n) {
    auto lines = canonical_report_lines();
    // rfind at position 0 is a prefix test; each line starting "ID NUMBER " is replaced and the
    // rest copied unchanged.
    for (auto& line : lines)
        if (line.rfind("ID NUMBER ", 0) == 0) line = "ID NUMBER " + numbered_report_id(n);
    return lines;
}

void write_numbered_report_pdf(const std::string& path, int n) {
    write_text_pdf(path, {PageSpec{LETTER_WIDTH, LETTER_HEIGHT, numbered_report_lines(n)}});
}

void write_numbered_scanned_report_pdf(const std::string& path, int n) {
    write_scanned_pdf(path, numbered_report_lines(n));
}

// Built once on the first call and shared by reference.
const std::vector<std::string>& fast_protocol_report_lines() {
    static const std::vector<std::string> lines = {
        "FIT TEST REPORT",
        "ID NUMBER 20417",
        "LAST NAME OKAFOR",
        "FIRST NAME ADA",
        "COMPANY NORTHWIND LABS",
        "LOCATION BUILDING 2",
        "TEST DATE 02/09/2024 14:05",
        "DUE DATE 02/09/2025",
        "PORTACOUNT S/N 8030456",
        "N95-COMPANION Yes",
        "RESPIRATOR Flo 8810A+",
        "MANUFACTURER Flo",
        "MODEL Flo 8810A+",
        "RESPIRATOR STYLE Disposable",
        "RESPIRATOR SIZE One Size",
        "PROTOCOL OSHA FAST FILTERING FACEPIECE",
        "PASS LEVEL 100",
        "APPROVAL",
        "EFFICIENCY < 99% No",
        "EXERCISE DURATION (sec) FIT FACTOR PASS",
        "BENDING OVER 50 185 Yes",
        "TALKING 30 200+ Yes",
        "HEAD SIDE TO SIDE 30 190 Yes",
        "HEAD UP AND DOWN 30 176 Yes",
        "OVERALL FIT FACTOR 187 Yes",
        "FIT TEST OPERATOR DATE",
        "JOHN SMITH 02/09/2024",
    };
    return lines;
}

void write_fast_protocol_report_pdf(const std::string& path) {
    write_text_pdf(path, {PageSpec{LETTER_WIDTH, LETTER_HEIGHT, fast_protocol_report_lines()}});
}

void write_letter_pdf(const std::string& path) {
    write_text_pdf(path, {PageSpec{LETTER_WIDTH, LETTER_HEIGHT, {"Dear customer,", "this is not a fit test report."}}});
}

}  // namespace velnor::fixtures
