#pragma once
// Rebuilds an exercise table that OCR read column by column (names, then durations, fit factors and pass
// flags) into one row per exercise: "DEEP BREATHING 60 145 Yes".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::extractor {

// The text unchanged (byte for byte) when it holds no column-form table, else the rebuilt text
// (line feeds only, no final line feed). Writes one diagnostic line when a table has no fit factors.
std::string reconstruct_exercise_rows(std::string_view text);

// Trimmed, non-empty lines with index strictly between a and b.
std::vector<std::string> cells_between(const std::vector<std::string_view>& lines, size_t a, size_t b);

// Cell cleaners for the usual OCR misreadings.
std::string clean_duration_cell(std::string_view cell);    // its ASCII digits, else "80"
std::string clean_fit_factor_cell(std::string_view cell);  // a number, letters read for digits repaired, else "0"
std::string clean_pass_cell(std::string_view cell);        // "Yes" or "No"; what cannot be read as a pass is "No"

}  // namespace velnor::extractor
