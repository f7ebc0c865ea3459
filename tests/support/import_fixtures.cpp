#include "support/import_fixtures.hpp"

#include "support/pdf_fixtures.hpp"

namespace velnor::fixtures {

std::string numbered_report_id(int n) { return std::to_string(10000 + n); }

std::vector<std::string> numbered_report_lines(int n) {
    auto lines = canonical_report_lines();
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

void write_letter_pdf(const std::string& path) {
    write_text_pdf(path, {PageSpec{LETTER_WIDTH, LETTER_HEIGHT, {"Dear customer,", "this is not a fit test report."}}});
}

}  // namespace velnor::fixtures
