#pragma once
// Texts of fit-test reports as the instrument's software prints them, for the report-reading tests.
#include <string>
#include <string_view>

namespace velnor::test {

// One label and its value a line; every field filled, seven complete exercise rows.
std::string canonical_report();
// The same report laid out in two columns separated by runs of blanks.
std::string two_column_report();
// The same report as OCR reads a scan: misread labels, the respirator block as a label column followed
// further down by a value column, and the exercise table column by column.
std::string ocr_like_report();

// text with the first line that starts with `prefix` replaced by `replacement` (removed when empty).
std::string replace_line(std::string_view text, std::string_view prefix, std::string_view replacement);

}  // namespace velnor::test
