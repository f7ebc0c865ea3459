// Faces, wrapping, tables and pagination share one cairo drawing state; kept together in one file.
#include "util/pdf_layout.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <array>
#include <unordered_map>

namespace velnor::util::pdf_layout {

namespace {

// FreeType's own error texts (the library here is built without FT_Error_String).
#undef FTERRORS_H_
// Undefining the guard lets FT_ERRORS_H be included again; these macros turn each of its entries
// into a {code, text} pair and close the array with a {0, nullptr} sentinel.
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
const struct FtErrorText {
    int code;
    const char* text;
} FT_ERROR_TEXTS[] =
#include FT_ERRORS_H

std::string ft_message(FT_Error err) {
    // The sentinel is skipped by its null text; a code missing from the table falls back to its
    // number.
    for (const auto& e : FT_ERROR_TEXTS) {
        if (e.text != nullptr && e.code == err) return e.text;
    }
    return "FreeType error " + std::to_string(err);
}

// What the cairo font face owns: the bytes, the FreeType library and face. Freed when cairo lets go of the face.
struct FtOwner {
    // The FreeType face reads its font data from this buffer, so the buffer has to live as long as
    // the face.
    std::vector<unsigned char> bytes;
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    // The face is released before its library, since tearing down the library also releases the
    // faces still open in it.
    ~FtOwner() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

// Only its address is used, as the key of the owner slot in the cairo face's user data.
const cairo_user_data_key_t OWNER_KEY{};

void destroy_owner(void* p) { delete static_cast<FtOwner*>(p); }

}  // namespace

// Shared by all copies of a Font. It caches each code point's glyph id and unscaled advance,
// filled on first use by glyph().
struct Font::Impl {
    FT_Face face = nullptr;  // owned through `cairo_face`
    cairo_font_face_t* cairo_face = nullptr;
    // Overwritten by the face's own units per em in from_memory.
    double units_per_em = 2048;
    std::array<std::pair<unsigned, int>, 256> latin{};  // glyph id and advance (font units) of U+0000..U+00FF
    std::array<bool, 256> latin_known{};
    std::unordered_map<char32_t, std::pair<unsigned, int>> others;

    ~Impl() {
        if (cairo_face != nullptr) cairo_font_face_destroy(cairo_face);
    }

    // Code points below 256 use the flat arrays, with latin_known marking filled slots; others use
    // the map. On a miss FreeType gives the glyph index (0 when the font lacks the character) and
    // its advance in font units, taken as 0 if that lookup fails, and the pair is stored.
    std::pair<unsigned, int> glyph(char32_t c) {
        if (c < 256 && latin_known[c]) return latin[c];
        if (c >= 256) {
            auto it = others.find(c);
            if (it != others.end()) return it->second;
        }
        unsigned gid = FT_Get_Char_Index(face, c);
        FT_Fixed adv = 0;
        if (FT_Get_Advance(face, gid, FT_LOAD_NO_SCALE, &adv) != 0) adv = 0;
        std::pair<unsigned, int> g{gid, static_cast<int>(adv)};
        if (c < 256) {
            latin[c] = g;
            latin_known[c] = true;
        } else {
            others.emplace(c, g);
        }
        return g;
    }
};

// Builds a FreeType library and face over the moved-in bytes and wraps the face for cairo. The
// cairo face then takes the owner as user data, so bytes, face and library are freed together when
// cairo drops the face.
Outcome<Font> Font::from_memory(std::vector<unsigned char> bytes) {
    auto owner = std::make_unique<FtOwner>();
    owner->bytes = std::move(bytes);
    if (FT_Error err = FT_Init_FreeType(&owner->library)) return std::unexpected(ft_message(err));
    if (FT_Error err = FT_New_Memory_Face(owner->library, owner->bytes.data(),
                                          static_cast<FT_Long>(owner->bytes.size()), 0, &owner->face)) {
        return std::unexpected(ft_message(err));
    }
    // A zero units per em would make every later scaling divide by zero.
    if (!FT_IS_SFNT(owner->face) || !FT_IS_SCALABLE(owner->face) || owner->face->units_per_EM == 0) {
        return std::unexpected("not a TrueType font");
    }

    auto impl = std::make_shared<Impl>();
    impl->face = owner->face;
    impl->units_per_em = owner->face->units_per_EM;
    // Unhinted outlines match the unscaled advances that layout and draw_line use.
    impl->cairo_face = cairo_ft_font_face_create_for_ft_face(owner->face, FT_LOAD_NO_HINTING);
    if (cairo_status_t st = cairo_font_face_status(impl->cairo_face)) {
        return std::unexpected(cairo_status_to_string(st));
    }
    // On failure the unique_ptr still owns the FtOwner and frees it on return, after impl has
    // destroyed the cairo face; the face pointer is cleared so impl never holds a freed face.
    if (cairo_status_t st = cairo_font_face_set_user_data(impl->cairo_face, &OWNER_KEY, owner.get(), destroy_owner)) {
        impl->face = nullptr;
        return std::unexpected(cairo_status_to_string(st));
    }
    // From here on the cairo face's destroy callback frees the owner, so the unique_ptr must no
    // longer do so.
    owner.release();  // now held by the cairo face

    Font f;
    f.impl_ = std::move(impl);
    return f;
}

// An empty name when the face reports none.
std::string Font::postscript_name() const {
    const char* n = FT_Get_Postscript_Name(impl_->face);
    return n != nullptr ? n : "";
}

// Scales the design-unit advance to the text size: an advance of 1024 in a 2048-unit font at size
// 12 gives 6.0.
double Font::advance(char32_t c, double size) const { return impl_->glyph(c).second * size / impl_->units_per_em; }

// Integer font units are summed first and scaled once, so the width matches the sum of advance()
// up to rounding.
double Font::text_width(std::u32string_view text, double size) const {
    long units = 0;
    for (char32_t c : text) units += impl_->glyph(c).second;
    return static_cast<double>(units) * size / impl_->units_per_em;
}

double Font::ascent(double size) const { return impl_->face->ascender * size / impl_->units_per_em; }

double Font::line_height(double size) const { return impl_->face->height * size / impl_->units_per_em; }

// ---------------------------------------------------------------------------------------------------------------
// Text

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes UTF-8, each invalid sequence giving one U+FFFD.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // Each input byte yields at most one code point.
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, take the
        // replacement branch below.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            out.push_back(REPLACEMENT);
            ++i;
            continue;
        }
        int k = 1;
        // Collects continuation bytes, stopping at the end of the text or at the first byte not of
        // the form 10xxxxxx.
        for (; k < len && i + k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Rejects truncated sequences, overlong forms (below min), values past U+10FFFF and
        // surrogates.
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(REPLACEMENT);
            // A truncated sequence skips only the k bytes examined, so the byte that broke it is
            // decoded next: E2 41 gives U+FFFD then 'A'. A complete but invalid one, such as the
            // surrogate ED A0 80, skips all len bytes for a single U+FFFD.
            i += std::max(1, k == len ? len : k);
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The hard lines of a text, with tabs as blanks and other control characters removed.
std::vector<std::u32string> hard_lines(std::string_view text) {
    std::u32string all = decode_utf8(text);
    // Starts with one empty line, so an empty text gives one empty line and a text ending in a
    // newline gives an empty last line.
    std::vector<std::u32string> lines(1);
    for (std::size_t i = 0; i < all.size(); ++i) {
        char32_t c = all[i];
        if (c == U'\n' || c == U'\r') {
            // CR LF counts as one break; a lone CR or LF each end a line.
            if (c == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') ++i;
            lines.emplace_back();
        } else if (c == U'\t') {
            lines.back().push_back(U' ');
        } else if (!is_control(c)) {
            lines.back().push_back(c);
        }
    }
    return lines;
}

// Greedy wrapping of one hard line.
void wrap_line(const Font& font, double size, const std::u32string& line, double width,
               std::vector<std::u32string>& out) {
    std::u32string current;
    double current_w = 0;
    std::u32string blanks;  // blanks waiting between the current text and the next word
    double blanks_w = 0;
    bool started = false;  // something (text or leading blanks) was placed on this hard line

    // After the move, clear() makes current a usable empty string again.
    auto flush = [&] {
        out.push_back(std::move(current));
        current.clear();
        current_w = 0;
    };
    // Places a word on fresh lines, cutting it between characters where it is wider than a line.
    auto place_cut = [&](std::u32string_view word) {
        std::size_t i = 0;
        while (i < word.size()) {
            double w = 0;
            std::size_t j = i;
            while (j < word.size()) {
                double a = font.advance(word[j], size);
                // The j > i test takes at least one character per line, so a character wider than
                // the line still moves forward.
                if (j > i && w + a > width) break;
                w += a;
                ++j;
            }
            // All pieces but the last are emitted; the last stays in current so following words
            // may join it. Width 10 with advances of 4 cuts "abcde" into "ab", "cd" and a pending
            // "e".
            if (j < word.size()) {
                current.assign(word.substr(i, j - i));
                current_w = w;
                flush();
            } else {
                current.assign(word.substr(i));
                current_w = w;
            }
            i = j;
        }
    };
    auto place_word = [&](std::u32string_view word) {
        double w = font.text_width(word, size);
        // Blanks before the first word are kept as part of it, so indentation survives and may
        // itself be cut.
        if (!started) {
            // The start of the hard line: leading blanks count as text.
            std::u32string first = blanks;
            first.append(word);
            started = true;
            blanks.clear();
            blanks_w = 0;
            place_cut(first);
            return;
        }
        // Joins when the pending blanks and the word fit: current 60, blanks 5 and word 30 fit a
        // width of 100. Otherwise the blanks are dropped at the break and the word opens a new
        // line, cut if wider than a whole line.
        if (current_w + blanks_w + w <= width) {
            current += blanks;
            current.append(word);
            current_w += blanks_w + w;
        } else {
            if (!current.empty()) flush();
            if (w <= width) {
                current.assign(word);
                current_w = w;
            } else {
                place_cut(word);
            }
        }
        blanks.clear();
        blanks_w = 0;
    };

    std::size_t i = 0;
    while (i < line.size()) {
        // Blanks wait until a word follows, so blanks at the end of a line are dropped.
        if (line[i] == U' ') {
            blanks.push_back(U' ');
            blanks_w += font.advance(U' ', size);
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != U' ') ++j;
        place_word(std::u32string_view(line).substr(i, j - i));
        i = j;
    }
    if (!started && !blanks.empty()) place_cut(blanks);  // a line of blanks only
    // Pushed even when empty, so each hard line yields at least one wrapped line.
    out.push_back(std::move(current));
}

}  // namespace

std::vector<std::u32string> wrap_text(const Font& font, double size, std::string_view text, double width) {
    std::vector<std::u32string> out;
    for (const auto& line : hard_lines(text)) wrap_line(font, size, line, width, out);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Tables

Status Table::push_row(std::vector<Paragraph> cells) {
    // The cell count must equal the number of column weights.
    if (cells.size() != weights_.size()) {
        return std::unexpected("InvalidData(\"table row has " + std::to_string(cells.size()) +
                               " cells, the table has " + std::to_string(weights_.size()) + " columns\")");
    }
    rows_.push_back(std::move(cells));
    return {};
}

// Splits total in proportion to the weights: weights 1, 2, 1 over 400 give 100, 200, 100. All-zero
// weights give zero widths.
std::vector<double> Table::column_widths(double total) const {
    unsigned sum = 0;
    for (unsigned w : weights_) sum += w;
    std::vector<double> widths;
    for (unsigned w : weights_) widths.push_back(sum == 0 ? 0.0 : total * w / sum);
    return widths;
}

// ---------------------------------------------------------------------------------------------------------------
// Layout

namespace {

// The blank kept free at the right of every table cell, so neighbouring columns never touch.
constexpr double CELL_GAP = 4.0;

// One paragraph or cell already wrapped, with per-line widths for alignment; next records how far
// placing has got across page breaks.
struct Block {
    std::vector<std::u32string> lines;
    std::vector<double> widths;
    Style style;
    double line_height = 0;
    double ascent = 0;
    double x = 0;
    double width = 0;
    Align align = Align::Left;
    std::size_t next = 0;  // first line not yet placed
};

// A vertical cursor y_ running down from top_ to bottom_ of the current page. The blocks of one
// row are placed side by side from the same y_ and break onto new pages together.
class Flow {
public:
    Flow(double page_height, double margin) : top_(margin), bottom_(page_height - margin) {
        pages_.emplace_back();
        y_ = top_;
    }

    // Clamped at bottom_, so a gap never opens a page itself; the next row's placing does.
    void gap(double h) { y_ = std::min(y_ + h, bottom_); }

    void place_row(std::vector<Block>& blocks) {
        double total = 0;
        for (const auto& b : blocks) total = std::max(total, b.line_height * static_cast<double>(b.lines.size()));
        // Keeps a row whole by starting a new page when its tallest block does not fit in what is
        // left, unless the page is still empty or the row is taller than a whole page; such rows
        // are split below.
        if (y_ + total > bottom_ && y_ > top_ && total <= bottom_ - top_) new_page();

        // Each pass places, per block, as many remaining lines as fit from y_ and keeps the
        // tallest segment; while any block has lines left, a new page opens and every block
        // continues from its top.
        for (;;) {
            double seg = 0;
            bool done = true;
            for (auto& b : blocks) {
                double used = 0;
                while (b.next < b.lines.size()) {
                    // The small tolerance keeps a line ending exactly at bottom_ from being pushed
                    // to the next page by rounding.
                    bool fits = y_ + used + b.line_height <= bottom_ + 1e-6;
                    if (!fits && !(used == 0 && y_ <= top_)) break;  // a line taller than a page still goes
                    emit(b, b.next, y_ + used);
                    used += b.line_height;
                    ++b.next;
                }
                seg = std::max(seg, used);
                if (b.next < b.lines.size()) done = false;
            }
            if (done) {
                // The row's end is set by its tallest segment on this page.
                y_ += seg;
                return;
            }
            new_page();
        }
    }

    std::vector<LaidOutPage> take() { return std::move(pages_); }

private:
    void new_page() {
        pages_.emplace_back();
        y_ = top_;
    }

    void emit(const Block& b, std::size_t i, double line_top) {
        if (b.lines[i].empty()) return;
        double w = b.widths[i];
        double x = b.x;
        if (b.align == Align::Center) x += (b.width - w) / 2;
        if (b.align == Align::Right) x += b.width - w;
        pages_.back().lines.push_back(PlacedLine{b.lines[i], b.style, x, line_top + b.ascent, w});
    }

    double top_;
    double bottom_;
    double y_;
    std::vector<LaidOutPage> pages_;
};

}  // namespace

Document::Document(FontFamily family) : family_(std::move(family)) {}

const Font& Document::font_for(const Style& style) const { return style.bold ? family_.bold : family_.regular; }

double Document::line_height(const Style& style) const { return font_for(style).line_height(style.size); }

// Wraps each paragraph over the full text width and each table row into one block per cell, then
// lets Flow place the rows onto pages. A Break adds that many default-style line heights of space.
std::vector<LaidOutPage> Document::layout() const {
    Flow flow(page_height_, margin_);
    auto block = [&](const Paragraph& p, double x, double width) {
        Block b;
        b.style = p.style.value_or(default_style_);
        const Font& font = font_for(b.style);
        b.lines = wrap_text(font, b.style.size, p.text, width);
        for (const auto& l : b.lines) b.widths.push_back(font.text_width(l, b.style.size));
        b.line_height = font.line_height(b.style.size);
        b.ascent = font.ascent(b.style.size);
        b.x = x;
        b.width = width;
        b.align = p.align;
        return b;
    };

    for (const Element& e : elements_) {
        if (const auto* p = std::get_if<Paragraph>(&e)) {
            std::vector<Block> row{block(*p, margin_, text_width())};
            flow.place_row(row);
        } else if (const auto* t = std::get_if<Table>(&e)) {
            std::vector<double> widths = t->column_widths(text_width());
            for (const auto& cells : t->rows()) {
                std::vector<Block> row;
                double x = margin_;
                for (std::size_t c = 0; c < cells.size(); ++c) {
                    // Each cell keeps CELL_GAP free at its right but never becomes narrower than
                    // 1: a 150-wide column gives a 146-wide cell at the column's left edge.
                    row.push_back(block(cells[c], x, std::max(1.0, widths[c] - CELL_GAP)));
                    x += widths[c];
                }
                flow.place_row(row);
            }
        } else if (const auto* br = std::get_if<Break>(&e)) {
            flow.gap(br->lines * line_height(default_style_));
        }
    }
    return flow.take();
}

namespace {

// cairo's stream callback: the closure is the Sink given at surface creation, and a false result
// from the sink becomes a write error in the surface status.
cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
    const auto* sink = static_cast<const Sink*>(closure);
    return (*sink)(data, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// Destroys the surface on every return path.
struct SurfaceGuard {
    cairo_surface_t* s;
    ~SurfaceGuard() { cairo_surface_destroy(s); }
};
struct ContextGuard {
    cairo_t* c;
    ~ContextGuard() { cairo_destroy(c); }
};

// Places each glyph from the cached unscaled advances, so drawing matches the widths used for
// wrapping and alignment. Each character becomes one glyph and one cluster of its UTF-8 bytes, so
// the PDF keeps the text behind the glyphs. The buffers are reused from line to line.
void draw_line(cairo_t* cr, const Font& font, const PlacedLine& line, std::string& utf8,
               std::vector<cairo_glyph_t>& glyphs, std::vector<cairo_text_cluster_t>& clusters) {
    utf8.clear();
    glyphs.clear();
    clusters.clear();
    Font::Impl& impl = *font.impl();
    double x = line.x;
    const double scale = line.style.size / impl.units_per_em;
    for (char32_t c : line.text) {
        std::size_t before = utf8.size();
        append_utf8(utf8, c);
        auto [gid, adv] = impl.glyph(c);
        glyphs.push_back(cairo_glyph_t{gid, x, line.baseline});
        clusters.push_back(cairo_text_cluster_t{static_cast<int>(utf8.size() - before), 1});
        x += adv * scale;
    }
    cairo_set_font_face(cr, impl.cairo_face);
    cairo_set_font_size(cr, line.style.size);
    cairo_show_text_glyphs(cr, utf8.data(), static_cast<int>(utf8.size()), glyphs.data(),
                           static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                           cairo_text_cluster_flags_t(0));
}

}  // namespace

Status Document::render(const Sink& sink) const {
    std::vector<LaidOutPage> pages = layout();

    // cairo takes a non-const closure; write_to_sink reads it only through a const pointer.
    SurfaceGuard surface{cairo_pdf_surface_create_for_stream(write_to_sink, const_cast<Sink*>(&sink), page_width_,
                                                             page_height_)};
    if (cairo_status_t st = cairo_surface_status(surface.s)) return std::unexpected(cairo_status_to_string(st));
    if (!title_.empty()) cairo_pdf_surface_set_metadata(surface.s, CAIRO_PDF_METADATA_TITLE, title_.c_str());

    {
        ContextGuard cr{cairo_create(surface.s)};
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinting is off so cairo's metrics stay equal to the unhinted advances used in layout.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_set_font_options(cr.c, options);
        cairo_font_options_destroy(options);
        cairo_set_source_rgb(cr.c, 0, 0, 0);

        std::string utf8;
        std::vector<cairo_glyph_t> glyphs;
        std::vector<cairo_text_cluster_t> clusters;
        for (const LaidOutPage& page : pages) {
            for (const PlacedLine& line : page.lines) draw_line(cr.c, font_for(line.style), line, utf8, glyphs, clusters);
            // Runs for every laid-out page, so a page with no lines is still emitted.
            cairo_show_page(cr.c);
        }
        // Drawing errors stick in the context and are checked before the scope destroys it.
        if (cairo_status_t st = cairo_status(cr.c)) return std::unexpected(cairo_status_to_string(st));
    }
    // Finishing writes the rest of the PDF through the sink, so a sink failure shows in the status
    // read next.
    cairo_surface_finish(surface.s);
    if (cairo_status_t st = cairo_surface_status(surface.s)) return std::unexpected(cairo_status_to_string(st));
    return {};
}

}  // namespace velnor::util::pdf_layout
