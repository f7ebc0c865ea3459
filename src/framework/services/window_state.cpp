/*
 * Reads and writes the per-window state file as one JSON object keyed by window label. Loading
 * parses the whole file without exceptions and is lenient: a bad entry or bad value falls back to
 * a default instead of failing. Saving always rebuilds and rewrites the whole document through a
 * temporary file. Saving one window reads the file, replaces that label and writes everything
 * back.
 */
#include "framework/services/window_state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/safe_write.hpp"

namespace velnor::framework::services {
namespace {

namespace fs = std::filesystem;

// Gives the fallback when the key is missing, not an integer, or outside ±1,000,000, and sets
// `*found` only for an accepted value. So "x": 2000000 loads as 0 and leaves the position unknown.
int int_member(const nlohmann::json& o, const char* key, int fallback, bool* found = nullptr) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return fallback;
    auto v = it->get<long long>();
    if (v < -1000000 || v > 1000000) return fallback;
    if (found) *found = true;
    return static_cast<int>(v);
}

bool bool_member(const nlohmann::json& o, const char* key, bool fallback) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

std::string window_state_path(const std::string& identifier) {
    fs::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules require.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // With HOME unset or empty, the base becomes "/.config".
        base = fs::path(home && *home ? home : "/") / ".config";
    }
    return (base / identifier / WINDOW_STATE_FILENAME).string();
}

WindowStates load_window_states(const std::string& path) {
    WindowStates states;
    std::ifstream in(path, std::ios::binary);
    if (!in) return states;
    std::stringstream text;
    text << in.rdbuf();
    // A malformed file parses to a discarded value, which is not an object, so it yields no
    // states.
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) return states;
    for (auto& [label, o] : doc.items()) {
        if (!o.is_object()) continue;
        WindowState s;
        s.width = int_member(o, "width", 0);
        s.height = int_member(o, "height", 0);
        bool has_x = false, has_y = false;
        s.x = int_member(o, "x", 0, &has_x);
        s.y = int_member(o, "y", 0, &has_y);
        s.has_position = has_x && has_y;
        s.maximized = bool_member(o, "maximized", false);
        s.visible = bool_member(o, "visible", true);
        s.decorated = bool_member(o, "decorated", true);
        s.fullscreen = bool_member(o, "fullscreen", false);
        // One non-positive side clears both. For example, 800 by 0 becomes 0 by 0, meaning the
        // size is unknown.
        if (s.width <= 0 || s.height <= 0) s.width = s.height = 0;
        states[label] = s;
    }
    return states;
}

Result<void> save_window_states(const std::string& path, const WindowStates& states) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [label, s] : states) {
        nlohmann::json o = {{"width", s.width}, {"height", s.height}};
        if (s.has_position) {
            o["x"] = s.x;
            o["y"] = s.y;
        }
        o["maximized"] = s.maximized;
        o["visible"] = s.visible;
        o["decorated"] = s.decorated;
        o["fullscreen"] = s.fullscreen;
        doc[label] = std::move(o);
    }
    // Invalid UTF-8 in a label is replaced rather than throwing during the dump.
    std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::error_code ec;
    // An existing folder is not an error here.
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return std::unexpected(AppError::io(IoError{std::nullopt, "cannot create the folder of " + path + ": " + ec.message()}));
    return util::write_via_temp(path, [&](const std::string& target) -> Result<void> {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) return std::unexpected(AppError::io(IoError{std::nullopt, "cannot write " + target}));
        return {};
    });
}

Result<void> save_window_state(const std::string& path, const std::string& label, const WindowState& state) {
    // If the file is absent or malformed, the rewrite keeps only this label's entry.
    WindowStates states = load_window_states(path);
    states[label] = state;
    return save_window_states(path, states);
}

}  // namespace velnor::framework::services
