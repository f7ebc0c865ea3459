#include "util/database_target.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>

#include "util/safe_write.hpp"

namespace velnor::util {
namespace {

constexpr std::array<std::string_view, 4> SUFFIXES = {"", "-wal", "-shm", "-journal"};

std::mutex g_mutex;
std::filesystem::path g_file;  // empty until a store is opened

std::filesystem::path protected_file() {
    std::lock_guard lock(g_mutex);
    return g_file;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::filesystem::path folder_of(const std::filesystem::path& p) {
    return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

}  // namespace

void protect_database_file(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    g_file = file;
}

Result<void> refuse_database_target(const std::string& path) {
    const std::filesystem::path file = protected_file();
    if (file.empty() || path.empty()) return {};
    auto refused = [] { return Result<void>(std::unexpect, AppError::io(IoError{std::nullopt, std::string(DATABASE_TARGET_REASON)})); };
    const std::filesystem::path target = through_links(path);

    struct stat at {};
    if (::stat(target.c_str(), &at) == 0) {
        for (auto suffix : SUFFIXES) {
            struct stat own {};
            if (::stat((file.string() + std::string(suffix)).c_str(), &own) == 0 && same_file(at, own)) return refused();
        }
    }
    // A file of the store's names that does not exist yet (a log SQLite has not made, or has removed) is known
    // by its folder and name.
    const std::string name = target.filename().string(), base = file.filename().string();
    bool named = false;
    for (auto suffix : SUFFIXES) named = named || name == base + std::string(suffix);
    if (!named) return {};
    struct stat folder {}, store_folder {};
    if (::stat(folder_of(target).c_str(), &folder) == 0 && ::stat(folder_of(file).c_str(), &store_folder) == 0 &&
        same_file(folder, store_folder)) {
        return refused();
    }
    return {};
}

bool is_database_refusal(const AppError& e) {
    return e.kind() == AppError::Kind::Io && e.payload_text() == DATABASE_TARGET_REASON;
}

}  // namespace velnor::util
