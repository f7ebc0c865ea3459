// The reader mode: requests in, the reading or drawing done here, answers out.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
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
// The exit status of a reader beyond its limits, which the core reads as such.
constexpr int BEYOND_LIMITS_STATUS = 3;

template <class T>
bool parse_number(const std::string& text, T& out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

void set_limit(int resource, rlim_t soft) {
    rlimit r{};
    if (getrlimit(resource, &r) != 0) return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? soft : std::min(soft, r.rlim_max);
    // Below a finite hard limit of processor time, so that passing it sends SIGXCPU (which the core reads as
    // this limit) rather than SIGKILL (which it reads as a kill from outside).
    if (resource == RLIMIT_CPU && r.rlim_max != RLIM_INFINITY && r.rlim_cur == r.rlim_max && r.rlim_cur > 1) {
        --r.rlim_cur;
    }
    setrlimit(resource, &r);
}

// Running out of the address space allowed does not always end in a std::bad_alloc that reaches serve():
// the engine's libraries abort when an allocation fails, throw through code that cannot pass it on, or use
// the null pointer; a stack that cannot grow faults. So a fatal signal is answered as the memory limit when
// there is sign of it (an allocation failed, the failure is the last error, or the address space is all but
// used up); otherwise it ends the reader by its own signal, which the core reads as a crash.
volatile std::sig_atomic_t g_allocation_failed = 0;
std::size_t g_memory_bytes = 0;
// Address space still free below the limit, under which a fault counts as the memory limit's.
constexpr std::size_t NEARLY_FULL_RESERVE = 64u << 20;
// The BeyondLimits frame, made before any request: the signal handler only writes it.
std::string g_beyond_frame;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGTRAP, SIGFPE};

void on_allocation_failure() {
    g_allocation_failed = 1;
    throw std::bad_alloc();
}

bool address_space_nearly_full() {
    const std::size_t reserve = std::min(NEARLY_FULL_RESERVE, g_memory_bytes / 8);
    void* p = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return errno == ENOMEM;
    ::munmap(p, reserve);
    return false;
}

void on_fatal_signal(int sig) {
    const int last_error = errno;
    if (g_allocation_failed || last_error == ENOMEM || address_space_nearly_full()) {
        const char* data = g_beyond_frame.data();
        std::size_t left = g_beyond_frame.size();
        while (left > 0) {
            const ssize_t n = ::send(SOCKET_FD, data, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(BEYOND_LIMITS_STATUS);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void watch_for_memory_faults(std::uint64_t memory_bytes) {
    g_memory_bytes = static_cast<std::size_t>(memory_bytes);
    g_beyond_frame = wire::encode({wire::Kind::BeyondLimits, {}});
    std::set_new_handler(on_allocation_failure);
    // The handler runs on a stack of its own: the thread's may be the one that could not grow.
    static char alternate[1u << 16];
    stack_t st{};
    st.ss_sp = alternate;
    st.ss_size = sizeof alternate;
    ::sigaltstack(&st, nullptr);
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : FATAL_SIGNALS) ::sigaction(sig, &sa, nullptr);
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
    watch_for_memory_faults(memory_bytes);
    extractor::detail::diagnostic_forward = forward_line;
    wire::Reader in(SOCKET_FD, MAX_REQUEST_BYTES);
    for (;;) {
        auto request = in.next(std::nullopt);
        if (!request) return request.error() == wire::Ended::Closed ? 0 : 2;
        std::uint32_t cpu = 0;
        if (request->fields.empty() || !parse_number(request->fields[0], cpu)) return 2;
        if (!wire::send(SOCKET_FD, {wire::Kind::Started, {}})) return 0;
        set_limit(RLIMIT_CPU, cpu_seconds_used() + cpu);
        wire::Message reply;
        try {
            reply = serve(*request);
        } catch (const std::bad_alloc&) {
            wire::send(SOCKET_FD, {wire::Kind::BeyondLimits, {}});
            return BEYOND_LIMITS_STATUS;
        }
        if (!wire::send(SOCKET_FD, reply)) return 0;
        if (reply.kind == wire::Kind::BeyondLimits) return BEYOND_LIMITS_STATUS;
    }
}

}  // namespace

std::optional<int> run_if_reader(int argc, char** argv) {
    if (argc < 2 || READER_FLAG != argv[1]) return std::nullopt;
    std::uint64_t memory = 0;
    pid_t parent = 0;
    struct stat st{};
    if (argc != 4 || !parse_number(std::string(argv[2]), memory) || !parse_number(std::string(argv[3]), parent) ||
        fstat(SOCKET_FD, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "velnor: %s is started by the application itself\n", READER_FLAG.data());
        return 2;
    }
    // Ends with the core: killed when the core's thread that started it ends, and gone at once when the core
    // ended before this could be asked.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(2);
    const int status = serve_requests(memory);
    // Leave without the destructors of globals, as the core does.
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace velnor::pdf_worker
