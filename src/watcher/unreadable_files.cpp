#include "watcher/unreadable_files.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "database/connection.hpp"
#include "database/settings.hpp"

namespace velnor::watcher::unreadable_files {
namespace {

// One row of the store's internal state per file: "unreadable_file:<path>" = "<size>:<mtime in ns>".
std::string key_of(const std::filesystem::path& file) { return "unreadable_file:" + file.native(); }

std::optional<std::string> stamp_of(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    return std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(ns);
}

}  // namespace

Known known(const std::filesystem::path& file) {
    using database::Connection;
    auto stored = database::connection::with_connection(
        [&](Connection& c) { return database::queries::get_sync_state(c, key_of(file)); });
    if (!stored || !*stored) return Known::No;
    return **stored == stamp_of(file) ? Known::Unchanged : Known::Changed;
}

void remember(const std::filesystem::path& file) {
    auto stamp = stamp_of(file);
    if (!stamp) return;
    (void)database::connection::with_connection(
        [&](database::Connection& c) { return database::queries::set_sync_state(c, key_of(file), *stamp); });
}

void forget(const std::filesystem::path& file) {
    (void)database::connection::with_connection(
        [&](database::Connection& c) { return database::queries::remove_sync_state(c, key_of(file)); });
}

}  // namespace velnor::watcher::unreadable_files
