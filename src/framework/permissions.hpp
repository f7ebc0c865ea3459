#pragma once
// Window permissions: which framework-service operations ("plugin:<service>|<operation>") a window may call,
// and the global scope of the URL opener. The application's own commands need no grant.
#include <mutex>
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

// The file-system scope: the paths the page may reach through the file-system service. It starts empty and
// grows only by dialog picks; additions last until the process ends. Paths are compared in their resolved
// form (absolute, no "." or "..", symbolic links followed), so no spelling of a path reaches outside a pick.
class FsScope {
public:
    // A picked file (or the target of a save dialog).
    void allow_file(const std::string& path);
    // A picked folder: the folder and its direct entries, or everything below it when `recursive`.
    void allow_directory(const std::string& path, bool recursive);
    // Whether `path` (absolute) lies inside the scope.
    bool allows(const std::string& path) const;
    void clear();

private:
    struct Entry {
        std::string path;
        enum class Kind { File, Directory, Tree } kind;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process's one file-system scope, shared by the dialog and file-system services.
FsScope& fs_scope();

// The resolved form of an absolute path: lexically normalised, then with symbolic links of its existing
// part followed. Empty for a relative path.
std::string resolve_scope_path(const std::string& path);

// "forbidden path: {path}" -- a file-system call outside the scope.
std::string path_not_allowed(std::string_view path);
// "forbidden url: {url}" -- an address outside the opener's scope.
std::string url_not_allowed(std::string_view url);

}  // namespace velnor::framework
