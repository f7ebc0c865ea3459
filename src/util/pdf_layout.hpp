#pragma once
// A small flowing page layout drawn on a cairo PDF surface: TrueType faces loaded from memory, paragraphs wrapped
// at word boundaries, tables with weighted column widths, vertical breaks, and pages added when content runs past
// the bottom margin. Text is drawn with its Unicode mapping, so PDF readers extract it.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velnor::util::pdf_layout {

// Points per millimetre.
inline constexpr double MM = 72.0 / 25.4;
inline constexpr double A4_WIDTH = 210.0 * MM;
inline constexpr double A4_HEIGHT = 297.0 * MM;

// A value or one error text.
template <class T>
using Outcome = std::expected<T, std::string>;

using Status = Outcome<void>;

// One TrueType face read from a private copy of its bytes. Copies share the face; a face is meant for one thread
// at a time (each document loads its own).
class Font {
public:
    // Reads the face; the error text is the font engine's message.
    static Outcome<Font> from_memory(std::vector<unsigned char> bytes);

    // The PostScript name of the face, e.g. "LiberationSans-Bold".
    std::string postscript_name() const;
    // Advance width of one character at the given size, in points (the face's unhinted advance).
    double advance(char32_t c, double size) const;
    double text_width(std::u32string_view text, double size) const;
    double ascent(double size) const;
    // Font size times (ascent - descent + line gap) / units per em.
    double line_height(double size) const;

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

struct FontFamily {
    Font regular;
    Font bold;
    Font italic;
    Font bold_italic;
};

// A text style sets only size and weight; everything else is the document's.
struct Style {
    double size = 12.0;
    bool bold = false;
};

enum class Align { Left, Center, Right };

// The text of one block or cell. Without a style it takes the document's default style (12 pt regular).
struct Paragraph {
    std::string text;
    std::optional<Style> style;
    Align align = Align::Left;
};

// A table: a fixed number of columns sharing the full text width in proportion to integer weights, drawn without
// lines. Each row must hold exactly one cell per column.
class Table {
public:
    explicit Table(std::vector<unsigned> weights) : weights_(std::move(weights)) {}

    std::size_t columns() const { return weights_.size(); }
    const std::vector<unsigned>& weights() const { return weights_; }
    const std::vector<std::vector<Paragraph>>& rows() const { return rows_; }
    // Adds the whole row, or refuses it (and adds nothing) when its cell count differs from the column count.
    Status push_row(std::vector<Paragraph> cells);
    // The widths of the columns for a given total width.
    std::vector<double> column_widths(double total) const;

private:
    std::vector<unsigned> weights_;
    std::vector<std::vector<Paragraph>> rows_;
};

// A vertical gap of a number of lines of the document's default style.
struct Break {
    double lines = 1.0;
};

using Element = std::variant<Paragraph, Table, Break>;

// Splits text into the lines that fit in `width` points: at hard line breaks (LF, CR LF, CR), then greedily at
// blanks; a word wider than the line is cut between characters. Runs of blanks inside a line are kept, the blanks
// at a wrap point are dropped. An empty text gives one empty line. Invalid UTF-8 is shown as U+FFFD, tabs as a
// blank, other control characters are not drawn.
std::vector<std::u32string> wrap_text(const Font& font, double size, std::string_view text, double width);

// One line of text placed on a page.
struct PlacedLine {
    std::u32string text;
    Style style;
    double x = 0;         // left end of the text, points from the page's left edge
    double baseline = 0;  // points from the page's top edge
    double width = 0;     // advance width of the text
};

struct LaidOutPage {
    std::vector<PlacedLine> lines;
};

// Receives the PDF bytes as they are produced; answers false when they could not be written.
using Sink = std::function<bool(const unsigned char* data, std::size_t size)>;

class Document {
public:
    explicit Document(FontFamily family);

    void set_title(std::string title) { title_ = std::move(title); }
    void set_margins(double points) { margin_ = points; }
    const FontFamily& fonts() const { return family_; }

    void push(Paragraph p) { elements_.emplace_back(std::in_place_type<Paragraph>, std::move(p)); }
    void push(Table t) { elements_.emplace_back(std::in_place_type<Table>, std::move(t)); }
    void push(Break b) { elements_.emplace_back(std::in_place_type<Break>, b); }

    double text_width() const { return page_width_ - 2 * margin_; }
    double line_height(const Style& style) const;

    // Places every element on A4 pages, adding a page whenever the next line would pass the bottom margin.
    std::vector<LaidOutPage> layout() const;
    // Lays the document out and writes it as PDF to the sink; a failure carries cairo's message (a refusing sink
    // shows as cairo's write error).
    Status render(const Sink& sink) const;

private:
    const Font& font_for(const Style& style) const;

    FontFamily family_;
    std::string title_;
    double margin_ = 20.0 * MM;
    double page_width_ = A4_WIDTH;
    double page_height_ = A4_HEIGHT;
    Style default_style_;
    std::vector<Element> elements_;
};

}  // namespace velnor::util::pdf_layout
