/*
 * Finds the user's home directory and the application's data folder from the environment, falling
 * back to the user database. It only builds paths and creates nothing.
 */
#include "platform/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velnor::platform {
namespace {

constexpr const char* APP_FOLDER = "Velnor";

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset.
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
    if (auto home = env_path("HOME")) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, and then a 16384-byte buffer is used.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A zero return with a null result means the user has no entry. An empty home field also
    // counts as unknown.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> data_directory() {
    // A relative XDG_DATA_HOME is ignored, and the home-based path is used.
    if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg / APP_FOLDER;
    auto home = home_directory();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / APP_FOLDER;
}

}  // namespace velnor::platform
