#pragma once
// The page-view commands of the PDF editor: page count, page size in points, and a page as a PNG data URL.
// Each call loads the page engine afresh, opens the file, answers and releases everything. The commands
// (commands::handlers) have this done by a document reader process (pdf_worker); the functions here do it
// in the calling process.
#include <cstdint>
#include <string>
#include <vector>

#include "util/outcome.hpp"

namespace velnor::commands::pdf_renderer {

// Size of one page in points (1/72 inch).
struct PdfPageSize {
    float width = 0;
    float height = 0;
};
// {"width":612.0,"height":792.0}
std::string to_json(const PdfPageSize& size);

// Failures are the command's own texts: "Failed to load PDF: {}", "Failed to get page {}: {}", ...
Outcome<std::uint32_t> get_pdf_page_count(const std::string& path);
// `page` counts from 1; 0 is taken as 1.
Outcome<PdfPageSize> get_pdf_page_size(const std::string& path, std::uint32_t page);
// "data:image/png;base64,..." of the page drawn at `scale` pixels per point.
Outcome<std::string> render_pdf_page(const std::string& path, std::uint32_t page, float scale);

// The commands' answers as JSON text (a number, a PdfPageSize, the data URL as a JSON string).
Outcome<std::string> page_count_json(const std::string& path);
Outcome<std::string> page_size_json(const std::string& path, std::uint32_t page);
Outcome<std::string> render_json(const std::string& path, std::uint32_t page, float scale);

std::string base64_encode(const std::vector<unsigned char>& bytes);

}  // namespace velnor::commands::pdf_renderer
