#pragma once
// Importing report PDFs without naming each file: the folder scan, the import of one found file with its
// own result texts, and the four folder commands (the watch itself lives in watcher/folder_watcher).
// Module watcher; the command handlers are in commands::handlers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/outcome.hpp"
#include "commands/pdf.hpp"
#include "watcher/folder_watcher.hpp"

namespace velnor::framework {
class AppHandle;
}

namespace velnor::watcher {


inline constexpr std::string_view AUTO_SCAN_EVENT = "auto-scan-result";
inline constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";

// The outcome of importing one file by watch or scan; the payload of "auto-scan-result".
struct AutoScanResult {
    std::string path;
    bool success = false;
    std::string message;
    std::optional<std::int64_t> record_id;
    bool is_duplicate = false;

    bool operator==(const AutoScanResult&) const = default;
};

void write_json(std::string& out, const AutoScanResult& r);
std::string to_json(const AutoScanResult& r);
std::string to_json(const std::vector<AutoScanResult>& results);
std::string to_json(const WatchStatus& s);


// Extraction, parsing and the save step; every outcome, failures included, is a result. A file found to need
// more memory or time than a reader may take is remembered (watcher/unreadable_files) and, until it
// changes, not read again: it fails as before. The same holds for the files of a scan.
AutoScanResult process_pdf_file(const std::filesystem::path& file);
// What a folder watch does with each new PDF: imports it and emits its result as AUTO_SCAN_EVENT (an event
// that cannot be delivered is dropped).
FileHandler import_and_emit(framework::AppHandle& app);
// The result of a file's import, with the texts of process_pdf_file.
AutoScanResult scan_result(const std::filesystem::path& file, const commands::pdf::ReportImport& report);

// The regular files with a PDF extension in the folder, in listing order, with those of its sub-folders
// at their place when recursive. Links are followed; a folder that is one of its own ancestors is not
// entered again. Fails with "Failed to read directory: {}" or "Failed to read entry: {}".
Outcome<std::vector<std::filesystem::path>> collect_pdf_files(const std::filesystem::path& folder, bool recursive);

// Checks the folder, collects its PDFs and imports them in collection order with
// commands::pdf::import_reports (`workers` 0: one per core): the results are those of importing the files
// one after another.
Outcome<std::vector<AutoScanResult>> scan_folder(const std::string& path, bool recursive, std::size_t workers = 0);

}  // namespace velnor::watcher
