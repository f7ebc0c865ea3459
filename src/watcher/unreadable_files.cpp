#include "watcher/unreadable_files.hpp"

#include <string>

#include "database/connection.hpp"
#include "database/settings.hpp"

namespace velnor::watcher::unreadable_files {
namespace {

// One row of the store's internal state per file: "unreadable_file:<path>" =
// "<size>:<mtime in ns>:<ctime in ns>:<device>:<inode>". Rows of earlier versions hold only the first two
// fields; they never match, so such a file is read once more and then remembered or forgotten anew.
std::string key_of(const std::filesystem::path& file) { return "unreadable_file:" + file.native(); }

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
    (void)database::connection::with_connection([&](database::Connection& c) {
        return database::queries::set_sync_state(c, key_of(file), text_of(stamp));
    });
}

void forget(const std::filesystem::path& file) {
    (void)database::connection::with_connection(
        [&](database::Connection& c) { return database::queries::remove_sync_state(c, key_of(file)); });
}

}  // namespace velnor::watcher::unreadable_files
