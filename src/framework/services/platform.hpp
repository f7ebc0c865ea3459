#pragma once
// What the services need of the host that runs them: native dialogs, the window, the event loop. The desktop
// host installs its platform before it delivers the first call; the loopback host has no native dialog and no
// window, so its page answers dialogs itself and reports the pick (the dialog service's "picked" key).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnor::framework::services {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; matched in any letter case
};

struct OpenDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_path;
    bool directory = false;
    bool multiple = false;
    bool recursive = false;
};

struct SaveDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_path;  // a folder, a file path, or a bare file name
};

struct MessageDialogOptions {
    enum class Buttons { Ok, OkCancel, YesNo };
    std::string message;
    std::string title;
    std::string kind;  // "info", "warning" or "error"
    Buttons buttons = Buttons::Ok;
    std::string ok_label;      // empty: the default label
    std::string cancel_label;  // empty: the default label
};

// Every member may be empty: the service then answers that the operation is not available in this host.
struct Platform {
    // Answers the chosen paths, or none when the user cancelled. Called and answered on the main thread.
    std::function<void(const OpenDialogOptions&, std::function<void(std::optional<std::vector<std::string>>)>)>
        open_dialog;
    std::function<void(const SaveDialogOptions&, std::function<void(std::optional<std::string>)>)> save_dialog;
    // Answers true for yes/ok, false for no/cancel or a dialog closed otherwise.
    std::function<void(const MessageDialogOptions&, std::function<void(bool)>)> message_dialog;
    // Hands an address to the system's default handler; answers an error text, empty on success.
    std::function<std::string(const std::string& url)> open_url;
    // Ends the event loop with `code` after the host's clean-up (the window state is saved).
    std::function<void(int code)> exit;
    // The window state: saves it now / applies the saved state to the window `label`.
    std::function<std::string()> save_window_state;
    std::function<std::string(const std::string& label)> restore_window_state;
};

// The platform of the running host; an empty one until a host installs its own.
Platform& platform();
void set_platform(Platform p);

// Whether the running host shows native dialogs; when it does, the page's "picked" key is ignored.
bool has_native_dialogs();

// Hands an address to the system's default handler through GIO; an error text, empty on success.
std::string launch_default_handler(const std::string& url);

// Restart: the process service asks for it, the host's run ends, and the entry point re-launches the
// executable once the clean-up is done.
void request_restart();
bool restart_requested();
// The running executable's path, fixed at the first call (so a replaced executable is still found by the
// path it was started from).
const std::string& executable_path();
// Replaces the process with a fresh start of the same executable and arguments; returns only on failure.
void relaunch(char** argv);

}  // namespace velnor::framework::services
