#pragma once
// File-system change notifier on inotify. It reports the changes inside one watched folder (and, when
// asked, every folder below it, new ones included as they appear) from a thread of its own to a handler.
//
// A file counts as created when it is closed after the writing that created it, when it is moved into a
// watched folder, or when it is made as a link to a regular file: a bare creation comes before the
// file's bytes are written, so it is reported as Other, and closing a file that existed before the
// write began is a modification. Files found in a folder that appears below a recursive watch are
// reported as created too (they may have been written before the folder was watched). Folders
// themselves are never reported as created.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velnor::watcher {

enum class EventKind { Create, Modify, Remove, Rename, Access, Other };

struct FileEvent {
    EventKind kind = EventKind::Other;
    std::vector<std::filesystem::path> paths;
};

struct NotifyError {
    enum class Kind { Io, PathNotFound, WatchLimit, QueueOverflow };
    Kind kind = Kind::Io;
    std::optional<int> os_code;
    std::vector<std::filesystem::path> paths;

    // e.g. "No such file or directory (os error 2)", "OS file watch limit reached."
    std::string to_string() const;
    // e.g. Error { kind: Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }), paths: ["/x"] }
    std::string debug() const;

    static NotifyError from_errno(int err, std::filesystem::path path);
};

using NotifyItem = std::variant<FileEvent, NotifyError>;
// Called on the notifier's thread, one item at a time.
using NotifyHandler = std::function<void(NotifyItem)>;

class Notifier {
public:
    // A notifier delivering to `handler`, its thread running; or the error of creating its inotify queue.
    static std::variant<std::unique_ptr<Notifier>, NotifyError> create(NotifyHandler handler);

    // Stops delivery: the thread ends and is joined, the handler is released.
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Watches one folder, and every folder below it when `recursive` (symbolic links to folders are
    // followed; a folder reached twice is watched once). Nothing is reported for what is already there.
    std::optional<NotifyError> watch(const std::filesystem::path& folder, bool recursive);

    struct Impl;

private:
    explicit Notifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::watcher
