#pragma once
// The running folder watch: a notifier on the folder, and a thread that hands every PDF created there to
// the watch's file handler (which imports it and tells the page).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "watcher/channel.hpp"
#include "watcher/notifier.hpp"

namespace velnor::watcher {

struct WatchStatus {
    bool is_running = false;
    std::optional<std::string> path;
    bool recursive = false;

    bool operator==(const WatchStatus&) const = default;
};

// The path's text with ill-formed UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// True when the extension, lower-cased in ASCII, is "pdf".
bool has_pdf_extension(const std::filesystem::path& p);
// "Path does not exist: {}" or "Path is not a directory: {}" (following links), or none for a folder.
std::optional<std::string> check_folder(const std::string& path);

// Called on the watch's thread for each PDF created in the folder, once it has settled.
using FileHandler = std::function<void(const std::filesystem::path&)>;

struct StopMessage {};
using EventChannel = Channel<NotifyItem>;
using StopChannel = Channel<StopMessage>;

struct WatchTimings {
    // How long the thread waits for an event before it looks for a stop message again.
    std::chrono::milliseconds poll{100};
    // How long a created file is left alone before it is imported.
    std::chrono::milliseconds settle{500};
};

// Shared by a watcher thread and its FolderWatcher: tells the thread that the process is ending.
struct ThreadControl;

// The body of the watcher thread. Leaves when a stop message is waiting or the event channel is closed.
// Only creation events count; each of their paths with a PDF extension goes to `on_file` after the settle
// wait.
void process_events(EventChannel::Receiver events, StopChannel::Receiver stop, const FileHandler& on_file,
                    WatchTimings timings, ThreadControl* control = nullptr);

class FolderWatcher {
public:
    explicit FolderWatcher(WatchTimings timings = {});
    // Stops the watch and waits for every thread this watcher started, which skip what they have not
    // begun to import, so that nothing outlives the state it uses.
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Stops any running watch, then watches `path`; none, or the error text.
    std::optional<std::string> start(FileHandler on_file, const std::string& path, bool recursive);
    // Ends the running watch, if any; its thread ends on its own at its next turn.
    void stop();
    WatchStatus status() const;

private:
    struct Thread;
    void reap_finished();

    WatchTimings timings_;
    std::optional<StopChannel::Sender> stop_sender_;
    std::optional<std::string> watch_path_;
    std::unique_ptr<Notifier> watcher_;
    bool recursive_ = false;
    std::vector<std::unique_ptr<Thread>> threads_;
};

#ifdef VELNOR_TESTING
namespace testing {
// The settle waits begun since the process started (counted as they begin).
int settles_begun();
// Waits until `n` have begun; false when `limit` passes first.
bool await_settles(int n, std::chrono::seconds limit);
}  // namespace testing
#endif

}  // namespace velnor::watcher
