#pragma once
// Report PDFs made at test time with cairo and the embedded Liberation Sans faces.
// Every writer throws std::runtime_error when it cannot write its file.
#include <cstddef>
#include <string>
#include <vector>

#include "database/models.hpp"

namespace velnor::fixtures {

inline constexpr double LETTER_WIDTH = 612, LETTER_HEIGHT = 792;
inline constexpr double A4_WIDTH = 595, A4_HEIGHT = 842;

// The canonical fit-test report: its text lines as printed on the page, top to bottom.
const std::vector<std::string>& canonical_report_lines();
// The same lines joined by "\n".
std::string canonical_report_text();
// The record the report parser reads from that text.
database::models::FitTestRecord canonical_report_record();

// One page: its size in points and the text lines drawn on it from the top (none: a blank page).
struct PageSpec {
    double width = LETTER_WIDTH;
    double height = LETTER_HEIGHT;
    std::vector<std::string> lines;
};

// Pages with a text layer; the first line of a page is drawn as a bold heading when `heading` is set.
void write_text_pdf(const std::string& path, const std::vector<PageSpec>& pages, bool heading = false);
// The canonical report as one US-letter page with a text layer.
void write_report_pdf(const std::string& path);
// The canonical report drawn at 300 dpi and placed as one full-page image: a scan with no text layer.
void write_scanned_report_pdf(const std::string& path);
// The lines drawn the same way (the first one as a bold heading): one scanned US-letter page.
void write_scanned_pdf(const std::string& path, const std::vector<std::string>& lines);
// `pages` blank US-letter pages.
void write_blank_pdf(const std::string& path, int pages = 1);
// Three pages: "FIRST PAGE TEXT", a blank page, "THIRD PAGE TEXT".
void write_three_pages_blank_middle_pdf(const std::string& path);
// One blank page of the given size in points.
void write_sized_pdf(const std::string& path, double width, double height);
// A US-letter page turned by its /Rotate entry (90 degrees): it shows as 792 x 612 points.
void write_rotated_pdf(const std::string& path);

// A filled rectangle on a white US-letter page; coordinates in points from the top-left corner.
struct Rect {
    double x, y, width, height;
};
struct Rgb {
    unsigned char r, g, b;
};
void write_rectangle_pdf(const std::string& path, Rect rect, Rgb colour);

// A PDF written object by object, for what cairo cannot express: a /Rotate entry, odd page sizes, an empty
// page tree. `content` is the page's content stream (PDF operators, points from the bottom-left corner).
struct PlainPage {
    double width = LETTER_WIDTH;
    double height = LETTER_HEIGHT;
    int rotate = 0;
    std::string content;
};
void write_plain_pdf(const std::string& path, const std::vector<PlainPage>& pages);

// One line of text drawn black on white, 11-point Liberation Sans at 300 dpi, as 8-bit grey pixels.
struct GreyImage {
    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
};
GreyImage text_image(const std::string& text);

// Documents that explode when read or drawn, each one US-letter page:
// one FlateDecode content stream that inflates to `inflated_bytes` of path segments, stroked once at the end;
void write_inflating_pdf(const std::string& path, std::size_t inflated_bytes);
// `depth` nested saves of the graphics state (`q`) and never a restore;
void write_nested_save_pdf(const std::string& path, std::size_t depth);
// form XObjects over `levels` levels, each drawing the next `fanout` times (fanout^levels lines in all).
void write_form_tree_pdf(const std::string& path, int fanout, int levels);

// A PDF whose page tree has no pages.
void write_zero_page_pdf(const std::string& path);
// The start of a report PDF, cut off before its objects and cross-reference table are complete.
void write_damaged_pdf(const std::string& path);
// A text file with a .pdf name.
void write_non_pdf(const std::string& path);

}  // namespace velnor::fixtures
