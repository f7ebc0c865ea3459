#pragma once
// Report PDFs for the import tests: the canonical report under a chosen ID number, so that each number
// is a record of its own (JANE DOE, tested 2024-03-14).
#include <string>
#include <vector>

namespace velnor::fixtures {

// "10000" + n as text, e.g. 10007 for 7.
std::string numbered_report_id(int n);
// The canonical report's lines with the ID NUMBER line reading numbered_report_id(n).
std::vector<std::string> numbered_report_lines(int n);
// The canonical report as a one-page text PDF whose ID NUMBER line reads numbered_report_id(n).
void write_numbered_report_pdf(const std::string& path, int n);
// The same report scanned: one page image at 300 dpi, no text layer (read only by OCR).
void write_numbered_scanned_report_pdf(const std::string& path, int n);
// A text PDF that is not a fit-test report.
void write_letter_pdf(const std::string& path);

}  // namespace velnor::fixtures
