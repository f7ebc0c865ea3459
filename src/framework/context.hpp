#pragma once
// AppContext: the application's build-time configuration and its embedded front end, built once at start-up
// by generated code from config/.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "framework/permissions.hpp"
#include "util/result.hpp"

namespace velnor::framework {

struct WindowConfig {
    std::string label;
    std::string url;    // resolved against the embedded front end
    std::string title;
    double width = 800;
    double height = 600;
    double min_width = 0;   // 0: no minimum
    double min_height = 0;
    bool create = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool center = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;  // "{{target}}", "{{arch}}" and "{{current_version}}" are filled in
    std::string pubkey;                  // Base64 of a minisign public-key file
    std::string install_mode;            // Windows installers only
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string authors;
    std::string crate_name;  // lower case, hyphenated
};

// An image for a window's title bar and the task switcher: straight RGBA, rows top to bottom.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;  // width * height * 4 bytes; empty: no icon
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct AppContext {
    std::string product_name;
    std::string version;
    SemVer semver;
    std::string identifier;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
    PackageInfo package;
    Capability capability;   // what window "main" may call of the services
    std::shared_ptr<const AssetStore> assets;
    WindowIcon default_window_icon;  // 32 x 32, made by the build from the application icon

    const WindowConfig* window(std::string_view label) const;
};

// "major.minor.patch" with optional "-pre" and "+build" parts; none when the text is no semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

// Builds the context from the generated configuration and the embedded front end.
Result<AppContext> generate_context();

// The configured version alone, without building the context ("0.6.6").
std::string configured_version();

}  // namespace velnor::framework
