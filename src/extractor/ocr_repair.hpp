#pragma once
// Repair of OCR-read report text: fixed replacements of known misreadings, then each report of the text
// (split at its "FIT TEST REPORT" headings) gets its respirator block and exercise table rebuilt.
#include <string>
#include <string_view>

namespace velnor::extractor {

// Never fails; text that matches none of the repairs comes back unchanged.
std::string normalize_ocr_text(std::string_view text);

}  // namespace velnor::extractor
