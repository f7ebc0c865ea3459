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
// A report of the four-exercise fast protocol (BENDING OVER, TALKING, HEAD SIDE TO SIDE, HEAD UP AND DOWN),
// one label a line: no FILTER or EYEWEAR label after COMPANY, no MASK or HEAD WEAR after LOCATION, an empty
// APPROVAL line, the model "Flo 8810A+" and a protocol for FILTERING FACEPIECE respirators (ADA OKAFOR, 20417).
const std::vector<std::string>& fast_protocol_report_lines();
// Those lines as a one-page text PDF.
void write_fast_protocol_report_pdf(const std::string& path);
// A text PDF that is not a fit-test report.
void write_letter_pdf(const std::string& path);

}  // namespace velnor::fixtures
