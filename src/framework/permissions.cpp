#include "framework/permissions.hpp"

#include <algorithm>

namespace velnor::framework {

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_allowed(const Capability& capability, std::string_view window, std::string_view key) {
    bool window_ok = std::any_of(capability.windows.begin(), capability.windows.end(),
                                 [&](const std::string& w) { return glob_match(w, window); });
    if (!window_ok) return false;
    return std::find(capability.permissions.begin(), capability.permissions.end(), key) != capability.permissions.end();
}

bool opener_allows(const Capability& capability, std::string_view url) {
    return std::any_of(capability.opener_scope.begin(), capability.opener_scope.end(),
                       [&](const std::string& g) { return glob_match(g, url); });
}

std::string not_allowed(std::string_view key, std::string_view window) {
    return "Command " + std::string(key) + " not allowed on window " + std::string(window);
}

}  // namespace velnor::framework
