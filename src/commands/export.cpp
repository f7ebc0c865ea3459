/*
 * Writes fit-test records as a CSV file or a one-sheet XLSX workbook into a util::OutputTarget,
 * and reads the rows to write straight from a store snapshot. The handlers open the target first
 * and then call select_records, which takes the snapshot, prepares the statement and returns a
 * Rows callable that steps it. Each write_csv/write_xlsx passes write_safely a writer that
 * consumes those rows through each_row, which counts them, and the target is committed only after
 * that writer succeeds. The first step that fails fills the shared `failure` text, and
 * write_safely supplies a text only when no step did.
 */
#include "commands/export.hpp"

#include <cerrno>

#include "commands/handlers.hpp"
#include "commands/xlsx_workbook.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "util/json_writer.hpp"
#include "util/csv.hpp"
#include "util/safe_write.hpp"

namespace velnor::commands::export_ {
namespace {

using database::models::DATA_FIELDS;
using database::models::FitTestRecord;

// The width that Workbook::start gives every column of the sheet.
constexpr double COLUMN_WIDTH = 15.0;
// Prefixes for a target that cannot be made ready; the handlers pass them to open_target as well.
constexpr const char* CSV_CREATE_FAILURE = "Failed to create file: ";
constexpr const char* XLSX_CREATE_FAILURE = "Failed to save Excel file: ";

// The target made ready for writing; `create_failure` heads the text of a target that cannot be.
Outcome<util::OutputTarget> open_target(const std::string& path, const char* create_failure) {
    // The open can refuse a target of the wrong kind, and that refusal also gets the
    // create-failure prefix.
    auto target = util::OutputTarget::open(path);
    if (!target) return std::unexpected(create_failure + target.error().payload_text());
    return std::move(*target);
}

// Runs `write` on the target's file and puts it in place; `write` counts the records it wrote, and `failure`
// receives the command's text of a failed step.
Outcome<std::uint64_t> write_safely(
    util::OutputTarget& target, const char* replace_failure,
    const std::function<Result<void>(const std::string&, std::uint64_t&, std::string&)>& write) {
    std::string failure;
    std::uint64_t count = 0;
    auto r = write(target.path(), count, failure);
    // Commit runs only after a complete write, so a failed write never puts a partial file in
    // place.
    if (r) r = target.commit();
    if (r) return count;
    // An empty `failure` at this point means the writer set none, which is the case when the
    // commit failed, so the text is the replace prefix plus the error's payload.
    if (failure.empty()) failure = std::string(replace_failure) + r.error().payload_text();
    return std::unexpected(std::move(failure));
}

// Hands every row to `write_row`, counting them. A failure of the rows themselves (the store) becomes the
// failure text as the AppError's text; `write_row` sets its own.
Result<void> each_row(const Rows& rows, std::uint64_t& count, std::string& failure,
                      const std::function<Result<void>(const Row&)>& write_row) {
    auto r = rows([&](const Row& row) -> Result<void> {
        // VELNOR_TRY returns before the increment, so `count` holds only the rows the writer
        // accepted.
        VELNOR_TRY(write_row(row));
        ++count;
        return {};
    });
    // When `write_row` already set its own text, that text is kept; otherwise the failure came
    // from the rows' source (the store) and its full AppError text is used.
    if (!r && failure.empty()) failure = r.error().to_string();
    return r;
}

}  // namespace

std::vector<std::string> record_to_csv_row(const FitTestRecord& record) {
    std::vector<std::string> row;
    row.reserve(DATA_FIELDS.size());
    // `f.member` is a pointer to a string member, so each field is copied into the row.
    for (const auto& f : DATA_FIELDS) row.push_back(record.*f.member);
    return row;
}

Rows table_of(std::vector<FitTestRecord> records) {
    // The lambda owns the records, so the string views in `row` point into them and stay valid for
    // each call to the sink; unlike select_records, these rows can be handed out more than once.
    return [records = std::move(records)](const RowSink& sink) -> Result<void> {
        Row row;
        for (const auto& r : records) {
            // One Row is reused for every record, and each of its 48 views is overwritten before
            // the sink sees it.
            for (std::size_t k = 0; k < row.size(); ++k) row[k] = r.*DATA_FIELDS[k].member;
            VELNOR_TRY(sink(row));
        }
        return {};
    };
}

Outcome<std::uint64_t> write_csv(const Rows& rows, util::OutputTarget& target) {
    return write_safely(target, "Failed to create file: ",
                        [&](const std::string& target, std::uint64_t& count, std::string& failure) -> Result<void> {
                            // The writer opens `target.path()`, which is whatever OutputTarget
                            // names for writing, and not necessarily the user's path.
                            auto writer = util::csv::Writer::create(target);
                            if (!writer) {
                                failure = "Failed to create file: " + writer.error().payload_text();
                                return std::unexpected(std::move(writer).error());
                            }
                            // The header row comes first, so even an export with no rows has one
                            // line.
                            if (auto r = writer->write_record(EXPORT_COLUMNS); !r) {
                                failure = "Failed to write header: " + r.error().payload_text();
                                return r;
                            }
                            VELNOR_TRY(each_row(rows, count, failure, [&](const Row& row) -> Result<void> {
                                auto r = writer->write_record(row);
                                if (!r) failure = "Failed to write record: " + r.error().payload_text();
                                return r;
                            }));
                            auto flushed = writer->flush();
                            // Close is attempted only after a successful flush, and a failure of
                            // either step gets the "Failed to flush" text.
                            if (flushed) flushed = writer->close();
                            if (!flushed) failure = "Failed to flush: " + flushed.error().payload_text();
                            return flushed;
                        });
}

Outcome<std::uint64_t> write_xlsx(const Rows& rows, util::OutputTarget& target) {
    return write_safely(
        target, XLSX_CREATE_FAILURE,
        [&](const std::string& target, std::uint64_t& count, std::string& failure) -> Result<void> {
            // Turns a workbook error string into the command's failure text and into an io
            // AppError, so that VELNOR_TRY and write_safely see a failed Result.
            auto fail = [&failure](std::string text) {
                failure = std::move(text);
                return Result<void>(std::unexpect, AppError::io(IoError{std::nullopt, failure}));
            };
            auto book = xlsx::Workbook::start(EXPORT_COLUMNS, COLUMN_WIDTH);
            if (!book) return fail(std::move(book).error());
            VELNOR_TRY(each_row(rows, count, failure, [&](const Row& values) -> Result<void> {
                auto added = (*book)->add_row(values);
                if (!added) return fail(std::move(added).error());
                return {};
            }));
            // The workbook is written to the target only after every row has been added.
            auto saved = (*book)->save(target);
            if (!saved) return fail(std::move(saved).error());
            return {};
        });
}

Outcome<std::uint64_t> write_csv(const Rows& rows, const std::string& path) {
    auto target = open_target(path, CSV_CREATE_FAILURE);
    if (!target) return std::unexpected(target.error());
    return write_csv(rows, *target);
}

Outcome<std::uint64_t> write_xlsx(const Rows& rows, const std::string& path) {
    auto target = open_target(path, XLSX_CREATE_FAILURE);
    if (!target) return std::unexpected(target.error());
    return write_xlsx(rows, *target);
}

namespace {

// The snapshot and the statement of one export, kept until its rows have been read.
struct StoreRows {
    // Declared before `stmt`, so even when release() is never called, the members are destroyed
    // statement first and snapshot last.
    std::optional<database::connection::Snapshot> view;
    std::optional<database::Statement> stmt;
    std::optional<database::detail::ColumnMap> map;

    // Lets the statement go, then the snapshot.
    void release() {
        stmt.reset();
        view.reset();
    }
};

}  // namespace

Outcome<Rows> select_records(const std::optional<std::vector<std::int64_t>>& record_ids) {
    auto view = database::connection::take_snapshot();
    if (!view) return std::unexpected(view.error().to_string());
    auto stmt = database::queries::live_records_newest_first(view->connection(), record_ids);
    if (!stmt) return std::unexpected(stmt.error().to_string());
    auto held = std::make_shared<StoreRows>();
    // The column map is built from the prepared statement before the statement is moved into the
    // holder.
    held->map.emplace(*stmt);
    held->stmt.emplace(std::move(*stmt));
    held->view.emplace(std::move(*view));
    // The lambda captures a shared pointer, so the snapshot stays open as long as any copy of
    // these Rows exists, and it is given back once the rows are read or the last copy is dropped.
    return [held](const RowSink& sink) -> Result<void> {
        // release() empties `stmt` after the first run, so a second call is refused instead of
        // reading from a finished statement.
        if (!held->stmt) return std::unexpected(AppError::database("the rows were read already"));
        auto& stmt = *held->stmt;
        const auto& map = *held->map;
        Row row;
        Result<void> r;
        for (;;) {
            auto more = stmt.step();
            if (!more) {
                r = std::unexpected(std::move(more).error());
                break;
            }
            if (!*more) break;
            // Skipped rows never reach the sink, so they are neither written nor counted.
            if (database::detail::row_fault(stmt, map)) continue;  // a row that cannot be read is left out
            // The views point at the statement's current column data, which is valid only until
            // the next step().
            for (std::size_t k = 0; k < row.size(); ++k) row[k] = database::detail::data_view(stmt, map, k);
            r = sink(row);
            if (!r) break;
        }
        // Runs on every way out of the loop (end of rows, step error, sink error), freeing the
        // statement and the snapshot before the answer is returned.
        held->release();
        return r;
    };
}

}  // namespace velnor::commands::export_

namespace velnor::commands::handlers {
namespace {

// The target is made ready before the rows are selected: its open never waits with a reader held.
CommandResult export_with(const std::optional<std::vector<std::int64_t>>& record_ids, const std::string& path,
                          const char* create_failure,
                          Outcome<std::uint64_t> (*write)(const export_::Rows&, util::OutputTarget&)) {
    auto target = export_::open_target(path, create_failure);
    if (!target) return CommandResult::error(target.error());
    auto records = export_::select_records(record_ids);
    if (!records) return CommandResult::error(records.error());
    auto written = write(*records, *target);
    if (!written) return CommandResult::error(written.error());
    std::string out;
    // On success, the command's value is the written record count as a bare JSON number.
    json::append_uint(out, *written);
    return CommandResult::value(std::move(out));
}

}  // namespace

CommandResult export_records_csv(std::optional<std::vector<std::int64_t>> record_ids, std::string path) {
    return export_with(record_ids, path, export_::CSV_CREATE_FAILURE, export_::write_csv);
}

CommandResult export_records_xlsx(std::optional<std::vector<std::int64_t>> record_ids, std::string path) {
    return export_with(record_ids, path, export_::XLSX_CREATE_FAILURE, export_::write_xlsx);
}

}  // namespace velnor::commands::handlers
