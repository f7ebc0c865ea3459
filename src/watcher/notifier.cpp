#include "watcher/notifier.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "util/file_stamp.hpp"

namespace velnor::watcher {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// A file found in a new folder's listing may still be open for writing, or its close may already be on
// its way: it is reported once it has stayed unchanged this long, unless its own close or move event
// reports it first.
constexpr auto LISTING_QUIET = std::chrono::milliseconds(300);

std::string paths_debug(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(paths[i].native());
    }
    return out + "]";
}

bool is_under(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder.back() == '/' || path[folder.size()] == '/'));
}

// A link made to a regular file (a symbolic link, or a further hard link): it arrives finished, with no
// write to wait for.
bool is_link_to_file(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return S_ISREG(st.st_mode) && st.st_nlink > 1;
}

}  // namespace

std::string NotifyError::to_string() const {
    switch (kind) {
        case Kind::PathNotFound: return "No path was found.";
        case Kind::WatchLimit: return "OS file watch limit reached.";
        case Kind::QueueOverflow: return "Event queue overflowed: some changes were missed.";
        case Kind::Io: break;
    }
    if (os_code) return AppError::io_errno(*os_code).payload_text();
    return "Unknown I/O failure";
}

std::string NotifyError::debug() const {
    std::string kind_text;
    switch (kind) {
        case Kind::PathNotFound: kind_text = "PathNotFound"; break;
        case Kind::WatchLimit: kind_text = "MaxFilesWatch"; break;
        case Kind::QueueOverflow: kind_text = "QueueOverflow"; break;
        case Kind::Io:
            // AppError's Io debug form is "Io(Os { ... })", the same shape.
            kind_text = os_code ? AppError::io_errno(*os_code).debug() : "Io(Unknown)";
            break;
    }
    return "Error { kind: " + kind_text + ", paths: " + paths_debug(paths) + " }";
}

NotifyError NotifyError::from_errno(int err, fs::path path) {
    NotifyError e;
    e.kind = err == ENOENT ? Kind::PathNotFound : err == ENOSPC ? Kind::WatchLimit : Kind::Io;
    e.os_code = err;
    if (!path.empty()) e.paths.push_back(std::move(path));
    return e;
}

struct Notifier::Impl {
    struct Watch {
        fs::path path;
        bool recursive = false;
    };
    struct Listed {
        util::FileStamp stamp;
        std::chrono::steady_clock::time_point due;
        std::uint64_t order;  // files are reported in the order they were found
    };

    int inotify_fd = -1;
    int wake_fd = -1;
    NotifyHandler handler;
    std::thread thread;

    std::mutex mutex;  // guards the tables below: watch() runs on the caller's thread
    std::unordered_map<int, Watch> watches;
    std::unordered_map<std::string, Listed> listed;  // found in listings, not yet reported
    // Files created under a watch whose close after writing has not come yet: only that close counts as
    // a creation; closing a file that existed before is a modification.
    std::unordered_set<std::string> created;
    std::uint64_t listed_count = 0;
    // Folders moved away in the batch being read, by cookie: moved within the tree when the matching
    // arrival follows, else out of it.
    std::unordered_map<std::uint32_t, fs::path> departing;
    std::unordered_set<std::uint32_t> moved_out_cookies;

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Watches `folder` and, when recursive, the folders below it; files met on the way are listed for a
    // later report when `list_files`. Failures below the top folder are skipped when the folder vanished
    // or cannot be entered; running out of watches fails the whole walk.
    std::optional<NotifyError> add_tree(const fs::path& folder, bool recursive, bool list_files, bool top) {
        int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), WATCH_MASK);
        if (wd < 0) {
            int err = errno;
            if (!top && (err == ENOENT || err == ENOTDIR || err == EACCES)) return std::nullopt;
            return NotifyError::from_errno(err, folder);
        }
        // The same folder reached again (a link back up the tree): watched once, walked once.
        if (!watches.emplace(wd, Watch{folder, recursive}).second) return std::nullopt;
        if (!recursive) return std::nullopt;

        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return std::nullopt;
        std::optional<NotifyError> failure;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            fs::path child = folder / name;
            struct stat st{};
            if (::stat(child.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                failure = add_tree(child, true, list_files, false);
                if (failure) break;
            } else if (S_ISREG(st.st_mode) && list_files) {
                if (auto s = util::file_stamp(child))
                    listed[child.native()] = Listed{*s, std::chrono::steady_clock::now() + LISTING_QUIET, listed_count++};
            }
        }
        ::closedir(dir);
        return failure;
    }

    void remove_tree(const fs::path& folder) {
        const std::string& prefix = folder.native();
        for (auto it = watches.begin(); it != watches.end();) {
            if (is_under(it->second.path.native(), prefix)) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Watches keep their folders across a move: only the paths they report change.
    void rename_tree(const fs::path& from, const fs::path& to) {
        const std::string& prefix = from.native();
        for (auto& [wd, w] : watches)
            if (is_under(w.path.native(), prefix)) w.path = to.native() + w.path.native().substr(prefix.size());
    }

    // Folders that left in the last batch without arriving elsewhere in the tree are no longer watched.
    void settle_departures() {
        for (auto& [cookie, folder] : departing) {
            remove_tree(folder);
            moved_out_cookies.insert(cookie);
        }
        departing.clear();
    }

    // The file's own event reports it: its listing entry is dropped.
    void forget_listed(const fs::path& p) { listed.erase(p.native()); }

    // Listed files that stayed unchanged for the quiet time are reported; changed ones wait again.
    void report_quiet_listings(std::vector<NotifyItem>& items) {
        auto now = std::chrono::steady_clock::now();
        std::vector<std::pair<std::uint64_t, fs::path>> quiet;
        for (auto it = listed.begin(); it != listed.end();) {
            if (it->second.due > now) {
                ++it;
                continue;
            }
            auto stamp = util::file_stamp(it->first);
            if (!stamp) {
                it = listed.erase(it);
            } else if (*stamp != it->second.stamp) {
                it->second.stamp = *stamp;
                it->second.due = now + LISTING_QUIET;
                ++it;
            } else {
                quiet.emplace_back(it->second.order, it->first);
                it = listed.erase(it);
            }
        }
        if (moved_out_cookies.size() > 256) moved_out_cookies.clear();
        if (quiet.empty()) return;
        std::sort(quiet.begin(), quiet.end());
        FileEvent event{EventKind::Create, {}};
        for (auto& [order, path] : quiet) event.paths.push_back(std::move(path));
        items.emplace_back(std::move(event));
    }

    // Milliseconds until the next listed file is due, or -1 (no timeout).
    int poll_timeout() const {
        if (listed.empty()) return -1;
        auto next = std::chrono::steady_clock::time_point::max();
        for (const auto& [path, l] : listed) next = std::min(next, l.due);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
        return ms < 0 ? 0 : static_cast<int>(ms) + 1;
    }

    void new_folder(const fs::path& p, bool report_files, std::vector<NotifyItem>& items) {
        if (auto err = add_tree(p, true, report_files, false)) items.emplace_back(std::move(*err));
    }

    void translate(const inotify_event& ev, std::vector<NotifyItem>& items) {
        if (ev.mask & IN_Q_OVERFLOW) {
            NotifyError e;
            e.kind = NotifyError::Kind::QueueOverflow;
            items.emplace_back(std::move(e));
            return;
        }
        auto it = watches.find(ev.wd);
        if (it == watches.end()) return;
        if (ev.mask & IN_IGNORED) {
            watches.erase(it);
            return;
        }
        const Watch w = it->second;
        const fs::path p = ev.len && ev.name[0] ? w.path / ev.name : w.path;
        const bool is_dir = ev.mask & IN_ISDIR;
        auto report = [&](EventKind kind) { items.emplace_back(FileEvent{kind, {p}}); };

        if (ev.mask & IN_CREATE) {
            if (is_dir) {
                if (w.recursive) new_folder(p, true, items);
            } else if (is_link_to_file(p)) {
                forget_listed(p);
                report(EventKind::Create);
            } else {
                created.insert(p.native());
                report(EventKind::Other);  // not yet written: its close reports it
            }
        }
        if (ev.mask & IN_MOVED_TO) {
            if (is_dir) {
                // A folder moved within the watched tree brings nothing new.
                if (auto from = departing.find(ev.cookie); from != departing.end()) {
                    rename_tree(from->second, p);
                    departing.erase(from);
                } else if (w.recursive) {
                    new_folder(p, moved_out_cookies.erase(ev.cookie) == 0, items);
                }
            } else {
                forget_listed(p);
                report(EventKind::Create);
            }
        }
        if ((ev.mask & IN_CLOSE_WRITE) && !is_dir) {
            const bool is_new = (created.erase(p.native()) + listed.erase(p.native())) > 0;
            report(is_new ? EventKind::Create : EventKind::Modify);
        }
        if (ev.mask & IN_MOVED_FROM) {
            if (is_dir && w.recursive) departing[ev.cookie] = p;
            created.erase(p.native());
            report(EventKind::Rename);
        }
        if (ev.mask & IN_DELETE) {
            created.erase(p.native());
            report(EventKind::Remove);
        }
        if (ev.mask & IN_DELETE_SELF) report(EventKind::Remove);
        if (ev.mask & IN_MOVE_SELF) report(EventKind::Rename);
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            int timeout;
            {
                std::lock_guard lock(mutex);
                timeout = poll_timeout();
            }
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;

            std::vector<NotifyItem> items;
            if (fds[1].revents & POLLIN) {
                ssize_t len = ::read(inotify_fd, buffer, sizeof buffer);
                if (len == 0 || (len < 0 && errno != EINTR && errno != EAGAIN)) {
                    deliver_one(NotifyError::from_errno(len < 0 ? errno : EIO, {}));
                    return;
                }
                std::lock_guard lock(mutex);
                for (ssize_t off = 0; off < len;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                    translate(*ev, items);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
                settle_departures();
            }
            {
                std::lock_guard lock(mutex);
                report_quiet_listings(items);
            }
            for (auto& item : items) deliver_one(std::move(item));
        }
    }

    void deliver_one(NotifyItem item) {
        try {
            handler(std::move(item));
        } catch (...) {
            // A handler that fails loses its item; delivery goes on.
        }
    }
};

std::variant<std::unique_ptr<Notifier>, NotifyError> Notifier::create(NotifyHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return NotifyError::from_errno(errno, {});
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return NotifyError::from_errno(errno, {});
    try {
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        NotifyError err;
        err.os_code = e.code().value();
        return err;
    }
    return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Notifier::~Notifier() {
    std::uint64_t one = 1;
    while (::write(impl_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::optional<NotifyError> Notifier::watch(const fs::path& folder, bool recursive) {
    std::lock_guard lock(impl_->mutex);
    return impl_->add_tree(folder, recursive, false, true);
}

}  // namespace velnor::watcher
