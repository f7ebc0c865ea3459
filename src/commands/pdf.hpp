#pragma once
// Importing report PDFs named by the front end: one file, or a list. Each import reads the file's text,
// parses it into a record and saves it unless it duplicates a stored row. A list is read and parsed on
// several threads and saved strictly in its order, so its results are those of importing one file after
// another.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/models.hpp"
#include "util/result.hpp"

namespace velnor::commands::pdf {

using database::models::FitTestRecord;
using database::models::ProcessResult;

// One report's import: read from its file (text extraction, then parsing) outside any lock, then saved.
struct ReportImport {
    enum class Failed { Nothing, Extraction, Parsing };
    Failed failed = Failed::Nothing;  // the reading step that failed
    Result<FitTestRecord> record;     // the record read, or that step's error
    // The save step's outcome once it has run (after a successful reading): the new row id, or none for
    // a duplicate.
    std::optional<Result<std::optional<std::int64_t>>> saved;
    // The diagnostic lines written while reading it, when they were kept (see import_reports).
    std::string diagnostics;
};
// The report's text is read by a document reader process (pdf_worker).
ReportImport read_report(const std::string& path);
// True when the reading failed because the document needs more memory or time than a reader may take.
bool beyond_limits(const AppError& error);
// Runs the save step (save_record) of a report that was read; nothing for one whose reading failed.
void save_report(ReportImport& report);

// Imports the reports of `paths`: read on up to `workers` threads (0: one per core), saved on the calling
// thread strictly in the order of `paths`, each handed to `done` once saved. Each report's diagnostic
// lines are written just before it is saved. The results are those of importing one file after
// another; only, reports read by the time the one before them is saved are saved together, in one
// transaction (which a failure anywhere undoes, after which they are saved one by one).
// `read` is read_report, or what a caller puts in its place.
using ReportReader = std::function<ReportImport(const std::string&)>;
void import_reports(const std::vector<std::string>& paths, std::size_t workers,
                    const std::function<void(std::size_t, ReportImport&&)>& done,
                    const ReportReader& read = read_report);

// The save step: the duplicate test and the insert in one hold of the store's lock, so two imports of the
// same report never both insert. The new row id, or none when the record duplicates a stored row.
Result<std::optional<std::int64_t>> save_record(const FitTestRecord& record);

// "Successfully processed: {first} {last} ({id_number})" and "Duplicate record: {last} ({id_number}) on
// {test_date} at {test_time}".
ProcessResult imported_result(const FitTestRecord& record, std::int64_t id);
ProcessResult duplicate_result(const FitTestRecord& record);

// The save step of several records, in order, in one hold of the lock and one transaction: the new row
// id, or none for a duplicate, of each; a failure of any step undoes them all.
Result<std::vector<std::optional<std::int64_t>>> save_records(const std::vector<const FitTestRecord*>& records);

// Extraction, parsing and the save step; any failure is the step's AppError and leaves the store untouched.
Result<ProcessResult> process_pdf(const std::string& path);
// One result per path, in order; a failed file becomes a row carrying its error text. Files are read on
// up to `workers` threads (0: one per core). `each`, when given, is handed each result (with its place in
// `paths`) as soon as that file is saved, in order, on the saving thread.
using EachResult = std::function<void(std::size_t, const ProcessResult&)>;
std::vector<ProcessResult> process_pdf_batch(const std::vector<std::string>& paths, std::size_t workers = 0,
                                             const EachResult& each = {});

}  // namespace velnor::commands::pdf
