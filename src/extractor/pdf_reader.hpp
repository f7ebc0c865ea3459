#pragma once
// Report text extraction: the cascade that turns one report PDF into plain text.
//   1. poppler's page text            2. MuPDF structured text (whitespace preserved)
//   3. the page engine: text layer, then text objects, then characters, then OCR of 300-dpi renderings
// A stage counts only when its text is not blank; the text it hands on is not trimmed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_engine.hpp"
#include "util/outcome.hpp"
#include "util/result.hpp"

namespace velnor::extractor::pdf_reader {

// Report PDFs larger than this are refused before any stage reads them.
inline constexpr std::uint64_t MAX_REPORT_BYTES = 512ull * 1024 * 1024;

// The text of the report, or a PdfExtraction error. Writes the cascade's diagnostic lines to stderr.
// A path that names no regular file, or a file above MAX_REPORT_BYTES, fails at once without a stage.
Result<std::string> extract_text_from_pdf(const std::string& path);

// Stage 1: poppler's text of every page.
Result<std::string> extract_with_poppler(const std::string& path);
// Stage 2: MuPDF's plain text of every page that is not blank, joined by "\n" (possibly empty).
Result<std::string> extract_with_mupdf(const std::string& path);
// Stage 3: the page engine's three strategies, then OCR; never returns blank text.
Result<std::string> extract_text_with_pdfium(const std::string& path);
// The repaired OCR text of an opened document (possibly blank), or an error text.
Outcome<std::string> extract_via_ocr(const std::string& path, const page_engine::Document& document);

// The page engine's strategies over an opened document.
std::string pdfium_text_layer(const page_engine::Document& document);
std::string pdfium_text_objects(const page_engine::Document& document);
std::string pdfium_characters(const page_engine::Document& document);

// Joining rules.
// Pages that are not blank, "\n" between them (MuPDF and OCR).
std::string join_nonblank_pages(const std::vector<std::string>& pages);
// Text layers (none: the text page did not open): empty ones skipped, "\n" between the others.
std::string join_text_layer(const std::vector<std::optional<std::string>>& pages);
// Text objects per page: blank ones skipped, " " before each when the text so far is not empty, "\n" after
// every page.
std::string join_text_objects(const std::vector<std::vector<std::string>>& pages);
// Characters per page (none: the text page did not open): values that are not Unicode scalar values
// skipped, "\n" after every page that opened.
std::string join_characters(const std::vector<std::optional<std::vector<std::uint32_t>>>& pages);

// One step of a cascade: it yields text or fails; the lines it writes are fixed when the list is built.
struct Stage {
    std::function<Result<std::string>()> run{};
    std::string before{};       // written before the stage runs (may be empty)
    std::string on_text{};      // written when it yields text that is not blank (may be empty)
    std::string on_blank{};     // written when it yields blank text
    std::string failed_head{};  // failure line: failed_head + error + failed_tail
    std::string failed_tail{};
    bool full_error_text = false;  // the error as the user reads it ("PDF extraction failed: ...")
};

// Runs the stages in order and returns the first text that is not blank; when none yields one, `last`.
Result<std::string> run_cascade(const std::vector<Stage>& stages, const std::function<Result<std::string>()>& last);

// What the cascade is made of; tests replace parts with fakes.
struct Sources {
    std::function<Result<std::string>(const std::string&)> text_extractor = extract_with_poppler;
    std::function<Result<std::string>(const std::string&)> mupdf = extract_with_mupdf;
    std::function<Result<std::string>(const std::string&)> pdfium = [](const std::string& p) {
        return extract_text_with_pdfium(p);
    };
};
Result<std::string> extract_text_from_pdf(const std::string& path, const Sources& sources);

struct PdfiumStrategies {
    std::function<std::string(const page_engine::Document&)> text_layer = pdfium_text_layer;
    std::function<std::string(const page_engine::Document&)> text_objects = pdfium_text_objects;
    std::function<std::string(const page_engine::Document&)> characters = pdfium_characters;
    std::function<Outcome<std::string>(const std::string&, const page_engine::Document&)> ocr = extract_via_ocr;
};
Result<std::string> extract_text_with_pdfium(const std::string& path, const PdfiumStrategies& strategies);

}  // namespace velnor::extractor::pdf_reader
