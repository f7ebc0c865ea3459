/*
 * Holds the one process-wide Platform and the helpers that work without a host: a GIO fallback for
 * opening addresses, an atomic restart flag that the services set and the entry point reads, and
 * the path used to run the program again.
 */
#include "framework/services/platform.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <gio/gio.h>

namespace velnor::framework::services {
namespace {

std::atomic<bool> g_restart{false};

}  // namespace

Platform& platform() {
    static Platform p;
    return p;
}

void set_platform(Platform p) { platform() = std::move(p); }

bool has_native_dialogs() { return static_cast<bool>(platform().open_dialog); }

std::string launch_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // Without a GError the text says there is no handler, so a failure never answers the empty
    // string that means success.
    std::string text = "failed to open " + url + ": " + (error ? error->message : "no handler");
    if (error) g_error_free(error);
    return text;
}

void request_restart() { g_restart = true; }
bool restart_requested() { return g_restart; }

const std::string& executable_path() {
    static const std::string path = [] {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        // readlink does not end the text with a terminator, so its length n builds the string; on
        // failure the path stays empty and relaunch does nothing.
        return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    }();
    return path;
}

void relaunch(char** argv) {
    if (executable_path().empty()) return;
    execv(executable_path().c_str(), argv);
}

}  // namespace velnor::framework::services
