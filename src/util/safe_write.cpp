/*
 * Writes output so the target is never left half-written. Content goes to a temporary file in the
 * target's folder and is then renamed over the target (write_via_temp, OutputTarget) or placed
 * under the first free numbered name without replacing anything (write_new_via_temp). Temporary
 * names carry the writer's process id, so before a new temporary is made, the folder is cleared of
 * temporaries left by processes that no longer run. Symbolic links are followed to their final
 * target first, and paths that refuse_database_target rejects are turned away. An OutputTarget
 * keeps its temporary until commit; if it is destroyed uncommitted, the temporary is removed.
 */
#include "util/safe_write.hpp"

#include "util/database_target.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>

namespace velnor::util {
namespace {

constexpr int MAX_LINKS = 40;  // as the kernel's own limit for one path

}  // namespace

// Follows a chain of links, resolving a relative link against the folder of the link itself. It
// returns the first path that is not a link or cannot be read, and after 40 hops it returns the
// path it was given.
std::string through_links(const std::string& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current.string();
        // The buffer is one byte longer than the reported size, so a read that fills it (n ==
        // size) shows the link changed and is treated as unreadable. A link reporting size 0 gets
        // 4096 bytes.
        std::string text(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
        ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return current.string();
        text.resize(static_cast<std::size_t>(n));
        std::filesystem::path next = text;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return path;
}

namespace {

// Whether the file's permission bits let anyone write it; for other users, whether the system lets this one.
bool writable(const std::string& path, const struct stat& st) {
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ::access(path.c_str(), W_OK) == 0;
}

// Signal 0 only checks that the process exists. Only ESRCH counts as gone, so EPERM (running under
// another user) and pid <= 0 (which would address process groups) count as alive.
bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes the temporary files of processes that no longer run from `folder`.
void remove_leftovers(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        auto owner = temp_owner(e->d_name);
        // Skips this process's own temporaries and those of live processes. A file whose id now
        // belongs to an unrelated running process is also kept.
        if (!owner || *owner == ::getpid() || !process_gone(*owner)) continue;
        std::filesystem::path file = folder / e->d_name;
        struct stat st {};
        // Only regular files are removed, never links or folders that happen to match the name
        // form.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file.c_str());
    }
    ::closedir(dir);
}

// An empty folder means the name alone, relative to the working directory.
std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool held(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives `temp` the name `target` unless something holds it (false, errno EEXIST); a file system without the
// exclusive rename gets a hard link and the temporary name removed.
bool place_new(const std::string& temp, const std::string& target) {
    // RENAME_NOREPLACE fails with EEXIST when the target is held. EINVAL or ENOSYS means the flag
    // is unsupported, and link() also fails with EEXIST on a held target, so both routes keep the
    // no-overwrite rule.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(temp.c_str(), target.c_str()) != 0) return false;
    ::unlink(temp.c_str());
    return true;
}

constexpr int MAX_NAMES = 100000;

}  // namespace

// Finds the first free number, writes the temporary (passing the intended final name as the second
// argument), then places it. If another writer takes that name in the meantime, placement fails
// with EEXIST and the search continues from the next free number. For example, with names 1 and 2
// held it writes for 3; if 3 is taken first, it tries 4.
Result<std::string> write_new_via_temp(const std::string& folder, const std::function<std::string(int)>& name,
                                       const std::function<Result<void>(const std::string&, const std::string&)>& write) {
    auto free_from = [&](int n) {
        for (; n <= MAX_NAMES; ++n)
            if (!held(in_folder(folder, name(n)))) return n;
        return MAX_NAMES + 1;
    };
    int n = free_from(1);
    // All 100000 names are held.
    if (n > MAX_NAMES) return std::unexpected(AppError::io_errno(EEXIST));
    VELNOR_TRY(refuse_database_target(in_folder(folder, name(n))));
    remove_leftovers(folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder));
    std::random_device rd;
    const std::string temp = in_folder(folder, temp_name(::getpid(), rd()));
    if (auto r = write(temp, in_folder(folder, name(n))); !r) {
        ::unlink(temp.c_str());
        return std::unexpected(r.error());
    }
    for (; n <= MAX_NAMES; n = free_from(n + 1)) {
        const std::string target = in_folder(folder, name(n));
        if (auto r = refuse_database_target(target); !r) {
            ::unlink(temp.c_str());
            return std::unexpected(r.error());
        }
        if (place_new(temp, target)) return target;
        // Any error other than EEXIST ends the search and is reported with that errno.
        if (errno != EEXIST) break;
    }
    const int err = n > MAX_NAMES ? EEXIST : errno;
    ::unlink(temp.c_str());
    return std::unexpected(AppError::io_errno(err));
}

// The random number from std::random_device keeps the temporaries of one process apart.
std::string temp_name(long pid, unsigned long n) { return ".velnor-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp"; }

// Reads the process id back from a temporary name. For example, ".velnor-123-45.tmp" gives 123.
// Both parts must be non-empty runs of digits, and an id too large for a long gives nullopt.
std::optional<long> temp_owner(const std::string& name) {
    constexpr std::string_view head = ".velnor-", tail = ".tmp";
    std::string_view s = name;
    if (s.size() <= head.size() + tail.size() || !s.starts_with(head) || !s.ends_with(tail)) return std::nullopt;
    s = s.substr(head.size(), s.size() - head.size() - tail.size());
    auto dash = s.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == s.size()) return std::nullopt;
    auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digits(s.substr(0, dash)) || !digits(s.substr(dash + 1))) return std::nullopt;
    long pid = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + dash, pid);
    if (ec != std::errc() || end != s.data() + dash) return std::nullopt;
    return pid;
}

namespace {

// A fresh temporary-file name beside `path`, once the leftovers of dead processes are gone from its folder.
std::string temp_path_beside(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    remove_leftovers(folder);
    std::random_device rd;
    return (folder / temp_name(::getpid(), rd())).string();
}

}  // namespace

Result<OutputTarget> OutputTarget::open(const std::string& target) {
    VELNOR_TRY(refuse_database_target(target));
    OutputTarget out;
    out.target_ = through_links(target);
    struct stat st {};
    out.existed_ = ::stat(out.target_.c_str(), &st) == 0;
    // Only the character devices listed in OUTPUT_DEVICES are written in place, with no temporary.
    // Any other non-regular path is refused.
    if (out.existed_ && !S_ISREG(st.st_mode)) {
        bool device = S_ISCHR(st.st_mode) && std::find(std::begin(OUTPUT_DEVICES), std::end(OUTPUT_DEVICES),
                                                       out.target_) != std::end(OUTPUT_DEVICES);
        if (!device) return std::unexpected(AppError::io(IoError{std::nullopt, "not a regular file"}));
        out.write_path_ = out.target_;
        return out;
    }
    if (out.existed_ && !writable(out.target_, st)) return std::unexpected(AppError::io_errno(EACCES));
    // For a missing target, st stays zeroed, but mode_ is used only when existed_ is set.
    out.mode_ = st.st_mode & 07777;
    const std::string temp = temp_path_beside(out.target_);
    // O_EXCL guarantees a fresh file, never one that already had this name.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    ::close(fd);
    out.write_path_ = temp;
    out.temporary_ = true;
    return out;
}

OutputTarget::OutputTarget(OutputTarget&& o) noexcept
    : target_(std::move(o.target_)),
      write_path_(std::move(o.write_path_)),
      temporary_(o.temporary_),
      existed_(o.existed_),
      mode_(o.mode_) {
    // The moved-from object must not unlink the temporary that now belongs to this one.
    o.temporary_ = false;
}

OutputTarget::~OutputTarget() {
    if (temporary_) ::unlink(write_path_.c_str());
}

Result<void> OutputTarget::commit() {
    if (!temporary_) return {};
    // The replaced file keeps its permission bits because they are set on the temporary before the
    // rename.
    if (existed_) ::chmod(write_path_.c_str(), mode_);
    if (::rename(write_path_.c_str(), target_.c_str()) != 0) return std::unexpected(AppError::io_errno(errno));
    temporary_ = false;
    return {};
}

Result<void> write_via_temp(const std::string& target, const std::function<Result<void>(const std::string&)>& write) {
    VELNOR_TRY(refuse_database_target(target));
    const std::string path = through_links(target);
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    // Unlike OutputTarget::open, any existing non-regular path is handed to `write` directly.
    if (exists && !S_ISREG(st.st_mode)) return write(path);
    if (exists && !writable(path, st)) return std::unexpected(AppError::io_errno(EACCES));

    const std::string temp = temp_path_beside(path);
    auto r = write(temp);
    if (!r) {
        ::unlink(temp.c_str());
        return r;
    }
    if (exists) ::chmod(temp.c_str(), st.st_mode & 07777);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // errno is saved before unlink, which could overwrite it.
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(AppError::io_errno(err));
    }
    return {};
}

// Loops over partial writes and retries on EINTR. A zero-byte write sets errno to EIO, so a false
// result always leaves a cause in errno.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace velnor::util
