#include "commands/pdf.hpp"

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "extractor/parser.hpp"
#include "extractor/pdf_reader.hpp"

namespace velnor::commands::pdf {

Result<std::optional<std::int64_t>> save_record(const FitTestRecord& record) {
    return database::connection::with_connection(
        [&](database::Connection& conn) -> Result<std::optional<std::int64_t>> {
            auto dup = database::queries::is_live_duplicate(conn, record);
            if (!dup) return dup.take_error();
            if (*dup) return std::optional<std::int64_t>();
            auto id = database::queries::insert_record(conn, record);
            if (!id) return id.take_error();
            return std::optional<std::int64_t>(*id);
        });
}

ProcessResult imported_result(const FitTestRecord& r, std::int64_t id) {
    return ProcessResult{true, "Successfully processed: " + r.first_name + " " + r.last_name + " (" + r.id_number + ")",
                         id, false};
}

ProcessResult duplicate_result(const FitTestRecord& r) {
    return ProcessResult{false,
                         "Duplicate record: " + r.last_name + " (" + r.id_number + ") on " + r.test_date + " at " +
                             r.test_time,
                         std::nullopt, true};
}

Result<ProcessResult> process_pdf(const std::string& path) {
    auto text = extractor::pdf_reader::extract_text_from_pdf(path);
    if (!text) return text.take_error();
    auto record = extractor::parser::parse_fit_test_data(*text);
    if (!record) return record.take_error();
    auto saved = save_record(*record);
    if (!saved) return saved.take_error();
    return *saved ? imported_result(*record, **saved) : duplicate_result(*record);
}

std::vector<ProcessResult> process_pdf_batch(const std::vector<std::string>& paths) {
    std::vector<ProcessResult> results;
    results.reserve(paths.size());
    for (const auto& path : paths) {
        auto r = process_pdf(path);
        results.push_back(r ? std::move(*r) : ProcessResult{false, r.error().to_string(), std::nullopt, false});
    }
    return results;
}

}  // namespace velnor::commands::pdf

namespace velnor::commands::handlers {

CommandResult process_pdf(std::string path) {
    auto r = pdf::process_pdf(path);
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(database::models::to_json(*r));
}

CommandResult process_pdf_batch(std::vector<std::string> paths) {
    return CommandResult::value(database::models::to_json(pdf::process_pdf_batch(paths)));
}

}  // namespace velnor::commands::handlers
