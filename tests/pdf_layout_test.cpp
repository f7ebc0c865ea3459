/*
 * Tests the PDF layout utility: TrueType faces loaded from bundled resources and their metrics,
 * text wrapping, weighted table columns, and the placing of paragraphs, table rows and breaks on
 * A4 pages within margins. It also checks rendering into a byte sink. Fonts come through
 * resources::find and Font::from_memory. Wrapped char32_t lines are turned into strings that show
 * non-ASCII code points as <U+decimal>, so every expected line is plain ASCII.
 */
#include "util/pdf_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/resources.hpp"

namespace velnor::util::pdf_layout {
namespace {

// The EXPECT lines only record a failure; the test carries on with whatever follows.
Font load(const char* name) {
    auto bytes = resources::find(name);
    EXPECT_TRUE(bytes.has_value()) << name;
    auto font = Font::from_memory(std::vector<unsigned char>(bytes->begin(), bytes->end()));
    EXPECT_TRUE(font.has_value()) << font.error();
    return std::move(font).value();
}

// Regular, bold, italic and bold-italic faces, in that order.
FontFamily family() {
    return FontFamily{load("fonts/LiberationSans-Regular.ttf"), load("fonts/LiberationSans-Bold.ttf"),
                      load("fonts/LiberationSans-Italic.ttf"), load("fonts/LiberationSans-BoldItalic.ttf")};
}

// ASCII passes through; any other code point becomes <U+n> with n in decimal, e.g. é (0xE9) prints
// as <U+233> and the replacement character 0xFFFD as <U+65533>.
std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "<U+" + std::to_string(static_cast<unsigned>(c)) + ">";
        }
    }
    return out;
}

// Wraps at 10 pt and converts each line with utf8.
std::vector<std::string> wrapped(const Font& font, std::string_view text, double width) {
    std::vector<std::string> out;
    for (const auto& l : wrap_text(font, 10, text, width)) out.push_back(utf8(l));
    return out;
}

TEST(PdfLayoutFont, ReadsTrueTypeFacesAndRefusesOtherBytes) {
    Font regular = load("fonts/LiberationSans-Regular.ttf");
    Font bold = load("fonts/LiberationSans-Bold.ttf");
    EXPECT_EQ(regular.postscript_name(), "LiberationSans");
    EXPECT_EQ(bold.postscript_name(), "LiberationSans-Bold");
    // (ascent - descent + line gap) / units per em = 2355 / 2048 in both faces.
    EXPECT_NEAR(regular.line_height(12), 13.799, 0.001);
    EXPECT_NEAR(bold.line_height(10), 11.499, 0.001);
    EXPECT_NEAR(regular.ascent(10), 10 * 1854.0 / 2048, 0.001);
    // Advances are the face's own: bold is wider than regular.
    EXPECT_NEAR(regular.advance(U'_', 10), 10 * 1139.0 / 2048, 0.001);
    EXPECT_GT(bold.text_width(U"report", 12), regular.text_width(U"report", 12));

    // An empty buffer and 64 bytes of 'x' are both refused, each with a non-empty message.
    for (std::vector<unsigned char> bytes : {std::vector<unsigned char>{}, std::vector<unsigned char>(64, 'x')}) {
        auto font = Font::from_memory(bytes);
        ASSERT_FALSE(font.has_value());
        EXPECT_FALSE(font.error().empty());
    }
}

TEST(PdfLayoutWrap, LinesBlanksAndControlCharacters) {
    Font font = load("fonts/LiberationSans-Regular.ttf");
    const double wide = 1000;
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // At 1000 pt nothing wraps, so only line splitting and character handling show. \n, \r\n and a
    // lone \r each end a line, and a trailing newline leaves an empty last line. A tab becomes one
    // blank, other control bytes such as 0x01 and 0x7f are dropped, runs of blanks are kept, and
    // invalid or truncated UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"", {""}},
        {"alpha beta", {"alpha beta"}},
        {"LAST NAME    Smith", {"LAST NAME    Smith"}},
        {"  leading", {"  leading"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\rc", {"a", "b", "c"}},
        {"a\n\nb\n", {"a", "", "b", ""}},
        {"x\ty", {"x y"}},
        {"\x01x\x7f", {"x"}},
        {"caf\xc3\xa9", {"caf<U+233>"}},
        {"bad\xff", {"bad<U+65533>"}},
        {"\xe2\x82", {"<U+65533>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrapped(font, c.text, wide), c.lines) << c.text;
}

TEST(PdfLayoutWrap, BreaksAtBlanksAndCutsOverlongWords) {
    Font font = load("fonts/LiberationSans-Regular.ttf");
    // w measures a string at 10 pt, so each limit below sits just under or just over a known text
    // width.
    auto w = [&](const char32_t* s) { return font.text_width(s, 10); };

    // 0.1 pt too narrow for the whole text, so it breaks at the blank.
    EXPECT_EQ(wrapped(font, "alpha beta", w(U"alpha beta") - 0.1), (std::vector<std::string>{"alpha", "beta"}));
    // Blanks at a break are dropped: the four blanks after aaaa start no line of their own.
    EXPECT_EQ(wrapped(font, "aaaa    bbbb cccc", w(U"aaaa") + 0.1), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
    // A word wider than the limit is cut into pieces of four o's that fit.
    EXPECT_EQ(wrapped(font, "oooooooooo", w(U"oooo") + 0.1), (std::vector<std::string>{"oooo", "oooo", "oo"}));
    // A short word before an overlong one keeps its own line; the cutting starts on a fresh line.
    EXPECT_EQ(wrapped(font, "oo oooooooooo", w(U"oooo") + 0.1),
              (std::vector<std::string>{"oo", "oooo", "oooo", "oo"}));
    // Narrower than one character: one character per line, never an endless loop.
    EXPECT_EQ(wrapped(font, "abc", 0.5), (std::vector<std::string>{"a", "b", "c"}));

    // A long text: every line fits and the words come back unchanged and in order.
    std::string text;
    // 300 numbered words, every seventh followed by two blanks, then a 120-character word that
    // must be cut.
    for (int i = 0; i < 300; ++i) text += "word" + std::to_string(i) + (i % 7 == 0 ? "  " : " ");
    text += std::string(120, 'x');
    const double width = 120;
    std::string rejoined;
    // Each line must fit in 120 pt, and with blanks removed the lines joined give back the text
    // with blanks removed, so no character is lost, added or reordered.
    for (const auto& line : wrap_text(font, 10, text, width)) {
        EXPECT_LE(font.text_width(line, 10), width + 1e-9);
        for (char32_t c : line) {
            if (c != U' ') rejoined.push_back(static_cast<char>(c));
        }
    }
    std::string expected;
    for (char c : text) {
        if (c != ' ') expected.push_back(c);
    }
    EXPECT_EQ(rejoined, expected);
}

TEST(PdfLayoutTable, WeightedColumnsAndRowsOfExactlyOneCellPerColumn) {
    struct Case {
        std::vector<unsigned> weights;
        std::vector<double> mm;
    };
    // 170 mm is shared by weight, e.g. weights 3,5,1,3 sum to 12, so the second column is 170 × 5
    // / 12 = 70.833 mm.
    const Case cases[] = {
        {{1, 1}, {85, 85}},
        {{2, 3, 2, 3}, {34, 51, 34, 51}},
        {{3, 2, 2, 1}, {63.75, 42.5, 42.5, 21.25}},
        {{3, 5, 1, 3}, {42.5, 70.833, 14.167, 42.5}},
    };
    for (const auto& c : cases) {
        auto widths = Table(c.weights).column_widths(170 * MM);
        ASSERT_EQ(widths.size(), c.mm.size());
        for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_NEAR(widths[i] / MM, c.mm[i], 0.001);
    }

    Table t({1, 2});
    // A row needs exactly one cell per column; rows of three cells or one cell against two columns
    // are refused and not added.
    EXPECT_TRUE(t.push_row({Paragraph{"a", {}}, Paragraph{"b", {}}}).has_value());
    auto refused = t.push_row({Paragraph{"a", {}}, Paragraph{"b", {}}, Paragraph{"c", {}}});
    ASSERT_FALSE(refused.has_value());
    // The error names the cell count it got.
    EXPECT_NE(refused.error().find("3 cells"), std::string::npos) << refused.error();
    EXPECT_FALSE(t.push_row({Paragraph{"a", {}}}).has_value());
    EXPECT_EQ(t.rows().size(), 1u);
}

TEST(PdfLayoutDocument, PlacesCellsAlignsAndBreaks) {
    Document doc(family());
    const double margin = 20 * MM;
    const Style value{10, false};
    const Style heading{12, true};

    Table t({2, 3, 2, 3});
    ASSERT_TRUE(t.push_row({Paragraph{"A", value}, Paragraph{"B", value}, Paragraph{"C", value}, Paragraph{"D", value}}).has_value());
    doc.push(std::move(t));
    doc.push(Break{2});
    doc.push(Paragraph{"FIT TEST REPORT", heading, Align::Center});
    doc.push(Paragraph{"right", value, Align::Right});

    auto pages = doc.layout();
    ASSERT_EQ(pages.size(), 1u);
    const auto& lines = pages[0].lines;
    ASSERT_EQ(lines.size(), 6u);
    // Weights 2,3,2,3 over the 170 mm between 20 mm margins on an A4 page start the columns at 0,
    // 34, 85 and 119 mm.
    const double xs[] = {0, 34, 85, 119};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(lines[i].x, margin + xs[i] * MM, 1e-6);
        // All cells of the row share one baseline: the top margin plus the 10 pt ascent.
        EXPECT_NEAR(lines[i].baseline, margin + doc.fonts().regular.ascent(10), 1e-6);
    }
    const auto& centred = lines[4];
    EXPECT_EQ(utf8(centred.text), "FIT TEST REPORT");
    EXPECT_TRUE(centred.style.bold);
    // Centred: the line's midpoint lies on the page's middle.
    EXPECT_NEAR(centred.x + centred.width / 2, A4_WIDTH / 2, 1e-6);
    // Row of 10 pt text, then two lines of the default 12 pt style.
    const double line10 = doc.line_height(value);
    const double line12 = doc.line_height(Style{});
    // Top margin, one 10 pt row, two default lines from Break{2}, then the bold 12 pt ascent.
    EXPECT_NEAR(centred.baseline, margin + line10 + 2 * line12 + doc.fonts().bold.ascent(12), 1e-6);
    // Right-aligned: the line ends at the right margin.
    EXPECT_NEAR(lines[5].x + lines[5].width, A4_WIDTH - margin, 1e-6);

    // An empty paragraph without a style still takes one line of the default style.
    Document spaced(family());
    spaced.push(Paragraph{});
    spaced.push(Paragraph{"x", value});
    auto sp = spaced.layout();
    // The empty paragraph gives no text line, only vertical space before "x".
    ASSERT_EQ(sp[0].lines.size(), 1u);
    EXPECT_NEAR(sp[0].lines[0].baseline, margin + line12 + spaced.fonts().regular.ascent(10), 1e-6);
}

TEST(PdfLayoutDocument, RunsOntoNewPagesAtTheBottomMargin) {
    const double margin = 20 * MM;
    const Style value{10, false};
    std::string note;
    // A 2500-word note in one cell makes that single row run over at least two page ends.
    for (int i = 0; i < 2500; ++i) note += "note" + std::to_string(i) + " ";

    Document doc(family());
    doc.push(Paragraph{"top", value});
    Table t({2, 3, 2, 3});
    ASSERT_TRUE(t.push_row({Paragraph{"NOTE", value}, Paragraph{note, value}, Paragraph{}, Paragraph{}}).has_value());
    doc.push(std::move(t));
    doc.push(Paragraph{"after", value});
    auto pages = doc.layout();
    ASSERT_GE(pages.size(), 3u);

    std::string seen;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        for (const auto& l : pages[p].lines) {
            EXPECT_GE(l.baseline, margin);
            EXPECT_LE(l.baseline, A4_HEIGHT - margin) << "page " << p;
            // Collects the note's lines so the test can check that splitting the row over pages
            // loses or repeats no word; each line plus one blank rejoins into note, which itself
            // ends in a blank.
            if (utf8(l.text) != "top" && utf8(l.text) != "after" && utf8(l.text) != "NOTE") seen += utf8(l.text) + " ";
        }
    }
    EXPECT_EQ(seen, note);
    // Continuation pages start at the top margin; the next paragraph follows the note on the last page.
    EXPECT_NEAR(pages[1].lines.front().baseline, margin + doc.fonts().regular.ascent(10), 1e-6);
    EXPECT_EQ(utf8(pages.back().lines.back().text), "after");

    // A row that fits on a page is not split: it moves to the next page whole.
    Document rows(family());
    const double line10 = rows.line_height(value);
    // fit is how many 10 pt lines fit between the margins. The filler takes fit - 1 of them, so
    // the two-line paragraph after it cannot fit and must move whole to page 2.
    const int fit = static_cast<int>((A4_HEIGHT - 2 * margin) / line10);
    std::string filler;
    for (int i = 0; i < fit - 1; ++i) filler += "f\n";
    // Drops the last newline so the filler is exactly fit - 1 lines, with no extra empty line.
    filler.pop_back();
    rows.push(Paragraph{filler, value});
    rows.push(Paragraph{"one\ntwo", value});
    // A 100-line break runs past the bottom of page 2, yet "three" must start page 3 at the top
    // margin.
    rows.push(Break{100});
    rows.push(Paragraph{"three", value});
    auto rp = rows.layout();
    ASSERT_EQ(rp.size(), 3u);
    EXPECT_EQ(utf8(rp[1].lines[0].text), "one");
    EXPECT_EQ(utf8(rp[1].lines[1].text), "two");
    // A break that runs past the bottom does not carry over onto the next page.
    EXPECT_NEAR(rp[2].lines[0].baseline, margin + rows.fonts().regular.ascent(10), 1e-6);
}

TEST(PdfLayoutDocument, RendersPdfAndReportsARefusingSink) {
    Document doc(family());
    doc.set_title("T");
    doc.push(Paragraph{"hello", Style{10, false}});

    std::string bytes;
    // The sink receives byte chunks and returns true to accept each; the appended chunks form the
    // whole file, which starts with the PDF header.
    auto ok = doc.render([&](const unsigned char* d, std::size_t n) {
        bytes.append(reinterpret_cast<const char*>(d), n);
        return true;
    });
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-");

    // A sink that returns false makes render answer an error.
    auto refused = doc.render([](const unsigned char*, std::size_t) { return false; });
    EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace velnor::util::pdf_layout
