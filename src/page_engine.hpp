#pragma once
// The page engine: opens PDF documents, measures their pages, reads their text layer, text objects and
// characters, and renders pages into BGRA bitmaps. It offers the operations of the PDFium C interface the
// extraction cascade and the page-view commands rely on, backed by poppler-glib and cairo.
//
// Every engine call runs under one process-wide lock. A `Session` handle stands for one use of the engine
// (one extraction, one page-view command); documents opened through it are closed before it is released.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/outcome.hpp"

namespace velnor::page_engine {

inline constexpr std::string_view LOAD_FAILURE_TEXT =
    "Failed to load PDFium library. Please ensure PDFium is installed.";

// Render flag: draw annotations (form-field widgets included) over the page content.
inline constexpr int FPDF_ANNOT = 0x01;

// Pixel budgets: no bitmap is ever larger, whatever page size or scale is asked for.
inline constexpr std::uint64_t OCR_MAX_PIXELS = 200'000'000;
inline constexpr std::uint64_t VIEW_MAX_PIXELS = 50'000'000;

class Document;
class Page;

// The characters of one page's text layer.
class TextPage {
public:
    // Number of characters (code points) of the page's text, generated line breaks included.
    int count_chars() const { return static_cast<int>(chars_.size()); }
    // The character at `index` as a code point; 0 when out of range.
    std::uint32_t get_unicode(int index) const;
    // The text inside the rectangle (points, origin top-left), in reading order.
    std::string get_bounded_text(double left, double top, double right, double bottom) const;

private:
    friend class Page;
    TextPage(std::shared_ptr<void> page, std::vector<std::uint32_t> chars) : page_(std::move(page)), chars_(std::move(chars)) {}
    std::shared_ptr<void> page_;  // PopplerPage
    std::vector<std::uint32_t> chars_;
};

enum class ObjectType { Unknown, Text, Path, Image, Shading, Form };

struct PageObject {
    ObjectType type = ObjectType::Unknown;
    std::string text;  // the text a text object shows; empty for other objects
};

// A BGRA bitmap: 4 bytes per pixel in blue, green, red, alpha order, rows `stride` bytes apart.
class Bitmap {
public:
    // Fails for a width or height of zero or less, or above `max_pixels` pixels in all.
    static Outcome<Bitmap> create(int width, int height, std::uint64_t max_pixels);

    int width() const;
    int height() const;
    int stride() const;
    std::span<const unsigned char> buffer() const;
    // Fills the rectangle with one colour given as 0xAARRGGBB.
    void fill_rect(int left, int top, int width, int height, std::uint32_t argb);

private:
    friend class Page;
    friend Outcome<std::vector<unsigned char>> bitmap_to_png(const Bitmap& bitmap);
    explicit Bitmap(std::shared_ptr<void> surface) : surface_(std::move(surface)) {}
    std::shared_ptr<void> surface_;  // cairo_surface_t (image, ARGB32: BGRA bytes on little-endian machines)
};

class Page {
public:
    // Size in points, with the page's own rotation applied.
    float width() const { return width_; }
    float height() const { return height_; }

    Outcome<TextPage> load_text_page() const;
    // The page's top-level objects. Poppler does not expose content-stream objects, so they are approximated:
    // each run of text on one line in one font, size and colour stands for one text object (the unit a
    // text-showing operator draws), followed by one image object per placed image.
    std::vector<PageObject> objects() const;
    // Draws the page over the whole bitmap, no rotation beyond the page's own; `flags` as FPDF_ANNOT.
    // Poppler draws interactive form fields as widget annotations, so with FPDF_ANNOT they are drawn too.
    Outcome<void> render(Bitmap& bitmap, int flags) const;

private:
    friend class Document;
    Page(std::shared_ptr<void> page, float w, float h) : page_(std::move(page)), width_(w), height_(h) {}
    std::shared_ptr<void> page_;  // PopplerPage
    float width_;
    float height_;
};

class Document {
public:
    int page_count() const { return page_count_; }
    // Fails when the index is negative, not below the page count, or the page cannot be read.
    Outcome<Page> load_page(int index) const;

private:
    friend class Session;
    Document(std::shared_ptr<void> doc, int pages) : doc_(std::move(doc)), page_count_(pages) {}
    std::shared_ptr<void> doc_;  // PopplerDocument
    int page_count_;
};

// One use of the engine.
class Session {
public:
    Session(Session&& other) noexcept : live_(other.live_) { other.live_ = false; }
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    ~Session();

    // Opens the file without password. Failure: a description such as "File not in PDF format or corrupted".
    Outcome<Document> load_document(const std::string& path) const;

private:
    friend Outcome<Session> open_session();
    Session() = default;
    bool live_ = true;
};

// Loads the engine for one use; failure: LOAD_FAILURE_TEXT.
Outcome<Session> open_session();

// The PNG file (8-bit RGBA) of a rendered bitmap; failure "Failed to create image buffer" or
// "Failed to encode PNG: {}".
Outcome<std::vector<unsigned char>> bitmap_to_png(const Bitmap& bitmap);

// Pixel count of a page of `points` at `scale` pixels per point: single-precision product truncated toward
// zero, saturated to the 32-bit signed range, not-a-number giving 0.
int scaled_size(float points, float scale);

// 8-bit grey pixels of a BGRA buffer, one byte per pixel: luminance 0.3 red + 0.5 green + 0.2 blue (so a
// grey pixel keeps its value), alpha dropped; or a failure when the buffer is shorter than width x height
// pixels of `stride`-byte rows.
Outcome<std::vector<unsigned char>> bgra_to_grey(std::span<const unsigned char> bgra, int width, int height,
                                                 int stride);

// Number of uses in progress (for tests of the handle's life).
int uses_in_progress();

// Drops poppler's own messages about damaged files (process-wide; also covers poppler-cpp).
void quiet_poppler();

#ifdef VELNOR_TESTING
namespace testing {
// While set, `open_session` fails as when the engine cannot be loaded.
void set_engine_unavailable(bool unavailable);
}  // namespace testing
#endif

}  // namespace velnor::page_engine
