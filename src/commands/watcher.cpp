/*
 * Finds PDF reports in a folder, imports each one and reports per-file outcomes as JSON, for a
 * one-off scan or a running watch. collect_pdf_files walks the tree with opendir, readdir and
 * stat, and skips a folder already on the path above it. scan_folder passes the found paths to
 * import_reports with read_found_file as the reader and turns each ReportImport into an
 * AutoScanResult through scan_result. read_found_file consults the unreadable-files memory so a
 * file that failed beyond the reading limits is not read again until it changes. The command
 * handlers run watcher operations under WatcherState's mutex, and one that throws poisons the
 * state.
 */
#include "commands/watcher.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "commands/handlers.hpp"
#include "commands/pdf.hpp"
#include "framework/app_handle.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "util/file_stamp.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "watcher/unreadable_files.hpp"
#include "watcher/watcher_state.hpp"

namespace velnor::watcher {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return AppError::io_errno(err).payload_text(); }

// Device and inode identify a folder whatever path reaches it, so a link back up the tree is
// recognised as a folder already entered.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// Collects into `out`; `above` holds the folders from the top of the scan down to `folder`.
std::optional<std::string> collect_into(const fs::path& folder, bool recursive, std::vector<FolderId>& above,
                                        std::vector<fs::path>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return "Failed to read directory: " + os_error_text(errno);
    std::optional<std::string> failure;
    for (;;) {
        // A null readdir result means both the end of the folder and an error; clearing errno
        // first is the only way to tell them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) failure = "Failed to read entry: " + os_error_text(errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path child = folder / name;
        struct stat st{};
        // stat follows links, so a link to a folder is descended into and a link to a PDF is
        // collected under the link's path.
        if (::stat(child.c_str(), &st) != 0) continue;  // a dangling link is neither folder nor file
        if (recursive && S_ISDIR(st.st_mode)) {
            FolderId id{st.st_dev, st.st_ino};
            bool loop = false;
            // Only the chain of folders above is checked: a link to an ancestor is skipped, but
            // one folder reached by two unrelated paths is scanned twice.
            for (const auto& a : above) loop = loop || a == id;
            if (loop) continue;
            above.push_back(id);
            // A failure deeper down ends this folder's loop as well, so one unreadable subfolder
            // fails the whole scan instead of being skipped.
            failure = collect_into(child, true, above, out);
            // Popped after the call so `above` always matches the folders on the current path.
            above.pop_back();
            if (failure) break;
        } else if (S_ISREG(st.st_mode) && has_pdf_extension(child)) {
            out.push_back(std::move(child));
        }
    }
    ::closedir(dir);
    // The folder is closed before any failure is returned.
    return failure;
}

// A found file is read unless it was found beyond the reading limits before and has not changed since; such a
// file fails as it did then. It is remembered only when it stayed the same file while it was read.
commands::pdf::ReportImport read_found_file(const std::string& path) {
    using commands::pdf::ReportImport;
    // The stamp is taken before reading so that a second stamp afterwards shows whether the file
    // changed while it was read.
    const auto before = util::file_stamp(path);
    const auto known = unreadable_files::known(path, before);
    // A file remembered and unchanged is not opened at all; it fails with the same limits message
    // as its earlier read.
    if (known == unreadable_files::Known::Unchanged) {
        return ReportImport{ReportImport::Failed::Extraction,
                            std::unexpected(AppError::pdf_extraction(std::string(pdf_worker::BEYOND_LIMITS))), {}, {}};
    }
    ReportImport report = commands::pdf::read_report(path);
    const bool beyond =
        report.failed == ReportImport::Failed::Extraction && commands::pdf::beyond_limits(report.record.error());
    // Remembered only for a limits failure with a stamp that did not move during the read; a file
    // rewritten mid-read fails now but is read again next time.
    if (beyond && before && util::file_stamp(path) == before) {
        unreadable_files::remember(path, *before);
    } else if (known == unreadable_files::Known::Changed) {
        unreadable_files::forget(path);
    }
    return report;
}

AutoScanResult failed(std::string path, std::string message) {
    return AutoScanResult{std::move(path), false, std::move(message), std::nullopt, false};
}

}  // namespace

void write_json(std::string& out, const AutoScanResult& r) {
    json::ObjectWriter w(out);
    w.field("path", r.path)
        .field("success", r.success)
        .field("message", r.message)
        .field("record_id", r.record_id)
        .field("is_duplicate", r.is_duplicate);
    w.finish();
}

std::string to_json(const AutoScanResult& r) {
    std::string out;
    write_json(out, r);
    return out;
}

std::string to_json(const std::vector<AutoScanResult>& results) {
    std::string out;
    json::append_list(out, results, [](std::string& o, const AutoScanResult& r) { write_json(o, r); });
    return out;
}

std::string to_json(const WatchStatus& s) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("is_running", s.is_running).field("path", s.path).field("recursive", s.recursive);
    w.finish();
    return out;
}

AutoScanResult process_pdf_file(const fs::path& file) {
    // scan_result dereferences report.saved for a report that extracted and parsed, so the save
    // has to come first.
    commands::pdf::ReportImport report = read_found_file(file.native());
    commands::pdf::save_report(report);
    return scan_result(file, report);
}

FileHandler import_and_emit(framework::AppHandle& app) {
    // The handler keeps a reference to app, so the handle must outlive every watch that calls it.
    return [&app](const fs::path& file) {
        auto result = process_pdf_file(file);
        try {
            app.emit(AUTO_SCAN_EVENT, to_json(result));
        } catch (...) {
            // An event that cannot be delivered is dropped.
        }
    };
}

AutoScanResult scan_result(const fs::path& file, const commands::pdf::ReportImport& report) {
    using Failed = commands::pdf::ReportImport::Failed;
    std::string path = path_text(file);
    if (report.failed == Failed::Extraction)
        return failed(std::move(path), "Failed to extract PDF text: " + report.record.error().to_string());
    if (report.failed == Failed::Parsing)
        return failed(std::move(path), "Failed to parse PDF data: " + report.record.error().to_string());
    // Past both failure kinds the record holds a value; saved is an error, an empty value for a
    // duplicate, or the new row id.
    const auto& r = *report.record;
    const auto& saved = *report.saved;
    if (!saved) return failed(std::move(path), "Database error: " + saved.error().to_string());
    if (!*saved) {
        return AutoScanResult{std::move(path), false,
                              "Duplicate record: " + r.last_name + " " + r.first_name + " on " + r.test_date,
                              std::nullopt, true};
    }
    return AutoScanResult{std::move(path), true,
                          "Successfully imported: " + r.first_name + " " + r.last_name + " (" + r.test_date + ")",
                          **saved, false};
}

Outcome<std::vector<fs::path>> collect_pdf_files(const fs::path& folder, bool recursive) {
    std::vector<fs::path> files;
    std::vector<FolderId> above;
    struct stat st{};
    // The top folder goes into `above` so a link inside it pointing back to it is skipped; when
    // this stat fails, the walk starts without it.
    if (::stat(folder.c_str(), &st) == 0) above.push_back(FolderId{st.st_dev, st.st_ino});
    if (auto failure = collect_into(folder, recursive, above, files)) return std::unexpected(*failure);
    return files;
}

Outcome<std::vector<AutoScanResult>> scan_folder(const std::string& path, bool recursive, std::size_t workers) {
    if (auto bad = check_folder(path)) return std::unexpected(*bad);
    unreadable_files::forget_missing(path);
    auto files = collect_pdf_files(path, recursive);
    if (!files.has_value()) return std::unexpected(files.error());
    const std::vector<fs::path>& found = *files;
    // import_reports takes the paths as text; the index it reports maps back into found, so each
    // result keeps the path it was read from.
    std::vector<std::string> natives;
    natives.reserve(found.size());
    for (const auto& f : found) natives.push_back(f.native());
    std::vector<AutoScanResult> results;
    results.reserve(found.size());
    commands::pdf::import_reports(natives, workers, [&](std::size_t i, commands::pdf::ReportImport&& report) {
        results.push_back(scan_result(found[i], report));
    }, read_found_file);
    return results;
}

}  // namespace velnor::watcher

namespace velnor::commands::handlers {
namespace {

// Runs op(FolderWatcher&) holding the state's mutex; a failure escaping it poisons the state.
template <class F>
CommandResult with_watcher(watcher::WatcherState& state, F op) {
    // The lock is held for the whole operation, so a start, stop and status request never overlap.
    std::unique_lock lock(state.mutex);
    // Once poisoned, every later watcher command fails without touching the watcher.
    if (state.poisoned) return CommandResult::error(std::string(watcher::POISONED_LOCK));
    try {
        return op(state.watcher);
    } catch (...) {
        // The state is marked before the exception goes on to the caller.
        state.poisoned = true;
        throw;
    }
}

}  // namespace

CommandResult start_folder_watch(framework::AppHandle& app, watcher::WatcherState& state, std::string path,
                                 bool recursive) {
    return with_watcher(state, [&](watcher::FolderWatcher& w) {
        auto error = w.start(watcher::import_and_emit(app), path, recursive);
        if (error) return CommandResult::error(*error);
        // The unreadable-files memory is pruned only after the watch has started.
        watcher::unreadable_files::forget_missing(path);
        return CommandResult::null();
    });
}

CommandResult stop_folder_watch(watcher::WatcherState& state) {
    return with_watcher(state, [](watcher::FolderWatcher& w) {
        w.stop();
        return CommandResult::null();
    });
}

CommandResult get_watch_status(watcher::WatcherState& state) {
    return with_watcher(state, [](watcher::FolderWatcher& w) {
        return CommandResult::value(watcher::to_json(w.status()));
    });
}

CommandResult scan_folder_now(std::string path, bool recursive) {
    auto results = watcher::scan_folder(path, recursive);
    if (!results.has_value()) return CommandResult::error(results.error());
    return CommandResult::value(watcher::to_json(*results));
}

}  // namespace velnor::commands::handlers
