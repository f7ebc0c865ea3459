// The core's side of the document readers: starting them, handing them calls in the order the calls came (one
// reader of a set per document at a time), with their limits and deadlines, ending those that pass them, telling
// the reader's own limits from a deadline, a reader that died otherwise and one that never started on its call,
// and remembering for the rest of the run the documents that passed the limits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "extractor/diagnostic.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "pdf_worker/wire.hpp"
#include "util/cores.hpp"
#include "util/file_stamp.hpp"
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
// The exit status of a reader that found itself beyond its limits (reader.cpp).
constexpr int READER_BEYOND_LIMITS = 3;
constexpr std::string_view CANNOT_START = "the document reader could not be started";
// How often a reader that has not yet started on its call is looked at: one stopped is given up at once.
constexpr std::chrono::milliseconds START_CHECK{500};

std::mutex g_limits_mutex;
std::atomic<int> g_calls{0};

Limits initial_limits() {
    Limits limits;
#ifdef VELNOR_TESTING
    if (const char* text = std::getenv("VELNOR_PDF_WORKER_LIMITS")) {
        unsigned long long mib = 0, read = 0, draw = 0, read_wall = 0, draw_wall = 0;
        const int given = std::sscanf(text, "%llu:%llu:%llu:%llu:%llu", &mib, &read, &draw, &read_wall, &draw_wall);
        if (given >= 3) {
            limits.memory_bytes = mib << 20;
            limits.read = std::chrono::seconds(read);
            limits.draw = std::chrono::seconds(draw);
        }
        if (given == 5) {
            limits.read_wall = std::chrono::seconds(read_wall);
            limits.draw_wall = std::chrono::seconds(draw_wall);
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
        reap(true);
    }

    // Waits for the process to end, killing it first when asked; its wait status.
    int reap(bool kill_first) {
        if (reaped_) return status_;
        if (kill_first) ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status_;
    }

private:
    bool reaped_ = false;
    int status_ = 0;
};

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// A reader started, or why none could be.
struct Started {
    std::unique_ptr<Process> process;
    std::string error;
};

Started cannot_start(std::string_view why) { return Started{nullptr, std::string(why)}; }

Started start_reader(std::uint64_t memory_bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return cannot_start(errno_text(CANNOT_START, errno));
    }
    int child = sv[1];
    // Put onto descriptor 3 by a dup2, which must not be onto itself (that would keep close-on-exec).
    if (child <= SOCKET_FD) {
        child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, SOCKET_FD + 1);
        ::close(sv[1]);
        if (child < 0) {
            ::close(sv[0]);
            return cannot_start(errno_text(CANNOT_START, errno));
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
    const std::string parent = std::to_string(::getpid());  // the reader ends at once when this is gone
    char* argv[] = {const_cast<char*>("velnor"), const_cast<char*>(READER_FLAG.data()),
                    const_cast<char*>(memory.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, SELF, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(child);
    if (rc != 0) {
        ::close(sv[0]);
        return cannot_start(errno_text(CANNOT_START, rc));
    }
    return Started{std::make_unique<Process>(pid, sv[0], memory_bytes), {}};
}

// Starts every reader on one thread that lasts as long as the core. A reader is killed when the thread that
// started it ends (PR_SET_PDEATHSIG follows the thread, not the process), and calls come from threads that
// end: the threads of one batch, a folder watch's.
class Starter {
public:
    static Started start(std::uint64_t memory_bytes) {
        static Starter* starter = new Starter;  // never destroyed, like its thread
        return starter->run(memory_bytes);
    }

private:
    Starter() {
        std::thread([this] { serve(); }).detach();
    }

    Started run(std::uint64_t memory_bytes) {
        std::packaged_task<Started()> job([memory_bytes] { return start_reader(memory_bytes); });
        auto started = job.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        asked_.notify_one();
        return started.get();
    }

    [[noreturn]] void serve() {
        for (;;) {
            std::unique_lock lock(mutex_);
            asked_.wait(lock, [&] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable asked_;
    std::deque<std::packaged_task<Started()>> jobs_;
};

Started started_reader(std::uint64_t memory_bytes) {
    try {
        return Starter::start(memory_bytes);
    } catch (const std::system_error& e) {  // no thread to start it on
        return cannot_start(std::string(CANNOT_START) + ": " + e.what());
    }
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

// How a reader's call ended.
enum class Ending {
    Answered,    // an answer or its own failure text
    Limits,      // it passed its memory or processor limit
    TimedOut,    // it passed the wall-clock deadline
    NotStarted,  // it never started on the call: stopped, or gone quiet, while it waited
    Died,        // it ended otherwise: killed from outside (the out-of-memory killer too), a crash
};

struct Served {
    Ending ending = Ending::Died;
    Answer answer;
};

// Whether the process is stopped (by a signal or a tracer), so that it cannot take a call.
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');  // the name may hold anything, parentheses too
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'T' || line[close + 2] == 't');
}

#ifdef VELNOR_TESTING
std::mutex g_hook_mutex;
std::function<void()> g_started_hook;
#endif

void reader_started() {
#ifdef VELNOR_TESTING
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_started_hook;
    }
    if (hook) hook();
#endif
}

// What ended a reader that closed its end: SIGXCPU is its processor limit's, exit 3 its own report of a limit.
Ending ended(Process& reader) {
    const int status = reader.reap(false);
    const bool own = (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) ||
                     (WIFEXITED(status) && WEXITSTATUS(status) == READER_BEYOND_LIMITS);
    return own ? Ending::Limits : Ending::Died;
}

// Reads the reader's messages until its answer: first its start on the call, which must come within `allowed`
// (and is given up at once when the reader is stopped meanwhile), then the answer, within `allowed` from there.
Served await(Process& reader, std::chrono::seconds allowed) {
    const auto sent = Clock::now();
    bool started = false;
    auto deadline = sent + allowed;
    for (;;) {
        const auto wait_until = started ? deadline : std::min(deadline, Clock::now() + START_CHECK);
        auto message = reader.reader.next(wait_until);
        if (!message) {
            if (message.error() == wire::Ended::Malformed) return {Ending::Died, {}};
            // An ending before its start on the call is never the document's.
            if (message.error() == wire::Ended::Closed) return {started ? ended(reader) : Ending::Died, {}};
            if (started) return {Ending::TimedOut, {}};
            if (Clock::now() >= deadline || stopped(reader.pid)) return {Ending::NotStarted, {}};
            continue;
        }
        auto& f = message->fields;
        if (!started) {
            if (message->kind != wire::Kind::Started) return {Ending::Died, {}};  // nothing a reader sends first
            started = true;
            deadline = Clock::now() + allowed;
            reader_started();
            continue;
        }
        if (message->kind == wire::Kind::Line && f.size() == 1) {
            std::string_view line = f[0];
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            extractor::write_diagnostic(line);
            continue;
        }
        if ((message->kind == wire::Kind::Answered || message->kind == wire::Kind::Failed) && f.size() == 1) {
            return {Ending::Answered, Answer{message->kind == wire::Kind::Answered, std::move(f[0])}};
        }
        if (message->kind == wire::Kind::BeyondLimits) return {Ending::Limits, {}};
        return {Ending::Died, {}};  // nothing a reader sends
    }
}

// The two sets of readers (reading reports, drawing pages), each with the documents its calls found beyond the
// limits, under one lock. Each set has at most `capacity` readers at a time; a call takes one when every call
// that came before it into the same set has taken one, leaving out those whose document holds a reader of the set
// already: they wait for it, and calls for other documents go first.
class Readers {
public:
    std::expected<Answer, std::string> run(const Request& request, const Limits& limits) {
        Set& set = request.operation == Operation::Read ? reading_ : drawing_;
        const std::optional<util::FileStamp> before = util::file_stamp(request.path);
        Waiting me{request.operation, &request.path, before, document_of(request.path, before)};
        std::unique_ptr<Process> reader;
        {
            std::unique_lock lock(mutex_);
            if (refused(set, before, request.operation)) return std::unexpected(std::string(BEYOND_LIMITS));
            if (request.operation == Operation::Render) drop_waiting_draws(set, request.path);
            set.queue.push_back(&me);
            changed_.wait(lock, [&] {
                return me.dropped || refused(set, me.stamp, me.operation) ||
                       (next_to_run(set) == &me && (!set.idle.empty() || set.live < set.capacity));
            });
            if (!me.dropped) set.queue.remove(&me);
            changed_.notify_all();  // the next call in the queue may take a reader now
            if (me.dropped) return std::unexpected(std::string(DROPPED));
            if (refused(set, me.stamp, me.operation)) return std::unexpected(std::string(BEYOND_LIMITS));
            if (!set.idle.empty()) {
                reader = std::move(set.idle.back());
                set.idle.pop_back();
            } else {
                ++set.live;
            }
            set.serving.insert(me.document);
#ifdef VELNOR_TESTING
            note_run(request);
#endif
        }
        // From here the call holds one place of its set until it returns.
        const bool reading = request.operation == Operation::Read;
        const std::chrono::seconds cpu = reading ? limits.read : limits.draw;
        const std::chrono::seconds wall = reading ? limits.read_wall : limits.draw_wall;
        const wire::Message message{kind_of(request.operation),
                                    {std::to_string(cpu.count()), request.path, std::to_string(request.page),
                                     float_text(request.scale)}};
        int deaths = 0;
        for (;;) {
            const bool reused = reader != nullptr;
            if (!reused) {
                Started started = started_reader(limits.memory_bytes);
                if (!started.process) {
                    leave(set, me.document, nullptr);
                    return std::unexpected(std::move(started.error));
                }
                reader = std::move(started.process);
            }
            Served served;
            if (wire::send(reader->fd, message)) {
                at_work(reader->pid, true);
                served = await(*reader, wall);
                at_work(reader->pid, false);
            } else if (reused) {
                reader.reset();  // it ended while it was unused: a fresh one takes the call
                continue;
            }
            switch (served.ending) {
                case Ending::Answered:
                    if (reader->memory_bytes != limits_now().memory_bytes) reader.reset();  // the limits changed
                    leave(set, me.document, std::move(reader));
                    return std::move(served.answer);
                case Ending::Limits:
                    reader.reset();  // killed and reaped before another may start
                    if (before && util::file_stamp(request.path) == before) condemn(set, *before, request.operation);
                    leave(set, me.document, nullptr);
                    return std::unexpected(std::string(BEYOND_LIMITS));
                case Ending::TimedOut:
                    reader.reset();
                    leave(set, me.document, nullptr);
                    return std::unexpected(std::string(TIMED_OUT));
                case Ending::NotStarted:  // as good as dead: stopped while it waited for a call
                case Ending::Died:
                    reader.reset();
                    if (++deaths < 2) continue;  // once more, in a fresh reader
                    leave(set, me.document, nullptr);
                    return std::unexpected(std::string(STOPPED));
            }
        }
    }

    // Ends every unused reader (so that the next ones start with new limits).
    void end_unused() {
        std::vector<std::unique_ptr<Process>> ended;
        {
            std::lock_guard lock(mutex_);
            for (Set* set : {&reading_, &drawing_}) {
                set->live -= set->idle.size();
                for (auto& p : set->idle) ended.push_back(std::move(p));
                set->idle.clear();
            }
        }
        ended.clear();
        changed_.notify_all();
    }

#ifdef VELNOR_TESTING
    void set_capacity(std::size_t capacity) {
        {
            std::lock_guard lock(mutex_);
            for (Set* set : {&reading_, &drawing_}) set->capacity = capacity == 0 ? default_capacity() : capacity;
        }
        changed_.notify_all();
    }
    std::vector<pid_t> working() {
        std::lock_guard lock(mutex_);
        return working_;
    }
    std::vector<Request> run_so_far() {
        std::lock_guard lock(mutex_);
        return run_;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return reading_.queue.size() + drawing_.queue.size();
    }
#endif

private:
    // A document as the calls of a set tell it apart: the file it is (device and inode) when it can be examined,
    // else its path.
    struct Document {
        dev_t device = 0;
        ino_t inode = 0;
        std::string path;
        auto operator<=>(const Document&) const = default;
    };
    struct Waiting {
        Operation operation;
        const std::string* path;
        std::optional<util::FileStamp> stamp;
        Document document;
        bool dropped = false;
    };
    // A document found beyond the limits, as it was then. When its counting or sizing passed them (its
    // mere opening explodes) even its page sizes are refused; otherwise those cost nothing and are answered.
    struct Condemned {
        util::FileStamp stamp;
        bool opening = false;
    };
    using FileId = std::pair<dev_t, ino_t>;
    struct Set {
        std::size_t capacity = default_capacity();
        std::size_t live = 0;  // readers started and not ended, idle ones included
        std::vector<std::unique_ptr<Process>> idle;
        std::list<Waiting*> queue;  // in the order the calls came
        std::multiset<Document> serving;  // the documents of the calls holding a reader
        std::map<FileId, Condemned> condemned;  // what this set's calls found beyond the limits
        bool trimming = false;
    };

    static std::size_t default_capacity() { return std::max<std::size_t>(1, util::usable_cores()); }

    static Document document_of(const std::string& path, const std::optional<util::FileStamp>& stamp) {
        if (stamp) return Document{stamp->device, stamp->inode, {}};
        return Document{0, 0, path};
    }

    // The first call of the queue whose document holds no reader of the set: it takes the next reader.
    static const Waiting* next_to_run(const Set& set) {
        for (const Waiting* w : set.queue)
            if (!set.serving.contains(w->document)) return w;
        return nullptr;
    }

    static bool refused(const Set& set, const std::optional<util::FileStamp>& stamp, Operation op) {
        if (!stamp) return false;
        auto it = set.condemned.find({stamp->device, stamp->inode});
        if (it == set.condemned.end() || it->second.stamp != *stamp) return false;
        return op != Operation::PageSize || it->second.opening;
    }

    void condemn(Set& set, const util::FileStamp& stamp, Operation op) {
        {
            std::lock_guard lock(mutex_);
            Condemned& c = set.condemned[{stamp.device, stamp.inode}];
            if (c.stamp != stamp) c = Condemned{stamp, false};
            c.opening = c.opening || op == Operation::PageCount || op == Operation::PageSize;
        }
        changed_.notify_all();  // calls waiting for the same document are answered now
    }

    // A draw asked for a document makes the draws of it still waiting needless: the page or zoom they were
    // for is no longer on view. They are answered without a reader.
    void drop_waiting_draws(Set& set, const std::string& path) {
        bool any = false;
        for (auto it = set.queue.begin(); it != set.queue.end();) {
            if ((*it)->operation == Operation::Render && *(*it)->path == path) {
                (*it)->dropped = true;
                it = set.queue.erase(it);
                any = true;
            } else {
                ++it;
            }
        }
        if (any) changed_.notify_all();
    }

    // Gives the call's place back, with its reader when that may serve further calls.
    void leave(Set& set, const Document& document, std::unique_ptr<Process> reader) {
        {
            std::lock_guard lock(mutex_);
            set.serving.erase(set.serving.find(document));
            if (reader) {
                reader->idle_since = Clock::now();
                set.idle.push_back(std::move(reader));
                if (set.idle.size() > WARM && !set.trimming) {
                    set.trimming = true;
                    std::thread([this, &set] { trim_unused(set); }).detach();
                }
            } else {
                --set.live;
            }
        }
        changed_.notify_all();
    }

    // Ends the unused readers beyond WARM once they have been unused for LINGER; leaves when none is left.
    void trim_unused(Set& set) {
        std::unique_lock lock(mutex_);
        while (set.idle.size() > WARM) {
            changed_.wait_for(lock, LINGER / 4);
            std::vector<std::unique_ptr<Process>> ended;
            const auto now = Clock::now();
            // The most recently used stay at the back: end from the front.
            while (set.idle.size() > WARM && now - set.idle.front()->idle_since >= LINGER) {
                ended.push_back(std::move(set.idle.front()));
                set.idle.erase(set.idle.begin());
                --set.live;
            }
            if (!ended.empty()) {
                lock.unlock();
                ended.clear();
                changed_.notify_all();
                lock.lock();
            }
        }
        set.trimming = false;
    }

    void at_work([[maybe_unused]] pid_t pid, [[maybe_unused]] bool working) {
#ifdef VELNOR_TESTING
        std::lock_guard lock(mutex_);
        if (working) {
            working_.push_back(pid);
        } else {
            std::erase(working_, pid);
        }
#endif
    }

#ifdef VELNOR_TESTING
    void note_run(const Request& request) {
        if (run_.size() < 4096) run_.push_back(request);
    }
    std::vector<pid_t> working_;
    std::vector<Request> run_;
#endif

    std::mutex mutex_;
    std::condition_variable changed_;
    Set reading_, drawing_;
};

// Never destroyed: calls may still run on other threads while the process ends.
Readers& readers() {
    static Readers* r = new Readers;
    return *r;
}

}  // namespace

std::expected<Answer, std::string> call(const Request& request) {
    ++g_calls;
    return readers().run(request, limits_now());
}

#ifdef VELNOR_TESTING
namespace testing {
void set_limits(const Limits& limits) {
    {
        std::lock_guard lock(g_limits_mutex);
        current_limits() = limits;
    }
    readers().end_unused();
}
Limits limits() { return limits_now(); }
int calls_made() { return g_calls; }
void set_capacity(std::size_t readers_per_set) { readers().set_capacity(readers_per_set); }
std::vector<pid_t> readers_at_work() { return readers().working(); }
std::vector<Request> calls_run() { return readers().run_so_far(); }
std::size_t calls_waiting() { return readers().waiting(); }
void on_reader_started(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_started_hook = std::move(hook);
}
}  // namespace testing
#endif

}  // namespace velnor::pdf_worker
