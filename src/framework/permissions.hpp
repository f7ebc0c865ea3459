#pragma once
// Window permissions: which framework-service operations ("plugin:<service>|<operation>") a window may call,
// and the global scope of the URL opener. The application's own commands need no grant.
#include <string>
#include <string_view>
#include <vector>

namespace velnor::framework {

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;      // glob patterns of window labels
    bool local_only = true;                // only the application's own pages
    std::vector<std::string> permissions;  // operation keys, e.g. "plugin:dialog|open"
    std::vector<std::string> opener_scope; // URL globs the opener may open, e.g. "https://*"
};

// Whether `window` may call the operation `key` (from one of the application's own pages).
bool is_allowed(const Capability& capability, std::string_view window, std::string_view key);

// Whether `url` lies inside the opener's scope.
bool opener_allows(const Capability& capability, std::string_view url);

// Glob matching with '*' (any run of characters) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

// "Command plugin:x|y not allowed on window main"
std::string not_allowed(std::string_view key, std::string_view window);

}  // namespace velnor::framework
