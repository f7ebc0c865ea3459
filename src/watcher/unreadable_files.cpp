#include "watcher/unreadable_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/settings.hpp"

namespace velnor::watcher::unreadable_files {
namespace {

// One row of the store's internal state per file: "unreadable_file:<path>" =
// "<size>:<mtime in ns>:<ctime in ns>:<device>:<inode>". Rows of earlier versions hold only the first two
// fields; they never match, so such a file is read once more and then remembered or forgotten anew.
constexpr std::string_view KEY_PREFIX = "unreadable_file:";

std::string key_of(const std::filesystem::path& file) { return std::string(KEY_PREFIX) + file.native(); }

std::string text_of(const util::FileStamp& s) {
    return std::to_string(s.size) + ":" + std::to_string(s.mtime_ns) + ":" + std::to_string(s.ctime_ns) + ":" +
           std::to_string(static_cast<unsigned long long>(s.device)) + ":" +
           std::to_string(static_cast<unsigned long long>(s.inode));
}

}  // namespace

Known known(const std::filesystem::path& file, const std::optional<util::FileStamp>& now) {
    using database::Connection;
    auto stored = database::connection::with_connection(
        [&](Connection& c) { return database::queries::get_sync_state(c, key_of(file)); });
    if (!stored || !*stored) return Known::No;
    return now && **stored == text_of(*now) ? Known::Unchanged : Known::Changed;
}

void remember(const std::filesystem::path& file, const util::FileStamp& stamp) {
    (void)database::connection::with_connection([&](database::Connection& c) -> Result<void> {
        VELNOR_TRY(database::queries::set_sync_state(c, key_of(file), text_of(stamp)));
        return database::queries::keep_latest_sync_state(c, KEY_PREFIX, MAX_REMEMBERED);
    });
}

void forget(const std::filesystem::path& file) {
    (void)database::connection::with_connection(
        [&](database::Connection& c) { return database::queries::remove_sync_state(c, key_of(file)); });
}

void forget_missing(const std::filesystem::path& folder) {
    std::string within = std::string(KEY_PREFIX) + folder.native();
    if (!folder.empty() && within.back() != '/') within += '/';
    auto keys = database::connection::with_connection(
        [&](database::Connection& c) { return database::queries::sync_state_keys(c, within); });
    if (!keys) return;
    // Looked at without the store's lock: a folder on a slow disk keeps no other store access waiting.
    std::vector<std::string> gone;
    for (std::string& key : *keys) {
        struct stat st {};
        const std::string file = key.substr(KEY_PREFIX.size());
        if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) gone.push_back(std::move(key));
    }
    if (gone.empty()) return;
    (void)database::connection::with_connection([&](database::Connection& c) -> Result<void> {
        for (const std::string& key : gone) VELNOR_TRY(database::queries::remove_sync_state(c, key));
        return {};
    });
}

}  // namespace velnor::watcher::unreadable_files
