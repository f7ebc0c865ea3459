// The reader mode: requests in, the reading or drawing done here, answers out.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "commands/pdf_renderer.hpp"
#include "extractor/diagnostic.hpp"
#include "extractor/pdf_reader.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "pdf_worker/wire.hpp"

namespace velnor::pdf_worker {
namespace {

constexpr int SOCKET_FD = 3;
// A report's text above this is not handed back: no report comes near it.
constexpr std::size_t MAX_TEXT_BYTES = 64u << 20;
constexpr std::size_t MAX_REQUEST_BYTES = 1u << 20;

template <class T>
bool parse_number(const std::string& text, T& out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

void set_limit(int resource, rlim_t soft) {
    rlimit r{};
    if (getrlimit(resource, &r) != 0) return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? soft : std::min(soft, r.rlim_max);
    setrlimit(resource, &r);
}

// Processor time used so far, whole seconds rounded up.
rlim_t cpu_seconds_used() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<rlim_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1);
}

void forward_line(std::string_view line) { wire::send(SOCKET_FD, {wire::Kind::Line, {std::string(line)}}); }

wire::Message answer(const Outcome<std::string>& r) {
    if (r) return {wire::Kind::Answered, {*r}};
    return {wire::Kind::Failed, {r.error()}};
}

wire::Message serve(const wire::Message& request) {
    namespace view = commands::pdf_renderer;
    const auto& f = request.fields;
    std::uint32_t page = 0;
    float scale = 0;
    if (f.size() != 4 || !parse_number(f[2], page) || !parse_number(f[3], scale)) {
        return {wire::Kind::Failed, {"malformed request"}};
    }
    const std::string& path = f[1];
    switch (request.kind) {
        case wire::Kind::Read: {
            auto text = extractor::pdf_reader::extract_text_from_pdf(path);
            if (!text) return {wire::Kind::Failed, {text.error().payload_text()}};
            if (text->size() > MAX_TEXT_BYTES) return {wire::Kind::BeyondLimits, {}};
            return {wire::Kind::Answered, {std::move(*text)}};
        }
        case wire::Kind::PageCount: return answer(view::page_count_json(path));
        case wire::Kind::PageSize: return answer(view::page_size_json(path, page));
        case wire::Kind::Render: return answer(view::render_json(path, page, scale));
        default: return {wire::Kind::Failed, {"malformed request"}};
    }
}

int serve_requests(std::uint64_t memory_bytes) {
    // A reader that passes its limits ends without a core file.
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_AS, static_cast<rlim_t>(memory_bytes));
    extractor::detail::diagnostic_forward = forward_line;
    wire::Reader in(SOCKET_FD, MAX_REQUEST_BYTES);
    for (;;) {
        auto request = in.next(std::nullopt);
        if (!request) return request.error() == wire::Ended::Closed ? 0 : 2;
        std::uint32_t cpu = 0;
        if (request->fields.empty() || !parse_number(request->fields[0], cpu)) return 2;
        set_limit(RLIMIT_CPU, cpu_seconds_used() + cpu);
        wire::Message reply;
        try {
            reply = serve(*request);
        } catch (const std::bad_alloc&) {
            wire::send(SOCKET_FD, {wire::Kind::BeyondLimits, {}});
            return 3;
        }
        if (!wire::send(SOCKET_FD, reply)) return 0;
        if (reply.kind == wire::Kind::BeyondLimits) return 3;
    }
}

}  // namespace

std::optional<int> run_if_reader(int argc, char** argv) {
    if (argc < 2 || READER_FLAG != argv[1]) return std::nullopt;
    std::uint64_t memory = 0;
    struct stat st{};
    if (argc != 3 || !parse_number(std::string(argv[2]), memory) || fstat(SOCKET_FD, &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "velnor: %s is started by the application itself\n", READER_FLAG.data());
        return 2;
    }
    const int status = serve_requests(memory);
    // Leave without the destructors of globals, as the core does.
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace velnor::pdf_worker
