#pragma once
// The window-state file: size, position, maximised, visible, decorated and full-screen state of each window
// by label, as JSON in ".window-state.json" under the application's configuration folder.
#include <map>
#include <string>

#include "util/result.hpp"

namespace velnor::framework::services {

inline constexpr const char* WINDOW_STATE_FILENAME = ".window-state.json";

struct WindowState {
    int width = 0;   // the normal (not maximised, not full-screen) size; 0 when unknown
    int height = 0;
    int x = 0;
    int y = 0;
    bool has_position = false;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState>;

// "$XDG_CONFIG_HOME/<identifier>/.window-state.json", with ~/.config when the variable is unset or relative.
std::string window_state_path(const std::string& identifier);

// The saved states; an absent or unreadable file, or an entry that is not an object, gives nothing for it.
WindowStates load_window_states(const std::string& path);

// Writes all states, creating the folder; the old file stays whole when the write fails.
Result<void> save_window_states(const std::string& path, const WindowStates& states);

// Replaces one window's entry in the file, keeping the others.
Result<void> save_window_state(const std::string& path, const std::string& label, const WindowState& state);

}  // namespace velnor::framework::services
