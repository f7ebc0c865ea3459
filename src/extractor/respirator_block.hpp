#pragma once
// Rebuilds a respirator block that OCR read as a column of labels (RESPIRATOR, MANUFACTURER, MODEL,
// RESPIRATOR STYLE, RESPIRATOR SIZE) followed further down by a column of values.
#include <string>
#include <string_view>

namespace velnor::extractor {

// The text unchanged (byte for byte) when no such block is found, else the rebuilt text with each value
// behind its label and the value lines removed (line feeds only, no final line feed).
std::string reconstruct_respirator_fields(std::string_view text);

}  // namespace velnor::extractor
