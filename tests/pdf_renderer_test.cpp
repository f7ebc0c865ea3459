/*
 * Tests the page viewer commands: counting pages, reading a page's size, and rendering a page to a
 * PNG data URL. Each is tested directly and through the handlers that turn results into
 * CommandResult JSON or error text. Real fixture PDFs are written into a TempDir, and rendered
 * output is decoded by Png and probed pixel by pixel. The last tests check the page engine's float
 * size arithmetic, its BGRA-to-grey conversion and base64 encoding.
 */
#include "commands/pdf_renderer.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "commands/handlers.hpp"
#include "page_engine.hpp"
#include "support/pdf_fixtures.hpp"

namespace velnor::commands::pdf_renderer {
namespace {

namespace fs = std::filesystem;
// Every rendered page comes back as a data URL starting with this, and Png strips it before
// decoding.
constexpr const char* PREFIX = "data:image/png;base64,";

// Gives each fixture a fresh /tmp directory, removed with its contents when the fixture ends.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velnor-view-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

// A decoded PNG data URL.
class Png {
public:
    explicit Png(const std::string& url) {
        // A failed prefix check is only an EXPECT, so decoding still runs and ok() reports the
        // outcome.
        EXPECT_EQ(url.rfind(PREFIX, 0), 0u);
        const std::string b64 = url.substr(std::string(PREFIX).size());
        // Four base64 characters yield at most three bytes, so this size suffices for
        // EVP_DecodeBlock. The function returns the count written, or a negative value on bad
        // input, which leaves an empty buffer.
        bytes_.resize(b64.size() / 4 * 3);
        int n = EVP_DecodeBlock(bytes_.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
        bytes_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // cairo pulls the PNG in chunks through this callback. It copies sequentially from offset_
        // and reports a read error when asked for more than remains, which fails the surface
        // instead of reading past the buffer.
        auto read = [](void* closure, unsigned char* data, unsigned int length) {
            auto* self = static_cast<Png*>(closure);
            if (self->offset_ + length > self->bytes_.size()) return CAIRO_STATUS_READ_ERROR;
            std::copy_n(self->bytes_.begin() + static_cast<std::ptrdiff_t>(self->offset_), length, data);
            self->offset_ += length;
            return CAIRO_STATUS_SUCCESS;
        };
        surface_ = cairo_image_surface_create_from_png_stream(read, this);
    }
    ~Png() { cairo_surface_destroy(surface_); }
    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    // 0xRRGGBB of an opaque pixel
    std::uint32_t rgb(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        // cairo image pixels are native-endian 32-bit words with alpha in the top byte. Masking it
        // off leaves 0xRRGGBB, which equals the colour only for opaque pixels because cairo
        // premultiplies.
        return reinterpret_cast<const std::uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
    }

private:
    std::vector<unsigned char> bytes_;
    std::size_t offset_ = 0;
    cairo_surface_t* surface_ = nullptr;
};

class PageView : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(PageView, CountsPages) {
    const std::string report = dir_.file("report.pdf"), three = dir_.file("three.pdf"), zero = dir_.file("zero.pdf");
    fixtures::write_report_pdf(report);
    fixtures::write_three_pages_blank_middle_pdf(three);
    fixtures::write_zero_page_pdf(zero);
    // The zero-page file counts as 0 rather than failing.
    for (auto [path, count] : {std::pair{report, 1u}, {three, 3u}, {zero, 0u}}) {
        auto n = get_pdf_page_count(path);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, count) << path;
    }
    // The handler serializes the count as a bare JSON number.
    auto answer = handlers::get_pdf_page_count(three);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.json(), "3");
}

TEST_F(PageView, PageSizesInPointsWithRotationApplied) {
    struct Case {
        const char* name;
        void (*write)(const std::string&);
        std::string json;
    };
    // Sizes are JSON numbers with at least one decimal, and fractional sizes come through exactly.
    // The rotated fixture reports 792 × 612 after rotation.
    const std::vector<Case> cases = {
        {"letter.pdf", [](const std::string& p) { fixtures::write_sized_pdf(p, 612, 792); },
         R"({"width":612.0,"height":792.0})"},
        {"a4.pdf", [](const std::string& p) { fixtures::write_sized_pdf(p, 595, 842); },
         R"({"width":595.0,"height":842.0})"},
        {"rotated.pdf", fixtures::write_rotated_pdf, R"({"width":792.0,"height":612.0})"},
        {"odd.pdf", [](const std::string& p) { fixtures::write_sized_pdf(p, 300.5, 400.25); },
         R"({"width":300.5,"height":400.25})"},
    };
    for (const auto& c : cases) {
        const std::string path = dir_.file(c.name);
        c.write(path);
        // Page 0 and page 1 both give the first page's size.
        for (std::uint32_t page : {0u, 1u}) {
            auto answer = handlers::get_pdf_page_size(path, page);
            ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error_text();
            EXPECT_EQ(answer.json(), c.json) << c.name << " page " << page;
        }
    }
}

TEST_F(PageView, RenderedPngShowsTheRectangleInItsColour) {
    const std::string path = dir_.file("rect.pdf");
    fixtures::write_rectangle_pdf(path, {100, 200, 60, 40}, {220, 30, 40});

    // At scale 1 a point is one pixel, so a letter page renders at 612 × 792.
    auto url = render_pdf_page(path, 1, 1.0f);
    ASSERT_TRUE(url) << url.error();
    Png png(*url);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png.width(), 612);
    EXPECT_EQ(png.height(), 792);
    EXPECT_EQ(png.rgb(130, 220), 0xDC1E28u);  // inside the rectangle
    EXPECT_EQ(png.rgb(10, 10), 0xFFFFFFu);    // the white page
    EXPECT_EQ(png.rgb(300, 600), 0xFFFFFFu);

    // Page 0 renders the same page as page 1, byte for byte.
    auto page0 = render_pdf_page(path, 0, 1.0f);
    ASSERT_TRUE(page0);
    EXPECT_EQ(*page0, *url);

    // Scale 1.5 gives 918 × 1188, and the probe scales with it: 130 × 1.5 = 195 and 220 × 1.5 =
    // 330.
    auto scaled = render_pdf_page(path, 1, 1.5f);
    ASSERT_TRUE(scaled);
    Png big(*scaled);
    EXPECT_EQ(big.width(), 918);
    EXPECT_EQ(big.height(), 1188);
    EXPECT_EQ(big.rgb(195, 330), 0xDC1E28u);

    auto answer = handlers::render_pdf_page(path, 1, 1.0f);
    ASSERT_TRUE(answer.ok());
    // The handler wraps the URL as a JSON string.
    EXPECT_EQ(answer.json(), "\"" + *url + "\"");
}

TEST_F(PageView, RotatedPageIsDrawnTurned) {
    const std::string path = dir_.file("rotated.pdf");
    fixtures::write_rotated_pdf(path);  // blue 144 x 72 rectangle at (72, 72) from the bottom-left, turned 90 degrees
    auto url = render_pdf_page(path, 1, 1.0f);
    ASSERT_TRUE(url) << url.error();
    Png png(*url);
    // The turned page is 792 wide and 612 high. The first probe must fall inside the turned
    // rectangle and the second, on the same row, outside it.
    EXPECT_EQ(png.width(), 792);
    EXPECT_EQ(png.height(), 612);
    EXPECT_EQ(png.rgb(108, 144), 0x0000FFu);
    EXPECT_EQ(png.rgb(300, 144), 0xFFFFFFu);
}

TEST_F(PageView, FailuresCarryTheCommandTexts) {
    const std::string report = dir_.file("report.pdf"), damaged = dir_.file("damaged.pdf"),
                      text = dir_.file("text.pdf");
    fixtures::write_report_pdf(report);
    fixtures::write_damaged_pdf(damaged);
    fixtures::write_non_pdf(text);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case {
        CommandResult answer;
        std::string error;
    };
    // Page 2 of the one-page report is out of range, and the uint32 maximum is printed as given.
    // Scale 0 and NaN give 0 × 0, while -2 is reported as -1224 × -1584 rather than clamped. Scale
    // 20 gives 12240 × 15840 = 193,881,600 pixels, over 50000000, and infinity saturates each side
    // to 2147483647.
    const std::vector<Case> cases = {
        {handlers::get_pdf_page_size(report, 2), "Failed to get page 2: Page index out of range"},
        {handlers::render_pdf_page(report, 2, 1.0f), "Failed to get page 2: Page index out of range"},
        {handlers::get_pdf_page_size(report, 4294967295u), "Failed to get page 4294967295: Page index out of range"},
        {handlers::get_pdf_page_count(damaged), "Failed to load PDF: PDF document is damaged"},
        {handlers::get_pdf_page_size(text, 1), "Failed to load PDF: not a PDF document"},
        {handlers::render_pdf_page(text, 1, 1.0f), "Failed to load PDF: not a PDF document"},
        {handlers::render_pdf_page(report, 1, 0.0f), "Failed to render page: Invalid bitmap size 0 x 0"},
        {handlers::render_pdf_page(report, 1, -2.0f), "Failed to render page: Invalid bitmap size -1224 x -1584"},
        {handlers::render_pdf_page(report, 1, nan), "Failed to render page: Invalid bitmap size 0 x 0"},
        {handlers::render_pdf_page(report, 1, 20.0f),
         "Failed to render page: Bitmap of 12240 x 15840 pixels exceeds the limit of 50000000 pixels"},
        {handlers::render_pdf_page(report, 1, inf),
         "Failed to render page: Bitmap of 2147483647 x 2147483647 pixels exceeds the limit of 50000000 pixels"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.answer.ok());
        EXPECT_EQ(c.answer.error_text(), c.error);
    }
    auto missing = handlers::get_pdf_page_count(dir_.file("missing.pdf"));
    EXPECT_FALSE(missing.ok());
    // The system's reason for the missing file varies, so only the prefix is compared.
    EXPECT_EQ(missing.error_text().rfind("Failed to load PDF: ", 0), 0u) << missing.error_text();
    // Every failure path must still release its engine use.
    EXPECT_EQ(page_engine::uses_in_progress(), 0);
}

TEST_F(PageView, EngineThatCannotLoadAnswersItsTextUnchanged) {
    const std::string report = dir_.file("report.pdf");
    fixtures::write_report_pdf(report);
    page_engine::testing::set_engine_unavailable(true);
    // The answers are collected while the engine is unavailable and checked only after the flag is
    // cleared.
    const std::vector<CommandResult> answers = {handlers::get_pdf_page_count(report),
                                                handlers::get_pdf_page_size(report, 1),
                                                handlers::render_pdf_page(report, 1, 1.0f)};
    page_engine::testing::set_engine_unavailable(false);
    for (const auto& a : answers) {
        EXPECT_FALSE(a.ok());
        // The library error passes through without the "Failed to load PDF: " prefix that other
        // load failures carry.
        EXPECT_EQ(a.error_text(), "Failed to load PDFium library. Please ensure PDFium is installed.");
    }
}

TEST_F(PageView, OverlappingUsesFromSeveralThreadsAllSucceed) {
    const std::string path = dir_.file("rect.pdf");
    // The rectangle covers the whole letter page, so any probe inside the 153 × 198 output at
    // scale 0.25 is green.
    fixtures::write_rectangle_pdf(path, {0, 0, 612, 792}, {0, 128, 0});
    std::vector<std::string> urls(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        threads.emplace_back([&, i] {
            auto url = render_pdf_page(path, 1, 0.25f);
            urls[i] = url ? *url : url.error();
        });
    }
    for (auto& t : threads) t.join();
    // Six overlapping renders must give identical URLs, and the engine must end with no uses in
    // progress.
    for (const auto& url : urls) EXPECT_EQ(url, urls[0]);
    Png png(urls[0]);
    ASSERT_TRUE(png.ok()) << urls[0];
    EXPECT_EQ(png.rgb(50, 50), 0x008000u);
    EXPECT_EQ(page_engine::uses_in_progress(), 0);
}

TEST(PageEngine, SizeArithmeticInSinglePrecision) {
    const float dpi300 = 300.0f / 72.0f;
    struct Case {
        float points, scale;
        int pixels;
    };
    // 300/72 in float lies just below 25/6. So 792 points come to just under 3300 after the float
    // multiply and truncate to 3299, while 612 rounds back to exactly 2550 and 14400 gives 59999.
    // Huge values saturate to 2147483647, and NaN becomes 0.
    const std::vector<Case> cases = {
        {612, dpi300, 2550}, {792, dpi300, 3299}, {595, dpi300, 2479}, {842, dpi300, 3508},
        {792, 1.5f, 1188},   {612, 1.0f, 612},    {612, 0.0f, 0},      {1e30f, 1.0f, 2147483647},
        {612, std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_engine::scaled_size(c.points, c.scale), c.pixels) << c.points << " x " << c.scale;
    }
}

TEST(PageEngine, PixelOrderConversionAndBase64) {
    // 2 x 2 pixels in blue, green, red, alpha order, rows of 12 bytes (one pixel of padding each): grey
    // keeps its value, pure red, green and blue weigh 0.3, 0.5 and 0.2, alpha and padding are ignored.
    const std::vector<unsigned char> bgra = {0,   0, 255, 255, 0,   255, 0, 255, 9, 9, 9, 9,
                                             255, 0, 0,   255, 137, 137, 137, 0, 0, 0, 0, 0};
    auto grey = page_engine::bgra_to_grey(bgra, 2, 2, 12);
    ASSERT_TRUE(grey);
    // Pure red gives 255 × 0.3 = 76.5, rounded to 77; green gives 127.5, rounded to 128; blue
    // gives 51. The fourth pixel's alpha of 0 is ignored, so it keeps 137.
    EXPECT_EQ(*grey, (std::vector<unsigned char>{77, 128, 51, 137}));
    auto white = page_engine::bgra_to_grey(std::vector<unsigned char>(4, 255), 1, 1, 4);
    ASSERT_TRUE(white);
    EXPECT_EQ(*white, (std::vector<unsigned char>{255}));
    // 23 bytes are one short of two rows at stride 12.
    EXPECT_FALSE(page_engine::bgra_to_grey(std::span(bgra).first(23), 2, 2, 12));
    // Four pixels need 16 bytes per row, more than the stride of 12.
    EXPECT_FALSE(page_engine::bgra_to_grey(bgra, 4, 2, 12));
    // A width this large cannot fit in a 12-byte row, so the conversion must reject it.
    EXPECT_FALSE(page_engine::bgra_to_grey(bgra, std::numeric_limits<int>::max() / 2, 1, 12));

    // One or two leftover input bytes are padded with "==" or "=", and the last vector checks high
    // bytes and an embedded NUL.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [in, out] : vectors) {
        EXPECT_EQ(base64_encode(std::vector<unsigned char>(in.begin(), in.end())), out);
    }
}

}  // namespace
}  // namespace velnor::commands::pdf_renderer
