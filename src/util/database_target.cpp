#include "util/database_target.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <span>

#include "util/safe_write.hpp"

namespace velnor::util {
namespace {

constexpr std::array<std::string_view, 4> STORE_SUFFIXES = {"", "-wal", "-shm", "-journal"};
constexpr std::array<std::string_view, 1> LOCK_SUFFIXES = {""};

// A protected file, the companions named by its suffixes, and the reason a write aimed at them is refused with.
struct Protected {
    std::filesystem::path file;  // empty until named
    std::span<const std::string_view> suffixes;
    std::string_view reason;
};

std::mutex g_mutex;
std::filesystem::path g_store, g_lock;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::filesystem::path folder_of(const std::filesystem::path& p) {
    return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

// Whether `target` (no link; `at` its status when it exists) is one of the files of `own`.
bool aimed_at(const std::filesystem::path& target, const struct stat* at, const Protected& own) {
    if (own.file.empty()) return false;
    if (at) {
        for (auto suffix : own.suffixes) {
            struct stat st {};
            if (::stat((own.file.string() + std::string(suffix)).c_str(), &st) == 0 && same_file(*at, st)) return true;
        }
    }
    // A file of the protected names that does not exist yet (a log SQLite has not made, or has removed, a lock
    // file deleted) is known by its folder and name.
    const std::string name = target.filename().string(), base = own.file.filename().string();
    bool named = false;
    for (auto suffix : own.suffixes) named = named || name == base + std::string(suffix);
    if (!named) return false;
    struct stat folder {}, own_folder {};
    return ::stat(folder_of(target).c_str(), &folder) == 0 && ::stat(folder_of(own.file).c_str(), &own_folder) == 0 &&
           same_file(folder, own_folder);
}

}  // namespace

void protect_database_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    g_store = file;
}

void protect_lock_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    g_lock = file;
}

Result<void> refuse_database_target(const std::string& path) {
    if (path.empty()) return {};
    std::array<Protected, 2> own;
    {
        std::lock_guard lock(g_mutex);
        own = {Protected{g_store, STORE_SUFFIXES, DATABASE_TARGET_REASON}, Protected{g_lock, LOCK_SUFFIXES, LOCK_TARGET_REASON}};
    }
    const std::filesystem::path target = through_links(path);
    struct stat at {};
    const bool exists = ::stat(target.c_str(), &at) == 0;
    for (const Protected& p : own) {
        if (aimed_at(target, exists ? &at : nullptr, p)) {
            return Result<void>(std::unexpect, AppError::io(IoError{std::nullopt, std::string(p.reason)}));
        }
    }
    return {};
}

bool is_database_refusal(const AppError& e) {
    return e.kind() == AppError::Kind::Io &&
           (e.payload_text() == DATABASE_TARGET_REASON || e.payload_text() == LOCK_TARGET_REASON);
}

}  // namespace velnor::util
