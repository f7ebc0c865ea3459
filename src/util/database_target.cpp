#include "util/database_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <span>
#include <vector>

#include "util/safe_write.hpp"

namespace velnor::util {
namespace {

constexpr std::array<std::string_view, 4> STORE_SUFFIXES = {"", "-wal", "-shm", "-journal"};
constexpr std::array<std::string_view, 1> LOCK_SUFFIXES = {""};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::filesystem::path folder_of(const std::filesystem::path& p) {
    return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

// A protected file and the companions named by its suffixes, held by descriptors rather than by path, so that
// they stay known when their folder or the files themselves are moved or renamed. The descriptors are O_PATH:
// closing one never drops a lock SQLite holds on the file, and each keeps its file's inode number from being
// given to another file.
class Protected {
public:
    constexpr Protected(std::span<const std::string_view> suffixes, std::string_view reason)
        : suffixes_(suffixes), reason_(reason) {}

    std::string_view reason() const { return reason_; }

    // Protects `file` (nothing when empty) in place of the one named before. A folder that cannot be opened
    // protects nothing: the store or the lock could not be opened in it either.
    void name(const std::filesystem::path& file) {
        for (int fd : files_) ::close(fd);
        files_.clear();
        if (folder_ >= 0) ::close(folder_);
        folder_ = -1;
        if (file.empty()) return;
        folder_ = ::open(folder_of(file).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ < 0) return;
        base_ = file.filename().string();
        for (auto suffix : suffixes_) {
            int fd = ::openat(folder_, (base_ + std::string(suffix)).c_str(), O_PATH | O_CLOEXEC);
            if (fd >= 0) files_.push_back(fd);
        }
    }

    // Whether `target` (no link; `at` the statuses of the file it names and of its own entry) is one of these
    // files: one of those that existed when named, one standing under their names in the folder now, or a
    // name of theirs in the folder whether or not a file has it.
    bool aimed_at(const std::filesystem::path& target, std::span<const struct stat> at) const {
        if (folder_ < 0) return false;
        auto is_target = [&](const struct stat& own) {
            for (const struct stat& st : at)
                if (same_file(st, own)) return true;
            return false;
        };
        struct stat own {};
        for (int fd : files_)
            if (::fstat(fd, &own) == 0 && is_target(own)) return true;
        for (auto suffix : suffixes_)
            if (::fstatat(folder_, (base_ + std::string(suffix)).c_str(), &own, 0) == 0 && is_target(own)) return true;
        // A file of these names that does not exist (a log SQLite has not made yet, a lock file deleted) is
        // known by its name in the folder.
        const std::string name = target.filename().string();
        bool named = false;
        for (auto suffix : suffixes_) named = named || name == base_ + std::string(suffix);
        if (!named) return false;
        struct stat folder {};
        return ::stat(folder_of(target).c_str(), &folder) == 0 && ::fstat(folder_, &own) == 0 && same_file(folder, own);
    }

private:
    std::span<const std::string_view> suffixes_;
    std::string_view reason_;
    int folder_ = -1;         // the folder the file was named in; -1 when none is protected
    std::string base_;        // the file's name in it
    std::vector<int> files_;  // the files of the protected names that existed when named
};

std::mutex g_mutex;
constinit Protected g_store(STORE_SUFFIXES, DATABASE_TARGET_REASON);  // guarded by g_mutex
constinit Protected g_lock(LOCK_SUFFIXES, LOCK_TARGET_REASON);        // guarded by g_mutex

}  // namespace

void protect_database_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    g_store.name(file);
}

void protect_lock_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    g_lock.name(file);
}

Result<void> refuse_database_target(const std::string& path) {
    if (path.empty()) return {};
    // The file the path names, and the entry at the end of its links, which a writer's rename would replace.
    const std::filesystem::path target = through_links(path);
    std::array<struct stat, 2> found {};
    std::size_t count = 0;
    if (::stat(target.c_str(), &found[count]) == 0) ++count;
    if (::lstat(target.c_str(), &found[count]) == 0) ++count;
    std::lock_guard lock(g_mutex);
    for (const Protected* p : {&g_store, &g_lock}) {
        if (p->aimed_at(target, std::span(found).first(count))) {
            return Result<void>(std::unexpect, AppError::io(IoError{std::nullopt, std::string(p->reason())}));
        }
    }
    return {};
}

bool is_database_refusal(const AppError& e) {
    return e.kind() == AppError::Kind::Io &&
           (e.payload_text() == DATABASE_TARGET_REASON || e.payload_text() == LOCK_TARGET_REASON);
}

}  // namespace velnor::util
