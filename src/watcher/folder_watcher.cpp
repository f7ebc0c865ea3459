/*
 * Runs a folder watch: start() checks the folder, creates a Notifier whose handler pushes every
 * item into an event channel, and starts a thread running process_events, which keeps only
 * creation events, waits the settle time for each PDF path and then calls the file handler. stop()
 * sends a stop message and drops the notifier, which drops the event sender and so closes the
 * channel. A stopped thread ends on its own. Finished threads are joined and dropped at the next
 * start(); the destructor joins the rest after ThreadControl::end cuts their settle waits short.
 */
#include "watcher/folder_watcher.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/text.hpp"

namespace velnor::watcher {
namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return util::from_utf8_lossy(p.native()); }

bool has_pdf_extension(const fs::path& p) {
    const std::string ext = p.extension().native();  // ".pdf"; empty for "x" and ".pdf"
    // Only a dot plus exactly three letters can match: ".PDF" passes, while ".pdfx" fails on size.
    if (ext.size() != 4 || ext[0] != '.') return false;
    static constexpr char PDF[] = "pdf";
    for (int i = 0; i < 3; ++i) {
        char c = ext[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != PDF[i]) return false;
    }
    return true;
}

std::optional<std::string> check_folder(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "Path does not exist: " + path;
    if (!S_ISDIR(st.st_mode)) return "Path is not a directory: " + path;
    return std::nullopt;
}

// shutdown is read under the mutex so that end() can wake a wait(); done is atomic because
// reap_finished reads it without taking the lock.
struct ThreadControl {
    std::mutex mutex;
    std::condition_variable changed;
    bool shutdown = false;
    std::atomic<bool> done{false};

    bool shutting_down() {
        std::lock_guard lock(mutex);
        return shutdown;
    }
    // Waits `d`; false when the process is ending meanwhile.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        // The predicate wait returns true only when shutdown was set. So a 500 ms settle that
        // simply elapses gives true, and one cut short by end() gives false.
        return !changed.wait_for(lock, d, [&] { return shutdown; });
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            shutdown = true;
        }
        changed.notify_all();
    }
};

struct FolderWatcher::Thread {
    // The thread's lambda holds its own copy of this pointer, so the control block lives as long
    // as either side uses it.
    std::shared_ptr<ThreadControl> control = std::make_shared<ThreadControl>();
    std::thread thread;
};

namespace {

#ifdef VELNOR_TESTING
std::mutex g_settles_mutex;
std::condition_variable g_settles_changed;
int g_settles = 0;

// Counted before the wait starts, so a test can learn that a settle is under way while it is still
// running.
void settle_begins() {
    {
        std::lock_guard lock(g_settles_mutex);
        ++g_settles;
    }
    g_settles_changed.notify_all();
}
#else
void settle_begins() {}
#endif

void write_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Hands on the PDFs of one creation event; false when the process is ending.
bool handle_created(const FileEvent& event, const FileHandler& on_file, const WatchTimings& timings,
                    ThreadControl* control) {
    for (const auto& path : event.paths) {
        if (!has_pdf_extension(path)) continue;
        settle_begins();
        if (control) {
            if (!control->wait(timings.settle)) return false;
        } else {
            std::this_thread::sleep_for(timings.settle);
        }
        on_file(path);
    }
    return true;
}

}  // namespace

void process_events(EventChannel::Receiver events, StopChannel::Receiver stop, const FileHandler& on_file,
                    WatchTimings timings, ThreadControl* control) {
    for (;;) {
        // The stop channel is checked before each wait, so a stop is noticed within one poll
        // interval, or after a settle wait that is already running.
        if (stop.try_recv().status == StopChannel::Status::Item) return;
        if (control && control->shutting_down()) return;
        auto next = events.recv_timeout(timings.poll);
        if (next.status == EventChannel::Status::Empty) continue;
        // Closed comes once the notifier is destroyed, which drops the sender held in its handler,
        // and the queue is empty.
        if (next.status == EventChannel::Status::Closed) return;
        if (auto* error = std::get_if<NotifyError>(&*next.item)) {
            write_line("Watch error: " + error->debug());
            continue;
        }
        const auto& event = std::get<FileEvent>(*next.item);
        // The notifier reports a bare creation as Other and the finished file as Create, so only
        // Create is passed on.
        if (event.kind != EventKind::Create) continue;
        if (!handle_created(event, on_file, timings, control)) return;
    }
}

FolderWatcher::FolderWatcher(WatchTimings timings) : timings_(timings) {}

FolderWatcher::~FolderWatcher() {
    stop();
    // Shutdown is signalled before joining, so threads in a settle wait leave at once and skip the
    // handler.
    for (auto& t : threads_) t->control->end();
    for (auto& t : threads_)
        if (t->thread.joinable()) t->thread.join();
}

void FolderWatcher::reap_finished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->control->done) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<std::string> FolderWatcher::start(FileHandler on_file, const std::string& path, bool recursive) {
    // The old watch is stopped first, so an error below leaves nothing running and status()
    // reports not running.
    stop();
    reap_finished();
    if (auto bad = check_folder(path)) return bad;

    auto [event_tx, event_rx] = EventChannel::make();
    auto [stop_tx, stop_rx] = StopChannel::make();
    // The only event sender lives in this handler, so the channel closes when the notifier is
    // destroyed.
    auto created = Notifier::create([tx = std::move(event_tx)](NotifyItem item) { tx.send(std::move(item)); });
    if (auto* error = std::get_if<NotifyError>(&created)) return "Failed to create watcher: " + error->to_string();
    auto notifier = std::move(std::get<std::unique_ptr<Notifier>>(created));
    if (auto error = notifier->watch(path, recursive)) return "Failed to watch path: " + error->to_string();

    auto thread = std::make_unique<Thread>();
    try {
        thread->thread = std::thread(
            [events = std::move(event_rx), stop = std::move(stop_rx), on_file = std::move(on_file), timings = timings_,
             control = thread->control]() mutable {
                process_events(std::move(events), std::move(stop), on_file, timings, control.get());
                // Set only after process_events returns, so reap_finished can join this thread
                // without waiting long.
                control->done = true;
            });
    } catch (const std::system_error& e) {
        return std::string("Failed to start watcher thread: ") + e.what();
    }
    threads_.push_back(std::move(thread));

    // State is set only after every step has succeeded.
    watcher_ = std::move(notifier);
    watch_path_ = path;
    recursive_ = recursive;
    stop_sender_.emplace(std::move(stop_tx));
    return std::nullopt;
}

void FolderWatcher::stop() {
    if (stop_sender_) {
        // The send returns false if the thread has already left; that case needs no handling.
        stop_sender_->send(StopMessage{});
        stop_sender_.reset();
    }
    watcher_.reset();
    watch_path_.reset();
    recursive_ = false;
}

WatchStatus FolderWatcher::status() const {
    return WatchStatus{watcher_ != nullptr,
                           watch_path_ ? std::optional<std::string>(path_text(*watch_path_)) : std::nullopt,
                           recursive_};
}

#ifdef VELNOR_TESTING
namespace testing {
int settles_begun() {
    std::lock_guard lock(g_settles_mutex);
    return g_settles;
}
bool await_settles(int n, std::chrono::seconds limit) {
    std::unique_lock lock(g_settles_mutex);
    return g_settles_changed.wait_for(lock, limit, [&] { return g_settles >= n; });
}
}  // namespace testing
#endif

}  // namespace velnor::watcher
