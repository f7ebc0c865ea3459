#pragma once
// Importing report PDFs named by the front end: one file, or a list one after another. Each import reads
// the file's text, parses it into a record and saves it unless it duplicates a stored row.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/models.hpp"
#include "util/result.hpp"

namespace velnor::commands::pdf {

using database::models::FitTestRecord;
using database::models::ProcessResult;

// The save step: the duplicate test and the insert in one hold of the store's lock, so two imports of the
// same report never both insert. The new row id, or none when the record duplicates a stored row.
Result<std::optional<std::int64_t>> save_record(const FitTestRecord& record);

// "Successfully processed: {first} {last} ({id_number})" and "Duplicate record: {last} ({id_number}) on
// {test_date} at {test_time}".
ProcessResult imported_result(const FitTestRecord& record, std::int64_t id);
ProcessResult duplicate_result(const FitTestRecord& record);

// Extraction, parsing and the save step; any failure is the step's AppError and leaves the store untouched.
Result<ProcessResult> process_pdf(const std::string& path);
// One result per path, in order; a failed file becomes a row carrying its error text.
std::vector<ProcessResult> process_pdf_batch(const std::vector<std::string>& paths);

}  // namespace velnor::commands::pdf
