/*
 * Imports report PDFs: a reader process supplies each file's text, the text is parsed into a
 * record, and the record is saved by a duplicate test followed by an insert on one connection. A
 * batch goes through in_order. Reading and parsing run on worker threads. Saving, diagnostics
 * output and the caller's callback run on the calling thread in path order. Runs of up to 64 ready
 * reports share one transaction, and if that transaction fails they fall back to single saves. The
 * handlers at the end turn the results into JSON, and the batch handler emits one progress event
 * per saved file.
 */
#include "commands/pdf.hpp"

#include <span>

#include "commands/handlers.hpp"
#include "commands/in_order.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/sqlite.hpp"
#include "extractor/diagnostic.hpp"
#include "extractor/parser.hpp"
#include "framework/app_handle.hpp"
#include "pdf_worker/pdf_worker.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::pdf {

// Both steps run inside one with_connection call. A duplicate becomes an empty optional, not an
// error, so callers can tell it apart from a failed step.
Result<std::optional<std::int64_t>> save_record(const FitTestRecord& record) {
    return database::connection::with_connection(
        [&](database::Connection& conn) -> Result<std::optional<std::int64_t>> {
            auto dup = database::queries::is_live_duplicate(conn, record);
            if (!dup) return std::unexpected(std::move(dup).error());
            if (*dup) return std::optional<std::int64_t>();
            auto id = database::queries::insert_record(conn, record);
            if (!id) return std::unexpected(std::move(id).error());
            return std::optional<std::int64_t>(*id);
        });
}

// The trailing false marks the result as not a duplicate; duplicate_result sets that field to true
// and carries no id.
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

// The ids come back in the order of `records`, with an empty entry for each duplicate. Any failing
// step returns before the commit, so none of the group's inserts are kept.
Result<std::vector<std::optional<std::int64_t>>> save_records(const std::vector<const FitTestRecord*>& records) {
    using Ids = std::vector<std::optional<std::int64_t>>;
    return database::connection::with_connection([&](database::Connection& conn) -> Result<Ids> {
        auto tx = database::Transaction::begin(conn);
        if (!tx) return std::unexpected(std::move(tx).error());
        Ids ids;
        ids.reserve(records.size());
        for (const FitTestRecord* record : records) {
            auto dup = database::queries::is_live_duplicate(conn, *record);
            if (!dup) return std::unexpected(std::move(dup).error());
            if (*dup) {
                ids.emplace_back();
                continue;
            }
            auto id = database::queries::insert_record(conn, *record);
            if (!id) return std::unexpected(std::move(id).error());
            ids.emplace_back(*id);
        }
        VELNOR_TRY(tx->commit());
        return ids;
    });
}

Result<std::string> read_report_text(const std::string& path) {
    auto answer = pdf_worker::call({pdf_worker::Operation::Read, path});
    if (!answer) return std::unexpected(AppError::pdf_extraction(std::move(answer.error())));
    // The reader answered but reported a failure. Its text becomes the error, which beyond_limits
    // compares with pdf_worker::BEYOND_LIMITS.
    if (!answer->ok) return std::unexpected(AppError::pdf_extraction(std::move(answer->text)));
    return std::move(answer->text);
}

bool beyond_limits(const AppError& error) {
    return error.kind() == AppError::Kind::PdfExtraction && error.payload_text() == pdf_worker::BEYOND_LIMITS;
}

ReportImport read_report(const std::string& path) {
    auto text = read_report_text(path);
    // `failed` names the step that failed, and `saved` stays empty, so save_report skips this
    // report.
    if (!text) return ReportImport{ReportImport::Failed::Extraction, std::unexpected(std::move(text).error()), {}, {}};
    auto record = extractor::parser::parse_fit_test_data(*text);
    if (!record) return ReportImport{ReportImport::Failed::Parsing, std::unexpected(std::move(record).error()), {}, {}};
    return ReportImport{ReportImport::Failed::Nothing, std::move(record), {}, {}};
}

void save_report(ReportImport& report) {
    if (report.record) report.saved.emplace(save_record(*report.record));
}

namespace {

// At most this many reports are saved in one hold of the store's lock.
constexpr std::size_t MAX_SAVED_TOGETHER = 64;

// Reports whose reading failed are left out of the group. A single readable report skips the
// shared transaction and goes straight to save_report.
void save_together(std::span<ReportImport> reports) {
    std::vector<const FitTestRecord*> records;
    for (auto& r : reports)
        if (r.record) records.push_back(&*r.record);
    if (records.size() > 1) {
        if (auto ids = save_records(records)) {
            // k walks the ids in the order the records were pushed, so each id lands on the report
            // it belongs to. For example, if reports 0 and 2 were read and report 1 failed, they
            // get ids[0] and ids[1].
            std::size_t k = 0;
            for (auto& r : reports)
                if (r.record) r.saved.emplace((*ids)[k++]);
            return;
        }
    }
    // The grouped save failed or was not tried, so each readable report is saved alone. A failure
    // then marks only its own report.
    for (auto& r : reports) save_report(r);
}

Result<ProcessResult> process_result(const ReportImport& report) {
    if (!report.record) return std::unexpected(report.record.error());
    // This is dereferenced unchecked. Both callers run save_report or save_together first, and
    // those always fill `saved` for a report that was read.
    const Result<std::optional<std::int64_t>>& saved = *report.saved;
    if (!saved) return std::unexpected(saved.error());
    // For example, saved holding id 17 yields "Successfully processed: …" with id 17, while an
    // empty optional yields the duplicate result.
    return *saved ? imported_result(*report.record, **saved) : duplicate_result(*report.record);
}

}  // namespace

void import_reports(const std::vector<std::string>& paths, std::size_t workers,
                    const std::function<void(std::size_t, ReportImport&&)>& done, const ReportReader& read) {
    // A `workers` of 0 means one thread per core, capped by the number of paths.
    // MAX_SAVED_TOGETHER bounds how many reports one finish call saves together.
    in_order<ReportImport>(
        paths.size(), workers == 0 ? workers_for(paths.size()) : workers, MAX_SAVED_TOGETHER,
        [&](std::size_t i) {
            extractor::DiagnosticCapture lines;
            ReportImport report = read(paths[i]);
            // The lines written while reading are kept with the report. They are written on the
            // saving thread just before it is saved, so the output follows path order rather than
            // thread timing.
            report.diagnostics = lines.take();
            return report;
        },
        [&](std::size_t first, std::span<ReportImport> reports) {
            for (const auto& r : reports) extractor::write_diagnostic_lines(r.diagnostics);
            save_together(reports);
            for (std::size_t k = 0; k < reports.size(); ++k) done(first + k, std::move(reports[k]));
        });
}

Result<ProcessResult> process_pdf(const std::string& path) {
    ReportImport report = read_report(path);
    save_report(report);
    return process_result(report);
}

std::vector<ProcessResult> process_pdf_batch(const std::vector<std::string>& paths, std::size_t workers,
                                             const EachResult& each) {
    std::vector<ProcessResult> results;
    results.reserve(paths.size());
    // Reports arrive in path order, so results[i] belongs to paths[i]. A failed read or save
    // becomes a non-duplicate row holding the error text.
    import_reports(paths, workers, [&](std::size_t i, ReportImport&& report) {
        auto r = process_result(report);
        results.push_back(r ? std::move(*r) : ProcessResult{false, r.error().to_string(), std::nullopt, false});
        if (each) each(i, results.back());
    });
    return results;
}

}  // namespace velnor::commands::pdf

namespace velnor::commands::handlers {

CommandResult process_pdf(std::string path) {
    auto r = pdf::process_pdf(path);
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(database::models::to_json(*r));
}

CommandResult process_pdf_batch(framework::AppHandle& app, std::vector<std::string> paths) {
    // Runs on the saving thread once per file, as soon as that file's result exists. The payload
    // has the fields path, index, total and result.
    auto each = [&](std::size_t i, const database::models::ProcessResult& result) {
        std::string payload;
        json::ObjectWriter w(payload);
        w.field("path", paths[i])
            .field("index", static_cast<std::uint64_t>(i))
            .field("total", static_cast<std::uint64_t>(paths.size()))
            .raw("result", database::models::to_json(result));
        w.finish();
        app.emit(PDF_BATCH_PROGRESS_EVENT, std::move(payload));
    };
    // A `workers` of 0 lets process_pdf_batch pick one reader thread per core.
    return CommandResult::value(database::models::to_json(pdf::process_pdf_batch(paths, 0, each)));
}

}  // namespace velnor::commands::handlers
