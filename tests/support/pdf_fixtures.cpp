/*
 * Writes the PDF fixtures for the tests in two ways. Text pages, scans and rectangles are drawn
 * with cairo in Liberation Sans faces loaded from embedded resources. Malformed or costly files
 * are assembled by hand as numbered object strings through write_pdf_objects, with large content
 * streams compressed on the fly by deflated. It also holds the canonical report as lines, as
 * joined text and as the FitTestRecord an import of it is expected to give, and renders a grey
 * image of one line of text.
 */
#include "support/pdf_fixtures.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <zlib.h>

#include "util/resources.hpp"

namespace velnor::fixtures {
namespace {

// Page units are PDF points, 72 to the inch; SCAN_DPI sets the pixels a scan spends per inch.
constexpr double MARGIN = 72;
constexpr double BODY_SIZE = 11;
constexpr double HEADING_SIZE = 15;
constexpr double LINE_STEP = 18;
constexpr double SCAN_DPI = 300;

// A cairo face for one embedded Liberation Sans file; faces live for the whole test process.
cairo_font_face_t* face(const char* resource) {
    // One FreeType library shared by both faces, created on first use under the mutex; neither it
    // nor the faces are freed.
    static std::mutex m;
    static FT_Library library = nullptr;
    std::lock_guard<std::mutex> lock(m);
    if (library == nullptr && FT_Init_FreeType(&library) != 0) throw std::runtime_error("FreeType init failed");
    auto bytes = resources::find(resource);
    if (!bytes) throw std::runtime_error(std::string("missing resource ") + resource);
    FT_Face ft = nullptr;
    if (FT_New_Memory_Face(library, bytes->data(), static_cast<FT_Long>(bytes->size()), 0, &ft) != 0) {
        throw std::runtime_error(std::string("cannot read font ") + resource);
    }
    return cairo_ft_font_face_create_for_ft_face(ft, 0);
}

cairo_font_face_t* regular() {
    static cairo_font_face_t* f = face("fonts/LiberationSans-Regular.ttf");
    return f;
}
cairo_font_face_t* bold() {
    static cairo_font_face_t* f = face("fonts/LiberationSans-Bold.ttf");
    return f;
}

void check(cairo_status_t st, const std::string& what) {
    if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(what + ": " + cairo_status_to_string(st));
}

// Draws the lines from the top margin down, in points.
void draw_lines(cairo_t* cr, const std::vector<std::string>& lines, bool heading) {
    // Baselines start at the top margin and move down by LINE_STEP, or by 1.5 times it after a
    // heading; e.g. with a heading the first three baselines are at 72, 99 and 117 points.
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = MARGIN;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool head = heading && i == 0;
        // Face and size are set for every line because the heading changes both.
        cairo_set_font_face(cr, head ? bold() : regular());
        cairo_set_font_size(cr, head ? HEADING_SIZE : BODY_SIZE);
        cairo_move_to(cr, MARGIN, y);
        cairo_show_text(cr, lines[i].c_str());
        y += head ? LINE_STEP * 1.5 : LINE_STEP;
    }
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream's state is checked after the write, so a failed open and a failed write both
    // throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Objects 1, 2, ... (object 1 the catalog) with their cross-reference table.
void write_pdf_objects(const std::string& path, const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Each offset is taken before its object is appended, giving the byte position the xref
        // table must list.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // Entry 0 heads the free list, and every entry is exactly 20 bytes as PDF requires; with 4
    // objects the table starts "0 5" and has five entries.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    // /Root names object 1, which is why the catalog must always come first.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    write_file(path, out);
}

// A stream object: its dictionary entries besides /Length, and its bytes.
std::string stream_object(const std::string& entries, const std::string& content) {
    // /Length counts the content bytes only, not the newline before endstream; e.g. content "/X
    // Do" gives /Length 5.
    return "<< " + entries + (entries.empty() ? "" : " ") + "/Length " + std::to_string(content.size()) +
           " >>\nstream\n" + content + "\nendstream";
}

// The zlib stream of the chunks `next_chunk` makes (it answers false with the last one).
std::string deflated(const std::function<bool(std::string&)>& next_chunk) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit failed");
    std::string out, chunk;
    char buffer[1 << 16];
    bool more = true;
    while (more) {
        chunk.clear();
        more = next_chunk(chunk);
        z.next_in = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_in = static_cast<uInt>(chunk.size());
        const int flush = more ? Z_NO_FLUSH : Z_FINISH;
        int rc = Z_OK;
        // deflate runs again while it fills the whole output buffer, since more output may be
        // pending; on the last chunk it repeats until Z_STREAM_END, so the stream is always
        // finished. next_chunk runs at least once, so even an empty source ends properly.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

// Objects 1-4 of a one-page US-letter PDF: catalog, page tree, the page with its resources, its content.
std::vector<std::string> one_page_objects(const std::string& resources, const std::string& content_object) {
    // The order is fixed: the page tree is referenced as 2 0 R, the page as 3 0 R and its content
    // as 4 0 R.
    return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << " + resources +
                " >> /Contents 4 0 R >>",
            content_object};
}

}  // namespace

void write_plain_pdf(const std::string& path, const std::vector<PlainPage>& pages) {
    std::vector<std::string> objects;  // object i + 1
    std::string kids;
    // Page i is object 3 + 2i and its content 4 + 2i; e.g. two pages give kids "3 0 R 5 0 R" and
    // contents 4 and 6. With no pages the tree has empty Kids and /Count 0.
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PlainPage& p = pages[i];
        // Width and height are truncated to whole points.
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(static_cast<int>(p.width)) +
                          " " + std::to_string(static_cast<int>(p.height)) + "] /Rotate " +
                          std::to_string(p.rotate) + " /Resources << >> /Contents " + std::to_string(4 + 2 * i) +
                          " 0 R >>");
        objects.push_back(stream_object("", p.content));
    }
    write_pdf_objects(path, objects);
}

void write_inflating_pdf(const std::string& path, std::size_t inflated_bytes) {
    // One path of ever more segments, stroked once at the end: every reader holds all of it at once.
    const std::string segment = "0 0 m 612 792 l ";
    std::string piece;
    while (piece.size() + segment.size() <= (1u << 20)) piece += segment;
    std::size_t left = inflated_bytes;
    const std::string content = deflated([&](std::string& chunk) {
        if (left == 0) {
            chunk = "S\n";
            return false;
        }
        // Each chunk is the largest whole number of segments within what is left, or one segment
        // when fewer than 16 bytes remain; e.g. 40 bytes give a 32-byte chunk, then a 16-byte one,
        // then "S\n", 50 bytes in all.
        const std::size_t n = std::min(left, piece.size()) / segment.size() * segment.size();
        chunk = piece.substr(0, n == 0 ? segment.size() : n);
        left -= std::min(left, chunk.size());
        return true;
    });
    write_pdf_objects(path, one_page_objects("", stream_object("/Filter /FlateDecode", content)));
}

void write_nested_save_pdf(const std::string& path, std::size_t depth) {
    std::size_t left = depth;
    const std::string content = deflated([&](std::string& chunk) {
        // The q operators go out in chunks of at most 262144, so the inflated stream is 2 * depth
        // bytes plus the final line; depth 0 gives just the line.
        const std::size_t n = std::min<std::size_t>(left, 1u << 18);
        chunk.reserve(2 * n);
        for (std::size_t i = 0; i < n; ++i) chunk += "q ";
        left -= n;
        // Each q saves the graphics state and no Q ever restores one, so all depth states are open
        // when the line is stroked.
        if (left == 0) chunk += "0 0 m 612 792 l S\n";
        return left > 0;
    });
    write_pdf_objects(path, one_page_objects("", stream_object("/Filter /FlateDecode", content)));
}

void write_form_tree_pdf(const std::string& path, int fanout, int levels) {
    // Objects 1-3: catalog, page tree, page; 4: the page's content; 5 + k: form k, which draws form k + 1
    // `fanout` times; the last form draws a line.
    std::vector<std::string> objects = one_page_objects("/XObject << /X 5 0 R >>", stream_object("", "/X Do"));
    std::string calls;
    for (int i = 0; i < fanout; ++i) calls += "/X Do ";
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
    // Form 5 + k names form 6 + k as /X; the last pass points at the leaf pushed after the loop,
    // object 5 + levels. The page draws form 5 once, so the leaf is drawn fanout^levels times:
    // fanout 10 and levels 3 give 1000 draws from a file of only levels + 5 objects.
    for (int k = 0; k < levels; ++k) {
        const std::string next = std::to_string(6 + k);
        objects.push_back(stream_object(form + " /Resources << /XObject << /X " + next + " 0 R >> >>", calls));
    }
    objects.push_back(stream_object(form + " /Resources << >>", "0 0 m 612 792 l S"));
    write_pdf_objects(path, objects);
}

const std::vector<std::string>& canonical_report_lines() {
    // Dates on these lines are day/month/year; canonical_report_record holds them as
    // year-month-day.
    static const std::vector<std::string> lines = {
        "FIT TEST REPORT",
        "ID NUMBER 10234",
        "LAST NAME DOE",
        "FIRST NAME JANE",
        "COMPANY ACME STEEL WORKS",
        "FILTER P100",
        "LOCATION PLANT 4",
        "HEAD WEAR NONE",
        "TEST DATE 14/03/2024 09:41",
        "DUE DATE 14/03/2025",
        "PORTACOUNT S/N 8030123",
        "N95-COMPANION No",
        "RESPIRATOR Moldex 2405 N95",
        "MANUFACTURER Moldex",
        "MODEL 2405 N95",
        "RESPIRATOR STYLE Filtering Facepiece",
        "RESPIRATOR SIZE M",
        "PROTOCOL OSHA Standard",
        "PASS LEVEL 100",
        "APPROVAL TC-84A-0007",
        "EFFICIENCY < 99% No",
        "EXERCISE DURATION (sec) FIT FACTOR PASS",
        "NORMAL BREATHING 60 200 Yes",
        "DEEP BREATHING 60 185 Yes",
        "HEAD SIDE TO SIDE 60 190 Yes",
        "HEAD UP AND DOWN 60 175 Yes",
        "TALK OUT LOUD 60 160 Yes",
        "BENDING OVER 60 95 No",
        "NORMAL BREATHING 60 210 Yes",
        "OVERALL FIT FACTOR 165 Yes",
        "FIT TEST OPERATOR DATE",
        "JOHN SMITH 14/03/2024",
    };
    return lines;
}

std::string canonical_report_text() {
    std::string out;
    // Lines are joined by '\n' with no trailing newline.
    for (const auto& line : canonical_report_lines()) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

database::models::FitTestRecord canonical_report_record() {
    database::models::FitTestRecord r;
    r.id_number = "10234";
    r.last_name = "DOE";
    r.first_name = "JANE";
    r.company = "ACME STEEL WORKS";
    r.location = "PLANT 4";
    r.test_date = "2024-03-14";
    r.test_time = "09:41";
    r.due_date = "2025-03-14";
    r.fit_test_operator = "JOHN SMITH";
    r.head_wear = "NONE";
    r.filter = "P100";
    r.portacount_sn = "8030123";
    r.n95_companion = "N";
    r.respirator = "Moldex 2405 N95";
    r.manufacturer = "Moldex";
    r.model = "2405 N95";
    r.mask_style = "Filtering Facepiece";
    r.mask_size = "M";
    r.protocol = "OSHA Standard";
    r.pass_level = "100";
    r.approval = "TC-84A-0007";
    r.efficiency_99_percent = "N";
    // One row per exercise line in report order (duration, fit factor, pass), with Yes/No written
    // as Y/N; the two NORMAL BREATHING lines fill the _1 and _2 fields.
    const char* rows[7][3] = {{"60", "200", "Y"}, {"60", "185", "Y"}, {"60", "190", "Y"}, {"60", "175", "Y"},
                              {"60", "160", "Y"}, {"60", "95", "N"},  {"60", "210", "Y"}};
    std::string* fields[7][3] = {
        {&r.normal_breathing_1_duration, &r.normal_breathing_1_fit_factor, &r.normal_breathing_1_pass},
        {&r.deep_breathing_duration, &r.deep_breathing_fit_factor, &r.deep_breathing_pass},
        {&r.head_side_to_side_duration, &r.head_side_to_side_fit_factor, &r.head_side_to_side_pass},
        {&r.head_up_and_down_duration, &r.head_up_and_down_fit_factor, &r.head_up_and_down_pass},
        {&r.talk_out_loud_duration, &r.talk_out_loud_fit_factor, &r.talk_out_loud_pass},
        {&r.bending_over_duration, &r.bending_over_fit_factor, &r.bending_over_pass},
        {&r.normal_breathing_2_duration, &r.normal_breathing_2_fit_factor, &r.normal_breathing_2_pass},
    };
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 3; ++j) *fields[i][j] = rows[i][j];
    }
    r.overall_fit_factor = "165";
    r.overall_pass = "Y";
    return r;
}

void write_text_pdf(const std::string& path, const std::vector<PageSpec>& pages, bool heading) {
    // cairo needs a first page size to create the surface, so an empty list is refused.
    if (pages.empty()) throw std::runtime_error("cairo cannot write a document without pages");
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
    cairo_t* cr = cairo_create(surface);
    for (const PageSpec& page : pages) {
        // Each page's size is set before anything is drawn on it.
        cairo_pdf_surface_set_size(surface, page.width, page.height);
        draw_lines(cr, page.lines, heading);
        cairo_show_page(cr);
    }
    // The context's status is read before it is destroyed, the surface's only after finishing,
    // when the file is written; the first error found is the one reported.
    cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    check(st, "cannot write " + path);
}

void write_report_pdf(const std::string& path) {
    write_text_pdf(path, {PageSpec{LETTER_WIDTH, LETTER_HEIGHT, canonical_report_lines()}}, true);
}

void write_scanned_report_pdf(const std::string& path) { write_scanned_pdf(path, canonical_report_lines()); }

void write_scanned_pdf(const std::string& path, const std::vector<std::string>& lines) {
    // E.g. at 300 dpi the scale is 300/72, so a page of 612 by 792 points becomes a 2550 by 3300
    // pixel image.
    const double scale = SCAN_DPI / 72.0;
    const int width = static_cast<int>(LETTER_WIDTH * scale);
    const int height = static_cast<int>(LETTER_HEIGHT * scale);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* ic = cairo_create(image);
    cairo_set_source_rgb(ic, 1, 1, 1);
    cairo_paint(ic);
    // Scaling by the same factor lets draw_lines keep working in points.
    cairo_scale(ic, scale, scale);
    draw_lines(ic, lines, true);
    check(cairo_status(ic), "cannot draw the scan");
    cairo_destroy(ic);

    cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), LETTER_WIDTH, LETTER_HEIGHT);
    cairo_t* cr = cairo_create(pdf);
    // Shrinking by 1/scale makes the pixel image cover exactly the page; the PDF holds only that
    // image, no text.
    cairo_scale(cr, 1 / scale, 1 / scale);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_show_page(cr);
    cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(pdf);
    cairo_surface_destroy(pdf);
    cairo_surface_destroy(image);
    check(st, "cannot write " + path);
}

void write_blank_pdf(const std::string& path, int pages) {
    // A count of zero throws, through write_text_pdf's refusal of an empty list.
    write_text_pdf(path, std::vector<PageSpec>(static_cast<std::size_t>(pages), PageSpec{}));
}

void write_three_pages_blank_middle_pdf(const std::string& path) {
    write_text_pdf(path, {PageSpec{LETTER_WIDTH, LETTER_HEIGHT, {"FIRST PAGE TEXT"}}, PageSpec{},
                          PageSpec{LETTER_WIDTH, LETTER_HEIGHT, {"THIRD PAGE TEXT"}}});
}

void write_sized_pdf(const std::string& path, double width, double height) {
    write_text_pdf(path, {PageSpec{width, height, {}}});
}

void write_rotated_pdf(const std::string& path) {
    // Written by hand because it carries /Rotate 90; the content fills a blue rectangle of 144 by
    // 72 points with its lower-left corner at 72,72 in unrotated page space.
    write_plain_pdf(path, {PlainPage{LETTER_WIDTH, LETTER_HEIGHT, 90, "0 0 1 rg 72 72 144 72 re f"}});
}

void write_rectangle_pdf(const std::string& path, Rect rect, Rgb colour) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), LETTER_WIDTH, LETTER_HEIGHT);
    cairo_t* cr = cairo_create(surface);
    // Channels come as 0 to 255 and are scaled to cairo's 0 to 1; the rectangle is in cairo's page
    // space, origin at the top left.
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr);
    cairo_show_page(cr);
    cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    check(st, "cannot write " + path);
}

// A page tree with no kids and /Count 0.
void write_zero_page_pdf(const std::string& path) { write_plain_pdf(path, {}); }

GreyImage text_image(const std::string& text) {
    const double scale = SCAN_DPI / 72.0;
    // Allows 7 points per character between two margins and a height of 1.5 margins, both at 300
    // dpi; e.g. "ABC" gives (144 + 21) * 300/72 = 687 pixels wide by 450 high.
    const int width = static_cast<int>((MARGIN + 7 * text.size() + MARGIN) * scale);
    const int height = static_cast<int>(3 * MARGIN * scale / 2);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    draw_lines(cr, {text}, false);
    check(cairo_status(cr), "cannot draw the text image");
    cairo_destroy(cr);
    // Flushed before the pixels are read so all drawing is in memory; rows are read by stride,
    // which may exceed 4 * width.
    cairo_surface_flush(image);
    GreyImage out;
    out.width = width;
    out.height = height;
    out.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        // RGB24 keeps 0x00RRGGBB in a native 32-bit word, so bits 8 to 15 are green, which serves
        // as the grey level for black text on white.
        for (int x = 0; x < width; ++x) out.pixels.push_back(static_cast<unsigned char>(row[x] >> 8));  // green
    }
    cairo_surface_destroy(image);
    return out;
}

void write_damaged_pdf(const std::string& path) {
    const std::string whole = path + ".whole";
    // The whole report goes through a side file next to path, removed once it has been read.
    write_report_pdf(whole);
    std::string bytes = read_file(whole);
    std::remove(whole.c_str());
    // Keeping only the first third drops the end of the file, the cross-reference table and
    // trailer included.
    write_file(path, bytes.substr(0, bytes.size() / 3));
}

// No %PDF header at all.
void write_non_pdf(const std::string& path) { write_file(path, "This is a plain text file, not a PDF document.\n"); }

}  // namespace velnor::fixtures
