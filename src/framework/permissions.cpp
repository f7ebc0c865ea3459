/*
 * Matches window labels and URLs against glob patterns for capability checks, and keeps the
 * file-system scope as a mutex-guarded list of resolved paths. Every path, whether granted or
 * queried, goes through resolve_scope_path first, so grants and queries compare the same spelling;
 * relative paths are never granted and never allowed.
 */
#include "framework/permissions.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace velnor::framework {

bool glob_match(std::string_view pattern, std::string_view text) {
    // `star` is the last '*' seen and `mark` the text position it was tried at; on a mismatch only
    // that star is retried, one character further. For "a*c" against "abc": 'a' matches, the star
    // marks 1, 'c' fails on 'b', so the star takes 'b' and 'c' matches.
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
    // Stars left at the pattern's end match the empty rest, so "ab*" matches "ab"; an empty
    // pattern matches only empty text.
    return p == pattern.size();
}

bool is_allowed(const Capability& capability, std::string_view window, std::string_view key) {
    // A capability with no window patterns allows nothing; the key must then equal a listed
    // permission exactly, without globbing.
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

std::string resolve_scope_path(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p(path);
    if (!p.is_absolute()) return {};
    p = p.lexically_normal();
    std::error_code ec;
    // Only the existing leading part has its links followed; on an error the lexically normalised
    // path is used, so such a path is still granted or checked.
    fs::path resolved = fs::weakly_canonical(p, ec);
    std::string out = ec ? p.string() : resolved.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

void FsScope::allow_file(const std::string& path) {
    auto resolved = resolve_scope_path(path);
    if (resolved.empty()) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(resolved), Entry::Kind::File});
}

void FsScope::allow_directory(const std::string& path, bool recursive) {
    auto resolved = resolve_scope_path(path);
    if (resolved.empty()) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(resolved), recursive ? Entry::Kind::Tree : Entry::Kind::Directory});
}

bool FsScope::allows(const std::string& path) const {
    auto resolved = resolve_scope_path(path);
    if (resolved.empty()) return false;
    std::string_view parent(resolved);
    // Everything before the last '/', and at least "/": "/home/u/f.txt" gives "/home/u", "/f"
    // gives "/".
    parent = parent.substr(0, std::max<std::size_t>(parent.rfind('/'), 1));
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        if (resolved == e.path) return true;
        if (e.kind == Entry::Kind::Directory && parent == e.path) return true;
        if (e.kind == Entry::Kind::Tree) {
            // The trailing '/' keeps a tree at "/data/a" from covering "/data/ab"; the root
            // already ends with its own separator.
            std::string prefix = e.path == "/" ? "/" : e.path + "/";
            if (resolved.compare(0, prefix.size(), prefix) == 0) return true;
        }
    }
    return false;
}

void FsScope::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

FsScope& fs_scope() {
    static FsScope scope;
    return scope;
}

std::string path_not_allowed(std::string_view path) { return "forbidden path: " + std::string(path); }
std::string url_not_allowed(std::string_view url) { return "forbidden url: " + std::string(url); }

}  // namespace velnor::framework
