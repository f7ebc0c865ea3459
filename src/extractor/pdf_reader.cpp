/*
 * Turns one report PDF into plain text by running stages in a fixed order and keeping the first
 * text that is not blank. extract_text_from_pdf checks the file, then tries poppler, MuPDF and the
 * page engine. The page engine runs its own cascade: text layer, text objects, characters, then
 * OCR. run_cascade drives both cascades and writes each Stage's diagnostic lines. A failing stage
 * never stops a cascade; only the fallback `last` decides the result when no stage yields text.
 * The join_ functions set how per-page pieces become one string, and each cascade has its own
 * newline and space rules.
 */
#include "extractor/pdf_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poppler-document.h>
#include <poppler-page.h>

#include "extractor/diagnostic.hpp"
#include "extractor/mupdf_text.h"
#include "extractor/ocr.hpp"
#include "extractor/ocr_repair.hpp"
#include "util/input_file.hpp"
#include "util/text.hpp"


namespace velnor::extractor::pdf_reader {
namespace {

constexpr float OCR_SCALE = 300.0f / 72.0f;  // 4.1666665 in single precision

// Every error built in this file goes through here, so each failure reaches callers as a
// PdfExtraction error that carries the text.
AppError extraction_error(std::string text) { return AppError::pdf_extraction(std::move(text)); }

// Why a file cannot be read at all, or empty when it can.
std::string unreadable_reason(const std::string& path) {
    // The file is opened only to learn errno, so that a poppler load failure can be told apart: a
    // file that cannot be opened, or one that opens but is not a usable PDF.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

// Visits the pages from the first; a page that cannot be loaded ends the walk.
template <class F>
void for_each_page(const page_engine::Document& document, F visit) {
    // The walk stops silently at the first page that cannot be loaded, so callers see only the
    // pages before it and get no error.
    for (int i = 0; i < document.page_count(); ++i) {
        auto page = document.load_page(i);
        if (!page) return;
        visit(i, *page);
    }
}

// Each failing step returns its own message, and the render and grey conversion run only on a
// bitmap that was created. OCR_MAX_PIXELS caps the size that create accepts.
Outcome<std::vector<unsigned char>> render_for_ocr(const page_engine::Page& page, int width, int height) {
    auto bitmap = page_engine::Bitmap::create(width, height, page_engine::OCR_MAX_PIXELS);
    if (!bitmap) return std::unexpected("Failed to render page for OCR: " + bitmap.error());
    // The whole bitmap is filled before rendering, so pixels the page leaves unpainted hold a set
    // value instead of whatever create left there.
    bitmap->fill_rect(0, 0, width, height, 0xFFFFFFFF);
    auto drawn = page.render(*bitmap, page_engine::FPDF_ANNOT);
    if (!drawn) return std::unexpected("Failed to render page for OCR: " + drawn.error());
    auto grey = page_engine::bgra_to_grey(bitmap->buffer(), bitmap->width(), bitmap->height(), bitmap->stride());
    if (!grey) return std::unexpected("Failed to create image buffer for OCR");
    return std::move(grey.value());
}

}  // namespace

// Blank pages add no separator, so {"a", " ", "b"} gives "a\nb" and all-blank input gives "".
std::string join_nonblank_pages(const std::vector<std::string>& pages) {
    std::string out;
    bool first = true;
    for (const auto& page : pages) {
        if (util::is_blank(page)) continue;
        if (!first) out += '\n';
        out += page;
        first = false;
    }
    return out;
}

// Only missing or empty layers are skipped, so a whitespace-only layer is kept with its newline.
// The result may then be blank, and the cascade treats blank text as no text.
std::string join_text_layer(const std::vector<std::optional<std::string>>& pages) {
    std::string out;
    for (const auto& page : pages) {
        if (!page || page->empty()) continue;
        if (!out.empty()) out += '\n';
        out += *page;
    }
    return out;
}

// Every page adds a trailing "\n", even with no objects, and the space test looks at all text so
// far. So {{"A","B"},{"C"}} gives "A B\n C\n".
std::string join_text_objects(const std::vector<std::vector<std::string>>& pages) {
    std::string out;
    for (const auto& objects : pages) {
        for (const auto& text : objects) {
            if (util::is_blank(text)) continue;
            if (!out.empty()) out += ' ';
            out += text;
        }
        out += '\n';
    }
    return out;
}

// Surrogates and values above 0x10FFFF are dropped before encoding. Every other value fits the
// 4-byte buffer, and any value U8_APPEND flags is dropped too. A page that opened with no
// characters still adds "\n".
std::string join_characters(const std::vector<std::optional<std::vector<std::uint32_t>>>& pages) {
    std::string out;
    for (const auto& chars : pages) {
        if (!chars) continue;
        for (std::uint32_t c : *chars) {
            if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) continue;
            char buf[4];
            std::int32_t len = 0;
            UBool error = false;
            U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
            if (!error) out.append(buf, static_cast<std::size_t>(len));
        }
        out += '\n';
    }
    return out;
}

// A stage's text that is not blank returns at once. Blank text writes on_blank, and an error
// writes a failure line only when a head or tail is set. Both cases move on to the next stage.
// Earlier errors are dropped, and `last` is called and returned as is, blank or failed.
Result<std::string> run_cascade(const std::vector<Stage>& stages, const std::function<Result<std::string>()>& last) {
    for (const Stage& stage : stages) {
        if (!stage.before.empty()) write_diagnostic(stage.before);
        Result<std::string> r = stage.run();
        if (r) {
            if (!util::is_blank(*r)) {
                if (!stage.on_text.empty()) write_diagnostic(stage.on_text);
                return r;
            }
            if (!stage.on_blank.empty()) write_diagnostic(stage.on_blank);
        } else if (!stage.failed_head.empty() || !stage.failed_tail.empty()) {
            const AppError& e = r.error();
            write_diagnostic(stage.failed_head + (stage.full_error_text ? e.to_string() : e.payload_text()) +
                             stage.failed_tail);
        }
    }
    return last();
}

Result<std::string> extract_text_from_pdf(const std::string& path) {
    // The size and kind check comes before any stage, so an oversized or missing file never
    // reaches a PDF library.
    if (std::string problem = util::input_file_problem(path, MAX_REPORT_BYTES); !problem.empty()) {
        return std::unexpected(extraction_error(std::move(problem)));
    }
    return extract_text_from_pdf(path, Sources{});
}

// The stage lambdas capture path and sources by reference. This works because run_cascade runs
// them before this call returns. Whatever the page engine returns is the final result, even an
// error.
Result<std::string> extract_text_from_pdf(const std::string& path, const Sources& sources) {
    const std::string q = debug_quote(path);
    std::vector<Stage> stages;
    stages.push_back(Stage{
        .run = [&] { return sources.text_extractor(path); },
        .on_blank = "Poppler returned empty text for " + q + ", trying MuPDF fallback",
        .failed_head = "Poppler failed for " + q + ": ",
        .failed_tail = ", trying MuPDF fallback",
    });
    stages.push_back(Stage{
        .run = [&] { return sources.mupdf(path); },
        .on_text = "MuPDF extraction succeeded for " + q,
        .on_blank = "MuPDF returned empty text for " + q + ", trying pdfium fallback",
        .failed_head = "MuPDF failed for " + q + ": ",
        .failed_tail = ", trying pdfium fallback",
        .full_error_text = true,
    });
    return run_cascade(stages, [&] { return sources.pdfium(path); });
}

Result<std::string> extract_with_poppler(const std::string& path) {
    page_engine::quiet_poppler();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    // A null document is reported with the errno text when the file cannot be opened, otherwise as
    // not a PDF or damaged.
    if (!doc) {
        std::string reason = unreadable_reason(path);
        return std::unexpected(extraction_error(reason.empty() ? "the file is not a PDF document or is damaged"
                                               : "cannot open the file: " + reason));
    }
    // A locked document is an error rather than empty text, so the cascade writes a failure line
    // for it.
    if (doc->is_locked()) return std::unexpected(extraction_error("the document is protected by a password"));
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // The separator is added before the page is checked, so a page that cannot be created
        // still keeps its place. Three pages where the middle one fails give "a\n\nc".
        if (i > 0) out += '\n';
        if (!page) continue;
        poppler::byte_array utf8 = page->text().to_utf8();
        out.append(utf8.data(), utf8.size());
    }
    return out;
}

Result<std::string> extract_with_mupdf(const std::string& path) {
    // The buffer starts zeroed, so the messages below read an empty string when the wrapper writes
    // nothing. Each call reuses it.
    char err[512] = {0};
    std::unique_ptr<vl_mupdf, decltype(&vl_mupdf_close)> doc(vl_mupdf_open(path.c_str(), err, sizeof err),
                                                              vl_mupdf_close);
    if (!doc) return std::unexpected(extraction_error(std::string("MuPDF failed to open PDF: ") + err));
    int count = 0;
    if (!vl_mupdf_count_pages(doc.get(), &count, err, sizeof err)) {
        return std::unexpected(extraction_error(std::string("MuPDF failed to get page count: ") + err));
    }
    std::vector<std::string> pages;
    for (int i = 0; i < count; ++i) {
        char* text = nullptr;
        std::size_t len = 0;
        int step = vl_mupdf_page_text(doc.get(), i, &text, &len, err, sizeof err);
        // The message is built from the err text of this page's call, before the step is checked.
        const std::string where = std::to_string(i) + ": " + err;
        switch (step) {
            case VL_MUPDF_OK: break;
            case VL_MUPDF_LOAD_PAGE: return std::unexpected(extraction_error("MuPDF failed to load page " + where));
            case VL_MUPDF_TEXT_PAGE: return std::unexpected(extraction_error("MuPDF failed to get text page " + where));
            default: return std::unexpected(extraction_error("MuPDF failed to extract text from page " + where));
        }
        // The text is copied into the page list, then released with std::free.
        pages.emplace_back(text, len);
        std::free(text);
    }
    return join_nonblank_pages(pages);
}

std::string pdfium_text_layer(const page_engine::Document& document) {
    std::vector<std::optional<std::string>> pages;
    // A page whose text page cannot be opened adds an empty entry, which the join skips. Other
    // pages read the bounded text over the page's full width and height.
    for_each_page(document, [&](int, const page_engine::Page& page) {
        auto text_page = page.load_text_page();
        if (!text_page) {
            pages.emplace_back();
            return;
        }
        pages.emplace_back(text_page->get_bounded_text(0, 0, page.width(), page.height()));
    });
    return join_text_layer(pages);
}

std::string pdfium_text_objects(const page_engine::Document& document) {
    std::vector<std::vector<std::string>> pages;
    for_each_page(document, [&](int, const page_engine::Page& page) {
        std::vector<std::string> texts;
        for (auto& object : page.objects()) {
            // Only text objects are kept, in page order, and their text is moved into the list.
            if (object.type == page_engine::ObjectType::Text) texts.push_back(std::move(object.text));
        }
        pages.push_back(std::move(texts));
    });
    return join_text_objects(pages);
}

std::string pdfium_characters(const page_engine::Document& document) {
    std::vector<std::optional<std::vector<std::uint32_t>>> pages;
    for_each_page(document, [&](int, const page_engine::Page& page) {
        auto text_page = page.load_text_page();
        if (!text_page) {
            pages.emplace_back();
            return;
        }
        std::vector<std::uint32_t> chars;
        // All character values are collected, including ones the join will later drop.
        for (int i = 0; i < text_page->count_chars(); ++i) chars.push_back(text_page->get_unicode(i));
        pages.emplace_back(std::move(chars));
    });
    return join_characters(pages);
}

// The OCR engine is fetched once. After the first failed page the remaining visits return at once,
// and any failure discards the text of every page.
Outcome<std::string> extract_via_ocr(const std::string& path, const page_engine::Document& document) {
    auto engine = ocr::get_ocr_engine();
    if (!engine) return std::unexpected(engine.error());
    const int count = document.page_count();
    write_diagnostic("OCR: Processing " + std::to_string(count) + " page(s) from " + debug_quote(path));

    std::vector<std::string> texts;
    std::optional<std::string> failed;
    for_each_page(document, [&](int index, const page_engine::Page& page) {
        if (failed) return;
        write_diagnostic("OCR: Processing page " + std::to_string(index + 1) + "/" + std::to_string(count));
        // OCR_SCALE turns 72-per-inch page units into 300-dpi pixels. A 612 by 792 page becomes
        // about 2550 by 3300 pixels.
        const int width = page_engine::scaled_size(page.width(), OCR_SCALE);
        const int height = page_engine::scaled_size(page.height(), OCR_SCALE);
        auto grey = render_for_ocr(page, width, height);
        if (!grey) {
            failed = grey.error();
            return;
        }
        auto text = (*engine)->recognize(*grey, width, height);
        if (!text) {
            failed = text.error();
            return;
        }
        texts.push_back(std::move(text.value()));
    });
    if (failed) return std::unexpected(std::move(*failed));
    // Blank pages are dropped before normalize_ocr_text, and the result may still be blank.
    return normalize_ocr_text(join_nonblank_pages(texts));
}

Result<std::string> extract_text_with_pdfium(const std::string& path) {
    return extract_text_with_pdfium(path, PdfiumStrategies{});
}

// The engine session and the document are opened once and shared by all four strategies. A load
// failure returns at once, without any stage.
Result<std::string> extract_text_with_pdfium(const std::string& path, const PdfiumStrategies& strategies) {
    auto engine = page_engine::open_session();
    if (!engine) return std::unexpected(extraction_error("Failed to load pdfium: " + engine.error()));
    auto document = engine->load_document(path);
    if (!document) return std::unexpected(extraction_error("Pdfium failed to load PDF: " + document.error()));
    const page_engine::Document& doc = *document;
    const std::string q = debug_quote(path);

    // The wrapper captures the strategy by reference, and that reference points into `strategies`,
    // which outlives the cascade run below.
    auto text_of = [&](const std::function<std::string(const page_engine::Document&)>& strategy) {
        return [&doc, &strategy]() -> Result<std::string> { return strategy(doc); };
    };
    std::vector<Stage> stages;
    stages.push_back(Stage{
        .run = text_of(strategies.text_layer),
        .on_blank = "Pdfium text layer returned empty for " + q + ", trying page objects",
    });
    stages.push_back(Stage{
        .run = text_of(strategies.text_objects),
        .on_blank = "Pdfium page objects returned empty for " + q + ", trying character iteration",
    });
    // The characters stage writes no lines, so OCR's `before` line is the next message after it.
    stages.push_back(Stage{.run = text_of(strategies.characters)});
    stages.push_back(Stage{
        .run = [&]() -> Result<std::string> {
            auto text = strategies.ocr(path, doc);
            // OCR reports a plain error text, which becomes a PdfExtraction error so it fits the
            // stage type.
            if (!text) return std::unexpected(extraction_error(text.error()));
            return std::move(text.value());
        },
        .before = "All text extraction failed for " + q + ", trying OCR fallback",
        .on_text = "OCR succeeded for " + q,
        .on_blank = "OCR returned empty text for " + q,
        .failed_head = "OCR failed for " + q + ": ",
    });
    // This is reached only when every strategy, OCR included, gave blank text or failed. It always
    // returns the fixed error.
    return run_cascade(stages, [] {
        return Result<std::string>(std::unexpect,
            extraction_error("No text could be extracted from PDF (all extraction methods failed)"));
    });
}

}  // namespace velnor::extractor::pdf_reader
