#pragma once
// PDF report export: the fixed fit-test report layout for one record, and the single and batch export commands.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.hpp"
#include "util/pdf_layout.hpp"
#include "util/safe_write.hpp"

// `export` is a keyword, hence the trailing underscore.
namespace velnor::commands::export_ {

namespace layout = util::pdf_layout;

// The report's four faces (regular, bold, italic, bold italic), each read from a fresh copy of its resource.
// Fails with "Failed to load regular font: {}" (bold, italic, bold italic) and the font engine's message.
layout::Outcome<layout::FontFamily> load_font_family();

// Appends one row of four paragraphs: label, value, label, value.
layout::Status add_label_value_row(layout::Table& table, std::string_view label1, std::string_view value1,
                                   std::string_view label2, std::string_view value2, const layout::Style& label_style,
                                   const layout::Style& value_style);

// Appends one exercise row (name, duration, fit factor, pass), all four in the one style.
layout::Status add_exercise_row(layout::Table& table, std::string_view name, std::string_view duration,
                                std::string_view fit_factor, std::string_view pass, const layout::Style& style);

// The report of one record as a document ready to render.
layout::Outcome<layout::Document> build_report(const database::models::FitTestRecord& record);

// Writes the report of one record to `path`. An existing regular file is replaced only once the new document is
// complete; failures: "Failed to save PDF: Could not create file {path}", "Failed to save PDF: Failed to save
// document", or "Failed to save PDF: {}" with the engine's message.
// A target that is no regular file (a pipe, a folder, a device but util::OutputTarget::OUTPUT_DEVICES) is
// refused with the first text.
layout::Status export_single_record_pdf(const database::models::FitTestRecord& record, const std::string& path);
// The same into a target made ready beforehand for `path`.
layout::Status export_single_record_pdf(const database::models::FitTestRecord& record, util::OutputTarget& target,
                                        const std::string& path);

// Writes the report of one record into `directory` under "{stem}.pdf", or the first of "{stem} (2).pdf",
// "{stem} (3).pdf", ... that no file there holds (report_file_stem, fitted_file_name); never replaces a file.
// Answers the path written; fails as export_single_record_pdf, naming the path it meant to write.
layout::Outcome<std::string> export_new_record_pdf(const database::models::FitTestRecord& record, const std::string& directory);

// Keeps letters and digits in the Unicode sense and "-"; every other character becomes one "_".
std::string sanitize_filename(std::string_view text);

// "{last}_{first}_{date}" with each part sanitised, and that stem with ".pdf".
std::string report_file_stem(const database::models::FitTestRecord& record);
std::string report_file_name(const database::models::FitTestRecord& record);

// The longest file name the file system takes, in bytes.
inline constexpr std::size_t FILE_NAME_MAX = 255;
// `stem` followed by `tail` (".pdf", " (2).pdf"), the stem shortened at a character boundary so that the
// whole name fits FILE_NAME_MAX.
std::string fitted_file_name(std::string_view stem, std::string_view tail);

// `directory` and `name` joined with one "/".
std::string join_path(const std::string& directory, const std::string& name);

// The commands: the report of one stored record (soft-deleted ones included) to a file; the reports of the live
// records among `record_ids`, newest first, into an existing folder, answering how many files were written.
// A name already held in the folder (by a report of the batch or any other file) gets " (2)", " (3)", ...
// before ".pdf"; no file is replaced.
layout::Status export_record_pdf(std::int64_t record_id, const std::string& path);
layout::Outcome<std::uint64_t> export_records_pdf_batch(const std::vector<std::int64_t>& record_ids,
                                                        const std::string& directory);

}  // namespace velnor::commands::export_
