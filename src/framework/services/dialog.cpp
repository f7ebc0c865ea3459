/*
 * Serves the dialog service's open, save, ask, confirm and message operations. When the host has
 * native dialogs, the request is moved into a shared pointer and answered later from the platform
 * callback. Otherwise the page runs its own dialog and reports the result in `picked`, which must
 * hold absolute paths. Every granted pick is added to `fs_scope()`, so later file-system calls on
 * it pass. The folder of the latest pick is kept process-wide and serves as the save folder for
 * bare file names.
 */
#include "framework/services/dialog.hpp"

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "framework/permissions.hpp"
#include "framework/services/common.hpp"
#include "framework/services/services.hpp"
#include "platform/data_dir.hpp"

namespace velnor::framework::services {
namespace {

using detail::answer;
using detail::fail;

// Used both in the "plugin:dialog|…" keys of error texts and as the service's registered name.
constexpr std::string_view NAME = "dialog";

// An absent member and a non-string member both give an empty string, so callers cannot tell them
// from an explicit "".
std::string text_member(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries that are not objects are skipped. A filter whose extensions are all invalid is still
// kept, with an empty list. For example, [{"name":"Images","extensions":["png","",3]},"x"] gives
// one filter "Images" with just "png".
std::vector<FileFilter> read_filters(const nlohmann::json& options) {
    std::vector<FileFilter> filters;
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return filters;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        FileFilter filter{text_member(f, "name"), {}};
        auto ext = f.find("extensions");
        if (ext != f.end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (e.is_string() && !e.get_ref<const std::string&>().empty()) filter.extensions.push_back(e.get<std::string>());
            }
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// Returns a reference to a static empty object when "options" is missing or not an object, so the
// result never dangles.
const nlohmann::json& options_of(const CommandRequest& request) {
    static const nlohmann::json empty = nlohmann::json::object();
    const auto& a = detail::args(request);
    auto it = a.find("options");
    return it != a.end() && it->is_object() ? *it : empty;
}

// The paths the page's own dialog reported: none (cancelled), or the list; `error` for a malformed one.
std::optional<std::vector<std::string>> read_picked(const nlohmann::json& picked, std::string& error) {
    std::vector<std::string> paths;
    // Null means the dialog was cancelled: it gives none without setting `error`. Callers
    // therefore check `error` first to tell a cancel from a malformed pick.
    if (picked.is_null()) return std::nullopt;
    if (picked.is_string()) {
        paths.push_back(picked.get<std::string>());
    } else if (picked.is_array()) {
        for (const auto& p : picked) {
            if (!p.is_string()) {
                error = "invalid args `picked`: expected a path or a list of paths";
                return std::nullopt;
            }
            paths.push_back(p.get<std::string>());
        }
    } else {
        error = "invalid args `picked`: expected a path or a list of paths";
        return std::nullopt;
    }
    // Only a leading '/' is checked here. Relative names must be resolved (see
    // `resolve_typed_name`) before they reach this point.
    for (const auto& p : paths) {
        if (p.empty() || p[0] != '/') {
            error = "the picked path is not absolute: " + p;
            return std::nullopt;
        }
    }
    return paths;
}

// The folder of the last path picked in a dialog of this process (a picked folder itself).
struct LastFolder {
    std::mutex mutex;
    std::string folder;
};
// The state is heap-allocated and never freed, so any thread can still reach it while the process
// exits.
LastFolder& last_folder() {
    static LastFolder* last = new LastFolder();
    return *last;
}
void remember_folder(const std::string& path, bool is_folder) {
    // A file keeps only its parent folder: "/home/u/a.txt" gives "/home/u". A path with no parent
    // gives "" and leaves the remembered folder as it was.
    std::string folder = is_folder ? path : std::filesystem::path(path).parent_path().string();
    if (folder.empty()) return;
    std::lock_guard lock(last_folder().mutex);
    last_folder().folder = std::move(folder);
}

// Where a bare file name given to the page's save prompt is saved: the folder last used while it still
// exists, else the user's Documents folder, else the home folder.
std::string default_save_folder() {
    {
        // This block scopes the lock so it is released before the home-directory lookups below.
        std::lock_guard lock(last_folder().mutex);
        std::error_code ec;
        // A remembered folder that has since been removed falls through to Documents and then
        // home. The `error_code` overload keeps a failed check from throwing.
        if (!last_folder().folder.empty() && std::filesystem::is_directory(last_folder().folder, ec)) {
            return last_folder().folder;
        }
    }
    auto home = platform::home_directory();
    // With no known home folder, the root folder is the last fallback.
    if (!home) return "/";
    std::error_code ec;
    if (std::filesystem::is_directory(*home / "Documents", ec)) return (*home / "Documents").string();
    return home->string();
}

// A path typed into the save prompt: a bare file name stands for that name in the default folder.
nlohmann::json resolve_typed_name(const nlohmann::json& typed) {
    if (!typed.is_string()) return typed;
    const auto& name = typed.get_ref<const std::string&>();
    // Only a plain name is resolved. For example, "report.pdf" becomes "<default
    // folder>/report.pdf", while "docs/report.pdf" is returned unchanged and later fails the
    // absolute-path check. Non-strings also pass through unchanged, so null still means a cancel.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return typed;
    return (std::filesystem::path(default_save_folder()) / name).string();
}

void answer_open(CommandRequest& request, const OpenDialogOptions& o, std::optional<std::vector<std::string>> paths) {
    // A cancel or an empty pick answers null and grants nothing.
    if (!paths || paths->empty()) return answer(request, nullptr);
    // Only the first path's folder is remembered, even when several are picked.
    remember_folder(paths->front(), o.directory);
    for (const auto& p : *paths) {
        // A picked folder is granted as a directory (with its subfolders when `recursive` is set),
        // and each picked file on its own.
        if (o.directory) fs_scope().allow_directory(p, o.recursive);
        else fs_scope().allow_file(p);
    }
    // With `multiple` set, the answer is always an array, even for one path; otherwise it is the
    // single path as a string.
    if (o.multiple) return answer(request, *paths);
    answer(request, paths->front());
}

void answer_save(CommandRequest& request, std::optional<std::string> path) {
    // An empty path from the platform or page counts as a cancel.
    if (!path || path->empty()) return answer(request, nullptr);
    remember_folder(*path, false);
    fs_scope().allow_file(*path);
    answer(request, *path);
}

void open(CommandRequest& request) {
    OpenDialogOptions o = read_open_options(options_of(request));
    if (has_native_dialogs()) {
        // The platform answers after `open` returns, so the request moves into shared ownership
        // held by the callback. The options are copied into it for the same reason.
        auto shared = std::make_shared<CommandRequest>(std::move(request));
        platform().open_dialog(o, [shared, o](std::optional<std::vector<std::string>> paths) {
            answer_open(*shared, o, std::move(paths));
        });
        return;
    }
    const auto& a = detail::args(request);
    auto picked = a.find("picked");
    // Without a native dialog, a call with no `picked` member is the page asking before running
    // its own dialog; it gets this error text.
    if (picked == a.end()) return fail(request, "no native dialog in this host: the page answers plugin:dialog|open");
    std::string error;
    auto paths = read_picked(*picked, error);
    if (!error.empty()) return fail(request, error);
    // Several picks are refused when one was asked for, before anything is granted or remembered.
    if (paths && paths->size() > 1 && !o.multiple) return fail(request, "one path was asked for, several were picked");
    answer_open(request, o, std::move(paths));
}

void save(CommandRequest& request) {
    SaveDialogOptions o = read_save_options(options_of(request));
    if (platform().save_dialog) {
        auto shared = std::make_shared<CommandRequest>(std::move(request));
        platform().save_dialog(o, [shared](std::optional<std::string> path) { answer_save(*shared, std::move(path)); });
        return;
    }
    const auto& a = detail::args(request);
    // The page's prompt names the folder a bare file name goes to before it asks.
    if (detail::bool_arg(a, "defaultFolder")) return answer(request, default_save_folder());
    // Before it reports a pick, the page asks whether the answer names an existing file, to ask before replacing it.
    if (auto typed = a.find("exists"); typed != a.end()) {
        if (!typed->is_string()) return fail(request, "invalid args `exists`: expected a path");
        std::string error;
        // A string always yields exactly one path or an error, so `front()` below has an element.
        // The answer reports existence only and grants nothing; a failed check counts as not
        // existing.
        auto paths = read_picked(resolve_typed_name(*typed), error);
        if (!error.empty()) return fail(request, error);
        std::error_code ec;
        return answer(request, {{"path", paths->front()}, {"exists", std::filesystem::exists(paths->front(), ec)}});
    }
    auto picked = a.find("picked");
    if (picked == a.end()) return fail(request, "no native dialog in this host: the page answers plugin:dialog|save");
    // Save takes one path or null (a cancel). Arrays are refused here even though `read_picked`
    // would accept them.
    if (!picked->is_null() && !picked->is_string()) return fail(request, "invalid args `picked`: expected a path");
    std::string error;
    auto paths = read_picked(resolve_typed_name(*picked), error);
    if (!error.empty()) return fail(request, error);
    answer_save(request, paths ? std::optional<std::string>(paths->front()) : std::nullopt);
}

void message(CommandRequest& request, std::string_view operation) {
    const auto& a = detail::args(request);
    MessageDialogOptions o;
    o.message = text_member(a, "message");
    o.title = text_member(a, "title");
    o.kind = text_member(a, "kind");
    o.ok_label = text_member(a, "okLabel");
    o.cancel_label = text_member(a, "cancelLabel");
    // "ask" shows Yes/No and "confirm" shows OK/Cancel. Any other operation reaching here
    // ("message") shows OK alone.
    o.buttons = operation == "ask"       ? MessageDialogOptions::Buttons::YesNo
                : operation == "confirm" ? MessageDialogOptions::Buttons::OkCancel
                                         : MessageDialogOptions::Buttons::Ok;
    // This is checked before the request is moved, so `fail` can still answer it.
    if (!platform().message_dialog) {
        return fail(request, "no native dialog in this host: the page answers " + detail::key(NAME, operation));
    }
    auto shared = std::make_shared<CommandRequest>(std::move(request));
    bool is_message = operation == "message";
    platform().message_dialog(o, [shared, is_message](bool yes) {
        // "message" answers null whichever button closed it; "ask" and "confirm" answer the button
        // as a boolean.
        if (is_message) answer(*shared, nullptr);
        else answer(*shared, yes);
    });
}

}  // namespace

// Missing flags read as false and missing texts as "". Filters follow the rules of `read_filters`.
OpenDialogOptions read_open_options(const nlohmann::json& options) {
    OpenDialogOptions o;
    o.title = text_member(options, "title");
    o.filters = read_filters(options);
    o.default_path = text_member(options, "defaultPath");
    o.directory = detail::bool_arg(options, "directory");
    o.multiple = detail::bool_arg(options, "multiple");
    o.recursive = detail::bool_arg(options, "recursive");
    return o;
}

SaveDialogOptions read_save_options(const nlohmann::json& options) {
    SaveDialogOptions o;
    o.title = text_member(options, "title");
    o.filters = read_filters(options);
    o.default_path = text_member(options, "defaultPath");
    return o;
}

// Letters become a bracket of both cases, and glob metacharacters are bracketed so they match
// literally. For example, "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]" and "a*" gives "*.[aA][*]".
// Characters are read as unsigned so `isalpha` and `tolower` get valid arguments.
std::string case_insensitive_glob(std::string_view extension) {
    std::string glob = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(c));
            glob += static_cast<char>(std::toupper(c));
            glob += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
            glob += '[';
            glob += static_cast<char>(c);
            glob += ']';
        } else {
            glob += static_cast<char>(c);
        }
    }
    return glob;
}

Service dialog() {
    return Service{std::string(NAME), [](std::string_view operation, CommandRequest& request) {
                       if (operation == "open") open(request);
                       else if (operation == "save") save(request);
                       else if (operation == "ask" || operation == "confirm" || operation == "message") message(request, operation);
                       else detail::not_supported(request, NAME, operation);
                       // Every operation is answered here, unknown ones with a "not supported"
                       // error, so the service never reports an operation as missing.
                       return true;
                   }};
}

}  // namespace velnor::framework::services
