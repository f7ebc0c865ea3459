#pragma once
// Report PDFs with a text layer for the import tests (until the shared fixture maker is available).
#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/report_texts.hpp"
#include "util/text.hpp"

namespace velnor::test {

inline void write_text_pdf(const std::filesystem::path& file, const std::string& text) {
    cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    double y = 40;
    for (auto line : util::split_lines(text)) {
        cairo_move_to(cr, 40, y);
        cairo_show_text(cr, std::string(line).c_str());
        y += 14;
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    auto status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("writing a test PDF failed");
}

// The canonical report with its own ID number, so that each n is a different record.
inline std::string numbered_report(int n) {
    return replace_line(canonical_report(), "ID NUMBER", "ID NUMBER " + std::to_string(10000 + n));
}

inline void write_report_pdf(const std::filesystem::path& file, int n) { write_text_pdf(file, numbered_report(n)); }

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace velnor::test
