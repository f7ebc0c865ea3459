/*
 * Wraps poppler-glib and cairo behind the page engine's value types: a Session counts one use of
 * the engine, its load_document gives a Document, whose load_page gives a Page, from which text
 * pages, object lists and renders come. Engine handles sit in type-erased shared_ptrs whose
 * deleters take the engine lock, so whichever thread drops the last reference releases them under
 * it. A TextPage shares its Page's poppler object and can query it after the Page is gone. Poppler
 * calls run under one recursive mutex, while decoding, bitmap fills, PNG encoding and grey
 * conversion work on plain data outside it.
 */
#include "page_engine.hpp"

#include <cairo.h>
#include <poppler.h>
#include <poppler-global.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace velnor::page_engine {
namespace {

// The one lock around every engine call. Recursive, so that releasing an object inside a locked call is safe.
// Work on our own pixels (bitmaps, their fill, conversion and PNG encoding) runs outside it.
std::recursive_mutex& engine_mutex() {
    // A function-local static is constructed on first use, so every thread that reaches it finds
    // the same constructed mutex.
    static std::recursive_mutex m;
    return m;
}
using Lock = std::lock_guard<std::recursive_mutex>;

// Incremented by open_session, decremented by a live Session's destructor and read by
// uses_in_progress.
int g_uses = 0;  // guarded by engine_mutex()
// Atomic because open_session reads it before taking the lock; only the testing hook sets it.
std::atomic<bool> g_unavailable{false};

// Ignores every message poppler reports; installed by quiet_poppler.
void drop_message(const std::string&, void*) {}

// Engine objects are released under the lock, whichever thread drops the last reference.
std::shared_ptr<void> hold_gobject(gpointer obj) {
    // Takes over the reference the poppler call returned, so callers do not unref the object
    // themselves.
    return std::shared_ptr<void>(obj, [](void* p) {
        Lock lock(engine_mutex());
        g_object_unref(p);
    });
}

// A bitmap's surface belongs to us alone: the engine draws into it only inside a locked render.
std::shared_ptr<void> hold_surface(cairo_surface_t* s) {
    return std::shared_ptr<void>(s, [](void* p) { cairo_surface_destroy(static_cast<cairo_surface_t*>(p)); });
}

// Both casts rely on the shared_ptr having been made by hold_gobject or hold_surface from the
// matching type.
PopplerPage* page_of(const std::shared_ptr<void>& p) { return static_cast<PopplerPage*>(p.get()); }
cairo_surface_t* surface_of(const std::shared_ptr<void>& p) { return static_cast<cairo_surface_t*>(p.get()); }

// Splits poppler's UTF-8 text into code points; null input gives an empty vector, and "a\xC3\xA9"
// gives 0x61, 0xE9.
std::vector<std::uint32_t> decode_utf8(const char* s) {
    std::vector<std::uint32_t> out;
    if (s == nullptr) return out;
    for (const char* p = s; *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char_validated(p, -1);
        // g_utf8_get_char_validated returns (gunichar)-1 for an invalid sequence and -2 for a
        // truncated one; either becomes U+FFFD.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Re-encodes chars[begin, end) to UTF-8; six bytes hold the longest sequence g_unichar_to_utf8
// writes, and it returns the count used.
std::string encode_utf8(const std::vector<std::uint32_t>& chars, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        char buf[6];
        int n = g_unichar_to_utf8(chars[i], buf);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Takes ownership of the GError: frees it and returns its message, or the fallback when there is
// none.
std::string take_error(GError* e, const char* fallback) {
    std::string text = (e != nullptr && e->message != nullptr) ? e->message : fallback;
    if (e != nullptr) g_error_free(e);
    return text;
}

}  // namespace

// Poppler reports syntax problems of damaged files through one process-wide callback; ours drops them.
void quiet_poppler() {
    // call_once installs the callback once per process, even when sessions open on several threads
    // at the same time.
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(drop_message, nullptr); });
}

int uses_in_progress() {
    Lock lock(engine_mutex());
    return g_uses;
}

#ifdef VELNOR_TESTING
namespace testing {
void set_engine_unavailable(bool unavailable) { g_unavailable = unavailable; }
}  // namespace testing
#endif

Outcome<Session> open_session() {
    // Checked before the lock, so a simulated unavailable engine fails without touching the use
    // count.
    if (g_unavailable) return std::unexpected(std::string(LOAD_FAILURE_TEXT));
    Lock lock(engine_mutex());
    // The first of overlapping uses sets the engine up; it stays set up while any use is in progress.
    if (g_uses++ == 0) quiet_poppler();
    // A new Session has live_ true, so its destructor will give this use back.
    return Session();
}

Session::~Session() {
    // A moved-from Session has live_ false, so only the handle that holds the use decrements the
    // count.
    if (!live_) return;
    Lock lock(engine_mutex());
    --g_uses;
}

Outcome<Document> Session::load_document(const std::string& path) const {
    Lock lock(engine_mutex());
    // The GFile is only needed for the open call and is unreffed right after it; no password and
    // no cancellable are passed.
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    PopplerDocument* doc = poppler_document_new_from_gfile(file, nullptr, nullptr, &error);
    g_object_unref(file);
    if (doc == nullptr) return std::unexpected(take_error(error, "File not in PDF format or corrupted"));
    // A document returned together with an error still counts as opened; the error is only freed.
    if (error != nullptr) g_error_free(error);
    // The count is cached in the Document, so load_page can check indexes without the lock.
    int pages = poppler_document_get_n_pages(doc);
    return Document(hold_gobject(doc), pages);
}

Outcome<Page> Document::load_page(int index) const {
    // With 3 pages, indexes -1 and 3 fail here, before the lock; 0 to 2 go on to poppler.
    if (index < 0 || index >= page_count_) return std::unexpected("Page index out of range");
    Lock lock(engine_mutex());
    PopplerPage* page = poppler_document_get_page(static_cast<PopplerDocument*>(doc_.get()), index);
    if (page == nullptr) return std::unexpected("Page could not be loaded");
    double w = 0, h = 0;
    // Poppler reports the size in points as doubles; they are narrowed to float for the Page.
    poppler_page_get_size(page, &w, &h);
    return Page(hold_gobject(page), static_cast<float>(w), static_cast<float>(h));
}

Outcome<TextPage> Page::load_text_page() const {
    char* text = nullptr;
    {
        Lock lock(engine_mutex());
        text = poppler_page_get_text(page_of(page_));
    }
    if (text == nullptr) return std::unexpected("Text page could not be loaded");
    std::vector<std::uint32_t> chars = decode_utf8(text);
    g_free(text);
    // The TextPage shares ownership of the PopplerPage so that get_bounded_text can query it
    // later.
    return TextPage(page_, std::move(chars));
}

std::uint32_t TextPage::get_unicode(int index) const {
    // Out-of-range indexes, negative ones included, give 0 rather than a failure.
    if (index < 0 || static_cast<std::size_t>(index) >= chars_.size()) return 0;
    return chars_[static_cast<std::size_t>(index)];
}

std::string TextPage::get_bounded_text(double left, double top, double right, double bottom) const {
    // The four values go straight into a PopplerRectangle as x1, y1, x2, y2; a null result becomes
    // an empty string.
    Lock lock(engine_mutex());
    PopplerRectangle area{left, top, right, bottom};
    char* text = poppler_page_get_text_for_area(page_of(page_), &area);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

std::vector<PageObject> Page::objects() const {
    PopplerPage* page = page_of(page_);
    char* text = nullptr;
    std::vector<std::pair<int, int>> runs;  // character ranges of the attribute runs (font, size, colour)
    std::size_t images = 0;
    {
        Lock lock(engine_mutex());
        // Text, attribute runs and image count are gathered in one locked block; everything after
        // it works on copied data.
        text = poppler_page_get_text(page);
        GList* attrs = poppler_page_get_text_attributes(page);
        for (GList* l = attrs; l != nullptr; l = l->next) {
            auto* a = static_cast<PopplerTextAttributes*>(l->data);
            // Only each run's character range is kept; its font, size and colour fields are not
            // copied.
            runs.emplace_back(a->start_index, a->end_index);
        }
        poppler_page_free_text_attributes(attrs);
        GList* mapping = poppler_page_get_image_mapping(page);
        // Only the number of placed images is needed, so the mapping list is freed once counted.
        images = g_list_length(mapping);
        poppler_page_free_image_mapping(mapping);
    }
    std::vector<PageObject> objects;
    std::vector<std::uint32_t> chars = decode_utf8(text);
    g_free(text);

    // Which attribute run each character belongs to.
    std::vector<int> run(chars.size(), -1);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // Run ranges are inclusive and clipped to the decoded text; a later run overwrites an
        // earlier one where they overlap, and characters covered by no run stay -1.
        for (int i = std::max(runs[k].first, 0); i <= runs[k].second && static_cast<std::size_t>(i) < run.size(); ++i) {
            run[static_cast<std::size_t>(i)] = static_cast<int>(k);
        }
    }

    std::size_t start = 0;
    // Emits chars[start, end) as one text object and skips empty spans, such as those between
    // consecutive line breaks.
    auto flush = [&](std::size_t end) {
        if (end > start) objects.push_back({ObjectType::Text, encode_utf8(chars, start, end)});
    };
    // Example: "ab\ncd" with runs 0..1 and 3..4 gives objects "ab" and "cd"; the line break itself
    // belongs to neither.
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] == '\n') {
            flush(i);
            start = i + 1;
        } else if (i > start && run[i] != run[i - 1] && run[i] != -1 && run[i - 1] != -1) {
            // A change of run splits only when both neighbours belong to a run, so characters
            // outside every run join the text beside them.
            flush(i);
            start = i;
        }
    }
    // Emits the last span, which has no line break after it to trigger the emit.
    flush(chars.size());

    // Image objects carry no text and always follow every text object.
    for (std::size_t i = 0; i < images; ++i) objects.push_back({ObjectType::Image, {}});
    return objects;
}

Outcome<Bitmap> Bitmap::create(int width, int height, std::uint64_t max_pixels) {
    // The size is checked before multiplying, and the product is taken in 64 bits, so 100000 x
    // 100000 = 10^10 is compared with the budget without overflowing int.
    if (width <= 0 || height <= 0) {
        return std::unexpected("Invalid bitmap size " + std::to_string(width) + " x " + std::to_string(height));
    }
    std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > max_pixels) {
        return std::unexpected("Bitmap of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels");
    }
    // ARGB32 keeps each pixel as a native-endian, premultiplied 32-bit word.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_status_t st = cairo_surface_status(s);
    // On failure cairo returns an error surface instead of null; it is destroyed, and its status
    // text becomes the failure.
    if (st != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return std::unexpected(cairo_status_to_string(st));
    }
    return Bitmap(hold_surface(s));
}

int Bitmap::width() const { return cairo_image_surface_get_width(surface_of(surface_)); }
int Bitmap::height() const { return cairo_image_surface_get_height(surface_of(surface_)); }
int Bitmap::stride() const { return cairo_image_surface_get_stride(surface_of(surface_)); }

// The flush completes pending drawing so the bytes read are current; a null data pointer gives an
// empty span.
std::span<const unsigned char> Bitmap::buffer() const {
    cairo_surface_t* s = surface_of(surface_);
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    // The span covers stride times height bytes, row padding included.
    std::size_t size = static_cast<std::size_t>(stride()) * static_cast<std::size_t>(height());
    return {data, data != nullptr ? size : 0};
}

void Bitmap::fill_rect(int left, int top, int width, int height, std::uint32_t argb) {
    cairo_t* cr = cairo_create(surface_of(surface_));
    // SOURCE replaces the pixels, alpha included, instead of blending over them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Example: 0x80FF0000 gives red 1.0, green 0, blue 0 and alpha 128/255.
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          ((argb >> 24) & 0xFF) / 255.0);
    cairo_rectangle(cr, left, top, width, height);
    cairo_fill(cr);
    cairo_destroy(cr);
}

Outcome<void> Page::render(Bitmap& bitmap, int flags) const {
    cairo_surface_t* s = surface_of(bitmap.surface_);
    // Checked before the lock, because the scale below divides by the page size.
    if (width_ <= 0 || height_ <= 0) return std::unexpected("Page has no area");
    // The drawing context holds the engine's fonts and images until it is destroyed: all of it locked.
    Lock lock(engine_mutex());
    cairo_t* cr = cairo_create(s);
    // Scales points to pixels on each axis separately: a 612 x 792 point page on a 1224 x 1584
    // bitmap draws at 2.0 both ways and fills the bitmap.
    cairo_scale(cr, bitmap.width() / static_cast<double>(width_), bitmap.height() / static_cast<double>(height_));
    // With FPDF_ANNOT, the on-screen render draws annotations; without it, the print render with
    // POPPLER_PRINT_DOCUMENT is used.
    if (flags & FPDF_ANNOT) {
        poppler_page_render(page_of(page_), cr);
    } else {
        poppler_page_render_for_printing_with_options(page_of(page_), cr, POPPLER_PRINT_DOCUMENT);
    }
    // The status is read before the context is destroyed, which would otherwise take the status
    // with it.
    cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    // The flush completes the drawing before any later direct read of the buffer.
    cairo_surface_flush(s);
    if (st != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(st));
    return {};
}

Outcome<std::vector<unsigned char>> bitmap_to_png(const Bitmap& bitmap) {
    // Needs four bytes per pixel; a surface without data reports a 0-byte buffer and fails here
    // before encoding.
    std::uint64_t need = static_cast<std::uint64_t>(bitmap.width()) * 4u * static_cast<std::uint64_t>(bitmap.height());
    if (bitmap.buffer().size() < need) return std::unexpected("Failed to create image buffer");
    // Cairo's writer reads the BGRA pixels and writes them as RGBA.
    std::vector<unsigned char> png;
    // A captureless lambda converts to cairo's C write callback; each chunk cairo produces is
    // appended to the vector passed as closure.
    auto write = [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<unsigned char>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_status_t st = cairo_surface_write_to_png_stream(surface_of(bitmap.surface_), write, &png);
    if (st != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string("Failed to encode PNG: ") + cairo_status_to_string(st));
    return png;
}

int scaled_size(float points, float scale) {
    // Example: 612 points at scale 1.5 gives 918.0, truncated to 918; 1e10 saturates to the int
    // maximum.
    float v = points * scale;
    if (std::isnan(v)) return 0;
    // Compared as a float before converting, because converting an out-of-range float to int is
    // undefined behaviour.
    if (v >= 2147483647.0f) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

Outcome<std::vector<unsigned char>> bgra_to_grey(std::span<const unsigned char> bgra, int width, int height,
                                                 int stride) {
    // Rejects rows narrower than width x 4 bytes and buffers shorter than stride x height, so the
    // loop never reads past the span.
    if (width <= 0 || height <= 0 || static_cast<std::int64_t>(stride) < static_cast<std::int64_t>(width) * 4 ||
        bgra.size() < static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height)) {
        return std::unexpected("image buffer too short");
    }
    std::vector<unsigned char> grey(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    unsigned char* out = grey.data();
    for (int y = 0; y < height; ++y) {
        // Each row starts at its own stride offset, so row padding is skipped.
        const unsigned char* px = bgra.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        // Bytes come as B, G, R, weighted 51, 128 and 77, plus 128 to round: a grey pixel of 200
        // gives (256 x 200 + 128) >> 8 = 200.
        for (int x = 0; x < width; ++x, px += 4) {
            // Weights in 256ths: 77 + 128 + 51 = 256.
            *out++ = static_cast<unsigned char>((77u * px[2] + 128u * px[1] + 51u * px[0] + 128u) >> 8);
        }
    }
    return grey;
}

}  // namespace velnor::page_engine
