/*
 * Tests PDF text extraction: the page-joining helpers, the cascade from Poppler's text to MuPDF to
 * the page engine, the page engine's own ordered strategies ending in OCR, and the OCR engine
 * holder. Fakes stand in for stages through Sources and PdfiumStrategies. They record their call
 * order in a shared vector, and stderr is captured around each run so the exact fallback lines can
 * be compared. Later tests write real fixture PDFs into a TempDir and run the real engines. Log
 * lines name the file in its debug_quote form, so the expectations build that form with q.
 */
#include "extractor/pdf_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "extractor/ocr.hpp"
#include "extractor/parser.hpp"
#include "support/pdf_fixtures.hpp"

namespace velnor::extractor::pdf_reader {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Creates a uniquely named directory under /tmp on construction and deletes it, with everything
// inside, on destruction. Each fixture's files therefore vanish after its test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/velnor-pdf-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

// Splits on line feeds with getline, so a trailing line feed adds no empty last element and an
// empty string gives an empty vector. Carriage returns and form feeds stay inside the lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Expected stderr lines embed the path in the same form the code under test prints it.
std::string q(const std::string& path) { return debug_quote(path); }

// The engine's two creation lines come once per process, from the first OCR run only.
std::vector<std::string> without_engine_lines(std::vector<std::string> lines) {
    const std::vector<std::string> engine = {"Initializing OCR engine (first use)...", "OCR engine initialized successfully"};
    // Removes only the first adjacent pair. When an earlier test in the process already created
    // the engine, the pair is absent and the lines come back unchanged, so the expectations hold
    // in any test order.
    auto at = std::search(lines.begin(), lines.end(), engine.begin(), engine.end());
    if (at != lines.end()) lines.erase(at, at + 2);
    return lines;
}

// ---- joining rules and the blank test ----

TEST(PdfJoining, PagesThatAreNotBlankAreJoinedByOneLineFeed) {
    // Blank means whitespace only, so " \t\n" and "" are dropped. Kept pages are not trimmed and
    // are joined by one "\n" with none at the end: "A\n" + "\n" + "B" gives "A\n\nB".
    EXPECT_EQ(join_nonblank_pages({}), "");
    EXPECT_EQ(join_nonblank_pages({"  A  "}), "  A  ");
    EXPECT_EQ(join_nonblank_pages({"A\n", " \t\n", "", "B"}), "A\n\nB");
    EXPECT_EQ(join_nonblank_pages({"\n", "B"}), "B");
}

// Only an empty string or nullopt is skipped here, so the whitespace page "  " survives between A
// and B.
TEST(PdfJoining, TextLayerSkipsOnlyEmptyPagesAndPagesThatDidNotOpen) {
    EXPECT_EQ(join_text_layer({std::string("A"), std::string(), std::nullopt, std::string("  "), std::string("B")}),
              "A\n  \nB");
    EXPECT_EQ(join_text_layer({std::nullopt, std::string("B")}), "B");
}

TEST(PdfJoining, TextObjectsAreSpacedAndEveryPageEndsWithALineFeed) {
    // The expected strings show a space before every kept object except the document's first, even
    // right after a page's line feed; that is why C and B start with a space. Whitespace-only
    // objects are dropped, and every page, empty or not, adds one "\n".
    EXPECT_EQ(join_text_objects({{"A", "B"}, {"C"}}), "A B\n C\n");
    EXPECT_EQ(join_text_objects({{" ", "A", "\n"}, {}, {"B"}}), "A\n\n B\n");
    EXPECT_EQ(join_text_objects({{}, {}}), "\n\n");
}

TEST(PdfJoining, CharactersSkipNonScalarValuesAndUnopenedPages) {
    using Chars = std::vector<std::uint32_t>;
    // Surrogates 0xD800 and 0xDFFF and 0x110000, above the Unicode range, are dropped and the rest
    // are written as UTF-8. The unopened page adds nothing, while each opened page, even an empty
    // one, ends with "\n".
    EXPECT_EQ(join_characters({Chars{'A', 0xD800, 'B', 0xDFFF}, std::nullopt, Chars{0x110000, 0xE9, 0x1F600}}),
              "AB\n\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(join_characters({Chars{}, Chars{}}), "\n\n");
}

// ---- the cascade, with fakes for its stages ----

struct Calls {
    // Shared by the three fake stages so the test can see which ran and in what order.
    std::vector<std::string> order;
};

// Each fake records its name and returns its canned result. Results are captured by value but
// calls by reference, so calls must outlive the returned Sources.
Sources fake_sources(Calls& calls, Result<std::string> text, Result<std::string> mupdf, Result<std::string> pdfium) {
    Sources s;
    s.text_extractor = [&calls, text](const std::string&) {
        calls.order.push_back("text");
        return text;
    };
    s.mupdf = [&calls, mupdf](const std::string&) {
        calls.order.push_back("mupdf");
        return mupdf;
    };
    s.pdfium = [&calls, pdfium](const std::string&) {
        calls.order.push_back("pdfium");
        return pdfium;
    };
    return s;
}

TEST(PdfCascade, FirstStageWithTextWinsAndEachFallThroughIsReported) {
    // The space and quotes in the path check that every log line carries the debug_quote form
    // rather than the raw path.
    const std::string path = "/reports/a \"b\".pdf";
    const std::string p = q(path);
    // Builds a failed stage result holding a PdfExtraction error with text t.
    const auto err = [](const char* t) { return Result<std::string>(std::unexpected(AppError::pdf_extraction(t))); };
    struct Case {
        const char* name;
        Result<std::string> text, mupdf, pdfium;
        std::vector<std::string> calls;
        std::string result;  // the text, or the error's user text
        std::vector<std::string> lines;
    };
    // Whitespace-only text counts as empty and moves on, but a winner's text is returned
    // untrimmed. Poppler's failure line shows only its error text, while MuPDF's line carries the
    // full to_string with its "PDF extraction failed: " prefix. The last stage's error or text is
    // returned with no line of its own.
    std::vector<Case> cases = {
        {"text extractor wins, untrimmed", std::string("  report \n"), std::string("M"), std::string("P"), {"text"},
         "  report \n", {}},
        {"blank text, MuPDF wins", std::string(" \n\t"), std::string(" M "), std::string("P"), {"text", "mupdf"},
         " M ",
         {"Poppler returned empty text for " + p + ", trying MuPDF fallback", "MuPDF extraction succeeded for " + p}},
        {"both fail, page engine's error returned", err("bad xref"), err("MuPDF failed to open PDF: broken"),
         err("No text could be extracted from PDF (all extraction methods failed)"), {"text", "mupdf", "pdfium"},
         "PDF extraction failed: No text could be extracted from PDF (all extraction methods failed)",
         {"Poppler failed for " + p + ": bad xref, trying MuPDF fallback",
          "MuPDF failed for " + p +
              ": PDF extraction failed: MuPDF failed to open PDF: broken, trying pdfium fallback"}},
        {"MuPDF blank, page engine's text returned", std::string(""), std::string("\n\n"), std::string("P\n"),
         {"text", "mupdf", "pdfium"}, "P\n",
         {"Poppler returned empty text for " + p + ", trying MuPDF fallback",
          "MuPDF returned empty text for " + p + ", trying pdfium fallback"}},
    };
    for (auto& c : cases) {
        Calls calls;
        // Capture starts right before the run and is read right after it, because
        // GetCapturedStderr ends the capture.
        CaptureStderr();
        auto r = extract_text_from_pdf(path, fake_sources(calls, c.text, c.mupdf, c.pdfium));
        const std::string err_text = GetCapturedStderr();
        EXPECT_EQ(calls.order, c.calls) << c.name;
        // On success the text is compared, on failure the user-facing error string, in one
        // expectation.
        EXPECT_EQ(r ? *r : r.error().to_string(), c.result) << c.name;
        EXPECT_EQ(lines_of(err_text), c.lines) << c.name;
    }
}

// Writes a real blank PDF so the page engine can open a document before the fake strategies run;
// the fakes never look at its content.
class PdfiumStage : public ::testing::Test {
protected:
    void SetUp() override { fixtures::write_blank_pdf(pdf_); }
    TempDir dir_;
    std::string pdf_ = dir_.file("blank.pdf");
};

PdfiumStrategies fake_strategies(std::vector<std::string>& calls, std::string layer, std::string objects,
                                 std::string chars, Outcome<std::string> ocr) {
    PdfiumStrategies s;
    // Makes a strategy that records name and returns text. name is a string literal, so it
    // outlives the lambda that holds it.
    auto fake = [&calls](const char* name, std::string text) {
        return [&calls, name, text](const page_engine::Document&) {
            calls.push_back(name);
            return text;
        };
    };
    s.text_layer = fake("layer", layer);
    s.text_objects = fake("objects", objects);
    s.characters = fake("chars", chars);
    // OCR also receives the path and returns an Outcome, so its failure carries plain text rather
    // than an AppError.
    s.ocr = [&calls, ocr](const std::string&, const page_engine::Document&) {
        calls.push_back("ocr");
        return ocr;
    };
    return s;
}

TEST_F(PdfiumStage, StrategiesRunInOrderUntilOneYieldsText) {
    const std::string p = q(pdf_);
    // An OCR failure and blank OCR text both end in this same message, with the cause only in the
    // log.
    const std::string none = "No text could be extracted from PDF (all extraction methods failed)";
    struct Case {
        std::string layer, objects, chars;
        Outcome<std::string> ocr;
        std::vector<std::string> calls;
        std::string result;
        std::vector<std::string> lines;
    };
    const std::string layer_empty = "Pdfium text layer returned empty for " + p + ", trying page objects";
    const std::string objects_empty =
        "Pdfium page objects returned empty for " + p + ", trying character iteration";
    const std::string all_failed = "All text extraction failed for " + p + ", trying OCR fallback";
    // Each strategy runs only after the previous one gave whitespace-only text. OCR is preceded by
    // one "All text extraction failed" line and is followed by a line for its success, emptiness
    // or failure text.
    std::vector<Case> cases = {
        {" L ", "O", "C", std::string("X"), {"layer"}, " L ", {}},
        {"  ", " O\n", "C", std::string("X"), {"layer", "objects"}, " O\n", {layer_empty}},
        {"", "\n", "C\n", std::string("X"), {"layer", "objects", "chars"}, "C\n", {layer_empty, objects_empty}},
        {"", "\n", "\n\n", std::string("OCR TEXT"), {"layer", "objects", "chars", "ocr"}, "OCR TEXT",
         {layer_empty, objects_empty, all_failed, "OCR succeeded for " + p}},
        {"", "\n", "\n", std::string(" \n "), {"layer", "objects", "chars", "ocr"}, none,
         {layer_empty, objects_empty, all_failed, "OCR returned empty text for " + p}},
        {"", "\n", "\n", std::unexpected(std::string("Failed to render page for OCR: no memory")), {"layer", "objects", "chars", "ocr"},
         none, {layer_empty, objects_empty, all_failed, "OCR failed for " + p + ": Failed to render page for OCR: no memory"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> calls;
        CaptureStderr();
        auto r = extract_text_with_pdfium(pdf_, fake_strategies(calls, c.layer, c.objects, c.chars, c.ocr));
        const std::string err_text = GetCapturedStderr();
        EXPECT_EQ(calls, c.calls);
        // payload_text omits the "PDF extraction failed: " prefix that to_string adds.
        EXPECT_EQ(r ? *r : r.error().payload_text(), c.result);
        if (!r) {
            EXPECT_EQ(r.error().kind(), AppError::Kind::PdfExtraction);
        }
        EXPECT_EQ(lines_of(err_text), c.lines);
        // No page engine use may stay open after a run, whichever strategy ended it.
        EXPECT_EQ(page_engine::uses_in_progress(), 0);
    }
}

TEST_F(PdfiumStage, EngineThatCannotLoadStopsBeforeAnyStrategyOrOcr) {
    std::vector<std::string> calls;
    // The flag is cleared before any assertion, because a failing ASSERT returns early and would
    // leave the engine unavailable for later tests.
    page_engine::testing::set_engine_unavailable(true);
    CaptureStderr();
    auto r = extract_text_with_pdfium(pdf_, fake_strategies(calls, "", "", "", std::string("X")));
    const std::string err_text = GetCapturedStderr();
    page_engine::testing::set_engine_unavailable(false);
    ASSERT_FALSE(r);
    // The load error is nested: the library's text sits inside "Failed to load pdfium: ", which
    // sits inside the PdfExtraction prefix.
    EXPECT_EQ(r.error().to_string(),
              "PDF extraction failed: Failed to load pdfium: Failed to load PDFium library. Please ensure PDFium is "
              "installed.");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(err_text, "");
}

// ---- the real engines ----

class PdfReaderFiles : public ::testing::Test {
protected:
    TempDir dir_;
};

// The report fixture has a text layer, so Poppler succeeds and no fallback line is printed.
TEST_F(PdfReaderFiles, TextLayerReportComesFromTheFirstStageSilently) {
    const std::string pdf = dir_.file("report.pdf");
    fixtures::write_report_pdf(pdf);
    CaptureStderr();
    auto r = extract_text_from_pdf(pdf);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::string> got = lines_of(*r);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "\f");  // poppler ends a page with a form feed
    got.pop_back();
    EXPECT_EQ(got, fixtures::canonical_report_lines());

    // The parser must accept the raw text, trailing form feed included, and produce the canonical
    // record.
    auto record = parser::parse_fit_test_data(*r);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(*record, fixtures::canonical_report_record());
}

// Checks the fixture text against its record without any engine, so a failure here points at the
// fixtures rather than the readers.
TEST(PdfFixtures, CanonicalReportTextParsesAsItsRecord) {
    auto record = parser::parse_fit_test_data(fixtures::canonical_report_text());
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(*record, fixtures::canonical_report_record());
}

TEST_F(PdfReaderFiles, StagesOnTheThreePageFileWithABlankMiddle) {
    const std::string pdf = dir_.file("three.pdf");
    fixtures::write_three_pages_blank_middle_pdf(pdf);

    auto mupdf = extract_with_mupdf(pdf);
    ASSERT_TRUE(mupdf) << mupdf.error().to_string();
    // Each MuPDF page text ends with its own line breaks; the blank page adds nothing, the join one "\n".
    EXPECT_EQ(*mupdf, "FIRST PAGE TEXT\n\n\nTHIRD PAGE TEXT\n\n");

    auto engine = page_engine::open_session();
    ASSERT_TRUE(engine);
    auto doc = engine->load_document(pdf);
    ASSERT_TRUE(doc) << doc.error();
    // The text layer drops the blank middle page and ends with no line feed. Page objects add a
    // line feed per page, the blank page included, and put a space before THIRD from the object
    // spacing. Characters give one line feed per page without that space.
    EXPECT_EQ(pdfium_text_layer(*doc), "FIRST PAGE TEXT\nTHIRD PAGE TEXT");
    EXPECT_EQ(pdfium_text_objects(*doc), "FIRST PAGE TEXT\n\n THIRD PAGE TEXT\n");
    EXPECT_EQ(pdfium_characters(*doc), "FIRST PAGE TEXT\n\nTHIRD PAGE TEXT\n");
}

TEST_F(PdfReaderFiles, ZeroPageDocumentFallsThroughEveryStage) {
    const std::string pdf = dir_.file("zero.pdf");
    fixtures::write_zero_page_pdf(pdf);
    // MuPDF opens a document with no pages and returns empty text, not an error.
    auto mupdf = extract_with_mupdf(pdf);
    ASSERT_TRUE(mupdf) << mupdf.error().to_string();
    EXPECT_EQ(*mupdf, "");

    const std::string p = q(pdf);
    CaptureStderr();
    // With no page anywhere, every stage comes up empty, OCR included, and the result is the
    // generic PdfExtraction error.
    auto r = extract_text_from_pdf(pdf);
    const std::vector<std::string> lines = without_engine_lines(lines_of(GetCapturedStderr()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "PDF extraction failed: No text could be extracted from PDF (all extraction methods failed)");
    std::vector<std::string> expected = {
        "Poppler returned empty text for " + p + ", trying MuPDF fallback",
        "MuPDF returned empty text for " + p + ", trying pdfium fallback",
        "Pdfium text layer returned empty for " + p + ", trying page objects",
        "Pdfium page objects returned empty for " + p + ", trying character iteration",
        "All text extraction failed for " + p + ", trying OCR fallback",
        "OCR: Processing 0 page(s) from " + p,
        "OCR returned empty text for " + p,
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(PdfReaderFiles, DamagedAndForeignFilesFailWithOnlyOurOwnLines) {
    struct Case {
        const char* name;
        void (*write)(const std::string&);
        std::string error;
        std::vector<std::string> lines;  // with {} for the quoted path
    };
    // Both files make Poppler fail. MuPDF returns empty text for the damaged file but fails to
    // open the non-PDF, and the page engine reports damage for both.
    const std::vector<Case> cases = {
        {"damaged.pdf", fixtures::write_damaged_pdf,
         "PDF extraction failed: Pdfium failed to load PDF: PDF document is damaged",
         {"Poppler failed for {}: the file is not a PDF document or is damaged, trying MuPDF fallback",
          "MuPDF returned empty text for {}, trying pdfium fallback"}},
        {"text.pdf", fixtures::write_non_pdf, "PDF extraction failed: Pdfium failed to load PDF: PDF document is damaged",
         {"Poppler failed for {}: the file is not a PDF document or is damaged, trying MuPDF fallback",
          "MuPDF failed for {}: PDF extraction failed: MuPDF failed to open PDF: no objects found, trying pdfium "
          "fallback"}},
    };
    for (const auto& c : cases) {
        const std::string pdf = dir_.file(c.name);
        c.write(pdf);
        CaptureStderr();
        auto r = extract_text_from_pdf(pdf);
        const std::vector<std::string> lines = lines_of(GetCapturedStderr());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        std::vector<std::string> expected;
        // line is a copy, so replace rewrites it without touching the case. Each template holds
        // exactly one "{}".
        for (std::string line : c.lines) expected.push_back(line.replace(line.find("{}"), 2, q(pdf)));
        EXPECT_EQ(lines, expected) << c.name;
    }
}

TEST_F(PdfReaderFiles, MissingFileNamesTheSystemReasonInEveryStage) {
    const std::string pdf = dir_.file("missing.pdf");
    CaptureStderr();
    auto r = extract_text_from_pdf(pdf);
    const std::vector<std::string> lines = lines_of(GetCapturedStderr());
    ASSERT_FALSE(r);
    // rfind at position 0 is a prefix test, so the system-dependent tail after each prefix is not
    // compared.
    EXPECT_EQ(r.error().payload_text().rfind("Pdfium failed to load PDF: ", 0), 0u) << r.error().to_string();
    // Exactly two lines appear: the page engine's failure is returned, not logged.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Poppler failed for " + q(pdf) + ": cannot open the file: No such file or directory, trying "
                        "MuPDF fallback");
    EXPECT_EQ(lines[1].rfind("MuPDF failed for " + q(pdf) + ": PDF extraction failed: MuPDF failed to open PDF: ", 0),
              0u);
}

// ---- OCR (each recognition takes a moment: few cases) ----

TEST(OcrEngineHolder, FailedCreationStaysFailedAndIsTriedOnce) {
    int calls = 0;
    // The factory fails and that failure is kept: a second get neither calls the factory again nor
    // prints the start line again. The second argument is the pool limit.
    ocr::EngineHolder holder(
        [&calls]() -> Outcome<ocr::ModelBytes> {
            ++calls;
            return std::unexpected("resource ocr/eng.traineddata is missing");
        },
        2);
    CaptureStderr();
    auto first = holder.get();
    auto second = holder.get();
    const std::string err_text = GetCapturedStderr();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error(), "Failed to load OCR recognition model: resource ocr/eng.traineddata is missing");
    EXPECT_EQ(second.error(), first.error());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err_text, "Initializing OCR engine (first use)...\n");

    // Here the factory succeeds but engine creation fails, and that failure is also final after a
    // single creation attempt.
    static const unsigned char junk[64] = {1, 2, 3};
    ocr::EngineHolder bad([]() -> Outcome<ocr::ModelBytes> { return ocr::ModelBytes(junk, sizeof junk); }, 2);
    CaptureStderr();
    auto made = bad.get();
    EXPECT_EQ(GetCapturedStderr(), "Initializing OCR engine (first use)...\n");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().rfind("Failed to create OCR engine: ", 0), 0u) << made.error();
    EXPECT_FALSE(bad.get());
    EXPECT_EQ(bad.creations(), 1);
}

TEST(OcrEngineHolder, ConcurrentRecognitionsShareAPoolBoundedByItsLimit) {
    // Four threads take engines from one holder with a limit of 2 and read the same image. The
    // creation lines must print once and the pool must stay at two instances or fewer.
    ocr::EngineHolder holder(ocr::embedded_model, 2);
    const fixtures::GreyImage image = fixtures::text_image("VELNOR 2405");
    std::vector<std::string> texts(4);
    std::vector<std::thread> threads;
    CaptureStderr();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        threads.emplace_back([&, i] {
            auto engine = holder.get();
            if (!engine) return;
            auto text = (*engine)->recognize(image.pixels, image.width, image.height);
            // Storing the error text in place of the recognized text makes the later equality fail
            // with the reason shown.
            texts[i] = text ? *text : text.error();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(GetCapturedStderr(), "Initializing OCR engine (first use)...\nOCR engine initialized successfully\n");
    for (const auto& text : texts) EXPECT_EQ(text, "VELNOR 2405");
    auto engine = holder.get();
    ASSERT_TRUE(engine);
    EXPECT_LE((*engine)->instances(), 2u);
    EXPECT_EQ(holder.creations(), 1);
    // Ten bytes cannot hold a width × height image, so the recognizer refuses to build its image
    // source.
    auto short_image = (*engine)->recognize(std::span(image.pixels).first(10), image.width, image.height);
    ASSERT_FALSE(short_image);
    EXPECT_EQ(short_image.error().rfind("Failed to create OCR image source: ", 0), 0u);
}

TEST_F(PdfReaderFiles, OcrStopsAtAPageBeyondThePixelBudgetAndDropsEarlierText) {
    const std::string pdf = dir_.file("huge.pdf");
    // A small first page, then one of 14400 x 14400 points: 59999 x 59999 pixels at 300 dpi.
    fixtures::write_plain_pdf(pdf, {fixtures::PlainPage{72, 72, 0, ""}, fixtures::PlainPage{14400, 14400, 0, ""}});
    auto engine = page_engine::open_session();
    ASSERT_TRUE(engine);
    auto doc = engine->load_document(pdf);
    ASSERT_TRUE(doc) << doc.error();
    CaptureStderr();
    // OCR renders page by page. The 72 × 72 page passes, but the second would need 59999 × 59999,
    // about 3.6 billion pixels, which is over the 200000000 budget. The whole run fails, and the
    // first page's text is not returned.
    auto r = extract_via_ocr(pdf, *doc);
    const std::string err_text = GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to render page for OCR: Bitmap of 59999 x 59999 pixels exceeds the limit of 200000000 pixels");
    // find is used instead of equality because the engine creation lines may come before the
    // progress lines.
    EXPECT_NE(err_text.find("OCR: Processing 2 page(s) from " + q(pdf) + "\nOCR: Processing page 1/2\n"
                            "OCR: Processing page 2/2\n"),
              std::string::npos)
        << err_text;
}

// The scanned pages carry no text layer, so only OCR yields text.
TEST_F(PdfReaderFiles, ScannedReportIsReadByOcrAfterEveryTextStageComesUpEmpty) {
    const std::string pdf = dir_.file("scan.pdf");
    fixtures::write_scanned_report_pdf(pdf);
    const std::string p = q(pdf);
    CaptureStderr();
    auto r = extract_text_from_pdf(pdf);
    const std::vector<std::string> lines = without_engine_lines(lines_of(GetCapturedStderr()));
    ASSERT_TRUE(r) << r.error().to_string();
    // OCR output has no trailing form feed, unlike Poppler's, so its lines equal the canonical
    // ones directly.
    EXPECT_EQ(lines_of(*r), fixtures::canonical_report_lines());
    auto record = parser::parse_fit_test_data(*r);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(*record, fixtures::canonical_report_record());
    const std::vector<std::string> expected = {
        "Poppler returned empty text for " + p + ", trying MuPDF fallback",
        "MuPDF returned empty text for " + p + ", trying pdfium fallback",
        "Pdfium text layer returned empty for " + p + ", trying page objects",
        "Pdfium page objects returned empty for " + p + ", trying character iteration",
        "All text extraction failed for " + p + ", trying OCR fallback",
        "OCR: Processing 1 page(s) from " + p,
        "OCR: Processing page 1/1",
        "OCR succeeded for " + p,
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace velnor::extractor::pdf_reader
