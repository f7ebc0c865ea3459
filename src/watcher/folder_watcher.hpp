#pragma once
// The running folder watch: a notifier on the folder, and a thread that imports every PDF created there
// and emits each outcome as "auto-scan-result".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/watcher.hpp"
#include "watcher/channel.hpp"
#include "watcher/notifier.hpp"

namespace velnor::framework {
class AppHandle;
}

namespace velnor::watcher {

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
// Only creation events count; each of their paths with a PDF extension is imported after the settle wait
// and its result emitted.
void process_events(EventChannel::Receiver events, StopChannel::Receiver stop, framework::AppHandle& app,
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
    std::optional<std::string> start(framework::AppHandle& app, const std::string& path, bool recursive);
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

}  // namespace velnor::watcher
