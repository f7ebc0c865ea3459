#include "commands/export.hpp"

#include <xlsxwriter.h>

#include <cerrno>

#include "commands/handlers.hpp"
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

constexpr double COLUMN_WIDTH = 15.0;
constexpr const char* CSV_CREATE_FAILURE = "Failed to create file: ";
constexpr const char* XLSX_CREATE_FAILURE = "Failed to save Excel file: ";

// The library's text for an error; where the system gave the reason, that reason follows.
std::string xlsx_error(lxw_error e, int err) {
    std::string text = lxw_strerror(e);
    bool system = e == LXW_ERROR_CREATING_XLSX_FILE || e == LXW_ERROR_CREATING_TMPFILE ||
                  e == LXW_ERROR_READING_TMPFILE || e == LXW_ERROR_ZIP_FILE_OPERATION ||
                  e == LXW_ERROR_ZIP_PARAMETER_ERROR || e == LXW_ERROR_ZIP_BAD_ZIP_FILE ||
                  e == LXW_ERROR_ZIP_INTERNAL_ERROR || e == LXW_ERROR_ZIP_FILE_ADD ||
                  e == LXW_ERROR_ZIP_CLOSE || e == LXW_ERROR_FEATURE_NOT_SUPPORTED;
    if (system && err != 0) text += " (" + AppError::io_errno(err).payload_text() + ")";
    return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A spreadsheet reads "_xHHHH_" in a cell as the character it names; writing the "_" of such a text as
// "_x005F_" makes the cell read back exactly as stored.
void escape_xlsx_text(std::string_view value, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '_' && i + 6 < value.size() && value[i + 1] == 'x' && is_hex(value[i + 2]) &&
            is_hex(value[i + 3]) && is_hex(value[i + 4]) && is_hex(value[i + 5]) && value[i + 6] == '_') {
            out += "_x005F";
        }
        out += value[i];
    }
}

// The target made ready for writing; `create_failure` heads the text of a target that cannot be.
Outcome<util::OutputTarget> open_target(const std::string& path, const char* create_failure) {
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
    if (r) r = target.commit();
    if (r) return count;
    if (failure.empty()) failure = std::string(replace_failure) + r.error().payload_text();
    return std::unexpected(std::move(failure));
}

// Hands every row to `write_row`, counting them. A failure of the rows themselves (the store) becomes the
// failure text as the AppError's text; `write_row` sets its own.
Result<void> each_row(const Rows& rows, std::uint64_t& count, std::string& failure,
                      const std::function<Result<void>(const Row&)>& write_row) {
    auto r = rows([&](const Row& row) -> Result<void> {
        VELNOR_TRY(write_row(row));
        ++count;
        return {};
    });
    if (!r && failure.empty()) failure = r.error().to_string();
    return r;
}

}  // namespace

std::vector<std::string> record_to_csv_row(const FitTestRecord& record) {
    std::vector<std::string> row;
    row.reserve(DATA_FIELDS.size());
    for (const auto& f : DATA_FIELDS) row.push_back(record.*f.member);
    return row;
}

Rows table_of(std::vector<FitTestRecord> records) {
    return [records = std::move(records)](const RowSink& sink) -> Result<void> {
        Row row;
        for (const auto& r : records) {
            for (std::size_t k = 0; k < row.size(); ++k) row[k] = r.*DATA_FIELDS[k].member;
            VELNOR_TRY(sink(row));
        }
        return {};
    };
}

Outcome<std::uint64_t> write_csv(const Rows& rows, util::OutputTarget& target) {
    return write_safely(target, "Failed to create file: ",
                        [&](const std::string& target, std::uint64_t& count, std::string& failure) -> Result<void> {
                            auto writer = util::csv::Writer::create(target);
                            if (!writer) {
                                failure = "Failed to create file: " + writer.error().payload_text();
                                return std::unexpected(std::move(writer).error());
                            }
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
                            if (flushed) flushed = writer->close();
                            if (!flushed) failure = "Failed to flush: " + flushed.error().payload_text();
                            return flushed;
                        });
}

Outcome<std::uint64_t> write_xlsx(const Rows& rows, util::OutputTarget& target) {
    return write_safely(
        target, "Failed to save Excel file: ",
        [&](const std::string& target, std::uint64_t& count, std::string& failure) -> Result<void> {
            auto fail = [&failure](const char* step, std::string text) {
                failure = step + text;
                return Result<void>(std::unexpect, AppError::io(IoError{std::nullopt, text}));
            };
            // Constant-memory mode: each finished row goes to a temporary file, so the sheet is never held whole.
            lxw_workbook_options options{};
            options.constant_memory = LXW_TRUE;
            lxw_workbook* wb = workbook_new_opt(target.c_str(), &options);
            if (!wb) return fail("Failed to save Excel file: ", lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
            struct Closer {
                lxw_workbook* wb;
                ~Closer() {
                    if (wb) lxw_workbook_free(wb);  // given up on: freed without writing anything
                }
            } closer{wb};

            errno = 0;
            lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);  // opens the sheet's temporary file
            if (!ws) return fail("Failed to write header: ", xlsx_error(LXW_ERROR_CREATING_TMPFILE, errno));
            lxw_format* bold = workbook_add_format(wb);
            if (!bold) return fail("Failed to write header: ", lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
            format_set_bold(bold);

            for (std::size_t col = 0; col < EXPORT_COLUMNS.size(); ++col) {
                std::string name(EXPORT_COLUMNS[col]);
                errno = 0;
                lxw_error e = worksheet_write_string(ws, 0, static_cast<lxw_col_t>(col), name.c_str(), bold);
                if (e != LXW_NO_ERROR) return fail("Failed to write header: ", xlsx_error(e, errno));
            }
            lxw_row_t row = 1;
            std::string cell;
            VELNOR_TRY(each_row(rows, count, failure, [&](const Row& values) -> Result<void> {
                // A record past the sheet's last row fails even when it would write no cell.
                if (row >= LXW_ROW_MAX)
                    return fail("Failed to write cell: ", xlsx_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE, 0));
                for (std::size_t col = 0; col < values.size(); ++col) {
                    if (values[col].empty()) continue;
                    escape_xlsx_text(values[col], cell);
                    errno = 0;
                    lxw_error e = worksheet_write_string(ws, row, static_cast<lxw_col_t>(col), cell.c_str(), nullptr);
                    if (e != LXW_NO_ERROR) return fail("Failed to write cell: ", xlsx_error(e, errno));
                }
                ++row;
                return {};
            }));
            worksheet_set_column(ws, 0, static_cast<lxw_col_t>(EXPORT_COLUMNS.size() - 1), COLUMN_WIDTH, nullptr);

            closer.wb = nullptr;  // workbook_close frees it, whatever it answers
            errno = 0;
            lxw_error e = workbook_close(wb);
            int err = errno;
            if (e != LXW_NO_ERROR) return fail("Failed to save Excel file: ", xlsx_error(e, err));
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
    held->map.emplace(*stmt);
    held->stmt.emplace(std::move(*stmt));
    held->view.emplace(std::move(*view));
    return [held](const RowSink& sink) -> Result<void> {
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
            if (database::detail::row_fault(stmt, map)) continue;  // a row that cannot be read is left out
            for (std::size_t k = 0; k < row.size(); ++k) row[k] = database::detail::data_view(stmt, map, k);
            r = sink(row);
            if (!r) break;
        }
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
