// The core's side of the document readers: starting them, handing them calls with their deadlines, and
// ending those that pass their limits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "extractor/diagnostic.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "pdf_worker/wire.hpp"
#include "util/cores.hpp"
#include "util/spawn.hpp"

extern char** environ;

namespace velnor::pdf_worker {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int SOCKET_FD = 3;
// The program a reader runs: this very executable, even when its file has been replaced since.
constexpr const char* SELF = "/proc/self/exe";
// Readers kept started when unused, per set, and how long the others are kept.
constexpr std::size_t WARM = 1;
constexpr std::chrono::seconds LINGER{30};
// Room for the largest page image's data URL (50 million pixels).
constexpr std::size_t MAX_ANSWER_BYTES = 288u << 20;

std::mutex g_limits_mutex;
std::atomic<int> g_calls{0};

Limits initial_limits() {
    Limits limits;
#ifdef VELNOR_TESTING
    if (const char* text = std::getenv("VELNOR_PDF_WORKER_LIMITS")) {
        unsigned long long mib = 0, read = 0, draw = 0;
        if (std::sscanf(text, "%llu:%llu:%llu", &mib, &read, &draw) == 3) {
            limits = Limits{mib << 20, std::chrono::seconds(read), std::chrono::seconds(draw)};
        }
    }
#endif
    return limits;
}

Limits& current_limits() {
    static Limits limits = initial_limits();
    return limits;
}

Limits limits_now() {
    std::lock_guard lock(g_limits_mutex);
    return current_limits();
}

// One reader process and the core's end of its socket. Ending it kills and reaps the process.
struct Process {
    pid_t pid = -1;
    int fd = -1;
    std::uint64_t memory_bytes = 0;  // its memory limit
    wire::Reader reader{-1, 0};
    Clock::time_point idle_since{};

    Process(pid_t p, int f, std::uint64_t memory) : pid(p), fd(f), memory_bytes(memory), reader(f, MAX_ANSWER_BYTES) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        ::close(fd);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::expected<std::unique_ptr<Process>, std::string> start_reader(std::uint64_t memory_bytes) {
    const char* cannot = "the document reader could not be started";
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return std::unexpected(errno_text(cannot, errno));
    }
    int child = sv[1];
    // Put onto descriptor 3 by a dup2, which must not be onto itself (that would keep close-on-exec).
    if (child <= SOCKET_FD) {
        child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, SOCKET_FD + 1);
        ::close(sv[1]);
        if (child < 0) {
            ::close(sv[0]);
            return std::unexpected(errno_text(cannot, errno));
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);  // what libraries print never mixes with the core's output
    posix_spawn_file_actions_adddup2(&actions, child, SOCKET_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, SOCKET_FD + 1);
    posix_spawnattr_t attr;
    util::init_clean_spawn(attr);
    const std::string memory = std::to_string(memory_bytes);
    char* argv[] = {const_cast<char*>("velnor"), const_cast<char*>(READER_FLAG.data()),
                    const_cast<char*>(memory.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, SELF, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(child);
    if (rc != 0) {
        ::close(sv[0]);
        return std::unexpected(errno_text(cannot, rc));
    }
    return std::make_unique<Process>(pid, sv[0], memory_bytes);
}

wire::Kind kind_of(Operation op) {
    switch (op) {
        case Operation::Read: return wire::Kind::Read;
        case Operation::PageCount: return wire::Kind::PageCount;
        case Operation::PageSize: return wire::Kind::PageSize;
        case Operation::Render: return wire::Kind::Render;
    }
    return wire::Kind::Read;
}

std::string float_text(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One set of readers: at most `capacity` at a time, started when a call finds none free.
class Pool {
public:
    explicit Pool(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    std::expected<Answer, std::string> run(const Request& request, const Limits& limits) {
        const std::chrono::seconds allowed = request.operation == Operation::Read ? limits.read : limits.draw;
        const wire::Message message{kind_of(request.operation),
                                    {std::to_string(allowed.count()), request.path, std::to_string(request.page),
                                     float_text(request.scale)}};
        // A reader that ended while it was unused cannot take the request: a fresh one is asked once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto taken = take(limits.memory_bytes);
            if (!taken) return std::unexpected(taken.error());
            std::unique_ptr<Process> reader = std::move(*taken);
            if (!wire::send(reader->fd, message)) {
                lose(std::move(reader));
                continue;
            }
            return await(std::move(reader), Clock::now() + allowed);
        }
        return std::unexpected(std::string("the document reader could not be started"));
    }

    // Ends every unused reader (so that the next ones start with new limits).
    void end_unused() {
        std::vector<std::unique_ptr<Process>> ended;
        {
            std::lock_guard lock(mutex_);
            live_ -= idle_.size();
            ended.swap(idle_);
        }
        changed_.notify_all();
    }

private:
    std::expected<Answer, std::string> await(std::unique_ptr<Process> reader, Clock::time_point deadline) {
        for (;;) {
            auto message = reader->reader.next(deadline);
            if (!message) break;
            const auto& f = message->fields;
            if (message->kind == wire::Kind::Line && f.size() == 1) {
                std::string_view line = f[0];
                if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
                extractor::write_diagnostic(line);
                continue;
            }
            if ((message->kind == wire::Kind::Answered || message->kind == wire::Kind::Failed) && f.size() == 1) {
                Answer answer{message->kind == wire::Kind::Answered, std::move(message->fields[0])};
                if (reader->memory_bytes == limits_now().memory_bytes) {
                    give_back(std::move(reader));
                } else {
                    lose(std::move(reader));  // the limits changed meanwhile
                }
                return answer;
            }
            break;  // BeyondLimits, or anything unexpected
        }
        lose(std::move(reader));
        return std::unexpected(std::string(BEYOND_LIMITS));
    }

    std::expected<std::unique_ptr<Process>, std::string> take(std::uint64_t memory_bytes) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !idle_.empty() || live_ < capacity_; });
            if (!idle_.empty()) {
                auto reader = std::move(idle_.back());
                idle_.pop_back();
                return reader;
            }
            ++live_;
        }
        auto started = start_reader(memory_bytes);
        if (!started) {
            {
                std::lock_guard lock(mutex_);
                --live_;
            }
            changed_.notify_all();
        }
        return started;
    }

    void give_back(std::unique_ptr<Process> reader) {
        reader->idle_since = Clock::now();
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(reader));
            if (idle_.size() > WARM && !trimming_) {
                trimming_ = true;
                std::thread([this] { trim_unused(); }).detach();
            }
        }
        changed_.notify_all();
    }

    void lose(std::unique_ptr<Process> reader) {
        reader.reset();  // killed and reaped before another may start
        {
            std::lock_guard lock(mutex_);
            --live_;
        }
        changed_.notify_all();
    }

    // Ends the unused readers beyond WARM once they have been unused for LINGER; leaves when none is left.
    void trim_unused() {
        std::unique_lock lock(mutex_);
        while (idle_.size() > WARM) {
            changed_.wait_for(lock, LINGER / 4);
            std::vector<std::unique_ptr<Process>> ended;
            const auto now = Clock::now();
            // The most recently used stay at the back: end from the front.
            while (idle_.size() > WARM && now - idle_.front()->idle_since >= LINGER) {
                ended.push_back(std::move(idle_.front()));
                idle_.erase(idle_.begin());
                --live_;
            }
            if (!ended.empty()) {
                lock.unlock();
                ended.clear();
                changed_.notify_all();
                lock.lock();
            }
        }
        trimming_ = false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Process>> idle_;
    std::size_t live_ = 0;
    std::size_t capacity_;
    bool trimming_ = false;
};

// Never destroyed: calls may still run on other threads while the process ends.
Pool& reading_pool() {
    static Pool* pool = new Pool(util::usable_cores());
    return *pool;
}
Pool& drawing_pool() {
    static Pool* pool = new Pool(util::usable_cores());
    return *pool;
}

}  // namespace

std::expected<Answer, std::string> call(const Request& request) {
    Pool& pool = request.operation == Operation::Read ? reading_pool() : drawing_pool();
    ++g_calls;
    return pool.run(request, limits_now());
}

#ifdef VELNOR_TESTING
namespace testing {
void set_limits(const Limits& limits) {
    {
        std::lock_guard lock(g_limits_mutex);
        current_limits() = limits;
    }
    reading_pool().end_unused();
    drawing_pool().end_unused();
}
Limits limits() { return limits_now(); }
int calls_made() { return g_calls; }
}  // namespace testing
#endif

}  // namespace velnor::pdf_worker
