#include "commands/pdf_renderer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "commands/handlers.hpp"
#include "extractor/pdf_reader.hpp"
#include "page_engine.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "util/base64.hpp"
#include "util/input_file.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::pdf_renderer {
namespace {

using page_engine::Document;
using page_engine::Page;
using page_engine::Session;

// PDF readers look for the header in the first 1024 bytes; a file without one is refused before the engine,
// which would otherwise scan all of it for something to repair.
constexpr std::size_t HEADER_WINDOW = 1024;

// Why the file must not go to the engine, or empty. A file that cannot be opened is left to the engine's own
// text.
std::string pdf_problem(const std::string& path) {
    if (std::string problem = util::input_file_problem(path, extractor::pdf_reader::MAX_REPORT_BYTES); !problem.empty()) {
        return problem;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char head[HEADER_WINDOW];
    std::size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (std::string_view(head, got).find("%PDF-") == std::string_view::npos) return "not a PDF document";
    return {};
}

// Loads the engine and the document, then runs `use` with the document; the engine outlives the document.
template <class T, class F>
Outcome<T> with_document(const std::string& path, F use) {
    auto engine = page_engine::open_session();
    if (!engine) return std::unexpected(engine.error());
    if (std::string problem = pdf_problem(path); !problem.empty()) return std::unexpected("Failed to load PDF: " + problem);
    auto document = engine->load_document(path);
    if (!document) return std::unexpected("Failed to load PDF: " + document.error());
    return use(*document);
}

Outcome<Page> page_of(const Document& document, std::uint32_t page) {
    const std::int64_t index = page == 0 ? 0 : static_cast<std::int64_t>(page) - 1;
    if (index >= document.page_count()) {
        return std::unexpected("Failed to get page " + std::to_string(page) + ": Page index out of range");
    }
    auto loaded = document.load_page(static_cast<int>(index));
    if (!loaded) return std::unexpected("Failed to get page " + std::to_string(page) + ": " + loaded.error());
    return std::move(loaded.value());
}

}  // namespace

std::string to_json(const PdfPageSize& size) {
    std::string out;
    json::ObjectWriter(out).field("width", size.width).field("height", size.height).finish();
    return out;
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Outcome<std::uint32_t> get_pdf_page_count(const std::string& path) {
    return with_document<std::uint32_t>(path, [](const Document& d) -> Outcome<std::uint32_t> {
        return static_cast<std::uint32_t>(d.page_count());
    });
}

Outcome<PdfPageSize> get_pdf_page_size(const std::string& path, std::uint32_t page) {
    return with_document<PdfPageSize>(path, [page](const Document& d) -> Outcome<PdfPageSize> {
        auto p = page_of(d, page);
        if (!p) return std::unexpected(p.error());
        return PdfPageSize{p->width(), p->height()};
    });
}

Outcome<std::string> render_pdf_page(const std::string& path, std::uint32_t page, float scale) {
    return with_document<std::string>(path, [page, scale](const Document& d) -> Outcome<std::string> {
        auto p = page_of(d, page);
        if (!p) return std::unexpected(p.error());
        const int width = page_engine::scaled_size(p->width(), scale);
        const int height = page_engine::scaled_size(p->height(), scale);
        auto bitmap = page_engine::Bitmap::create(width, height, page_engine::VIEW_MAX_PIXELS);
        if (!bitmap) return std::unexpected("Failed to render page: " + bitmap.error());
        bitmap->fill_rect(0, 0, width, height, 0xFFFFFFFF);
        auto drawn = p->render(*bitmap, page_engine::FPDF_ANNOT);
        if (!drawn) return std::unexpected("Failed to render page: " + drawn.error());
        auto png = page_engine::bitmap_to_png(*bitmap);
        if (!png) return std::unexpected(png.error());
        return "data:image/png;base64," + base64_encode(*png);
    });
}

Outcome<std::string> page_count_json(const std::string& path) {
    auto n = get_pdf_page_count(path);
    if (!n) return std::unexpected(n.error());
    return std::to_string(*n);
}

Outcome<std::string> page_size_json(const std::string& path, std::uint32_t page) {
    auto size = get_pdf_page_size(path, page);
    if (!size) return std::unexpected(size.error());
    return to_json(*size);
}

Outcome<std::string> render_json(const std::string& path, std::uint32_t page, float scale) {
    auto url = render_pdf_page(path, page, scale);
    if (!url) return std::unexpected(url.error());
    std::string out;
    json::append_string(out, *url);
    return out;
}

}  // namespace velnor::commands::pdf_renderer

namespace velnor::commands::handlers {
namespace {

// The page is drawn by a document reader; the engine's presence is answered here first. A reader that
// passes its limits (or stops) makes the command fail as a document that cannot be loaded; a draw dropped
// for a later one of the same document fails as a render.
CommandResult drawn(pdf_worker::Request request) {
    if (auto engine = page_engine::open_session(); !engine) return CommandResult::error(engine.error());
    auto answer = pdf_worker::call(request);
    if (!answer && answer.error() == pdf_worker::DROPPED) {
        return CommandResult::error("Failed to render page: " + answer.error());
    }
    if (!answer) return CommandResult::error("Failed to load PDF: " + answer.error());
    if (!answer->ok) return CommandResult::error(std::move(answer->text));
    return CommandResult::value(std::move(answer->text));
}

}  // namespace

CommandResult get_pdf_page_count(std::string path) {
    return drawn({pdf_worker::Operation::PageCount, std::move(path)});
}

CommandResult get_pdf_page_size(std::string path, std::uint32_t page) {
    return drawn({pdf_worker::Operation::PageSize, std::move(path), page});
}

CommandResult render_pdf_page(std::string path, std::uint32_t page, float scale) {
    return drawn({pdf_worker::Operation::Render, std::move(path), page, scale});
}

}  // namespace velnor::commands::handlers
