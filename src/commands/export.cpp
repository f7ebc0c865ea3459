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

// The statement of queries::get_all_records_for_export, stepped here so its rows need not all be records at once.
constexpr std::string_view ALL_LIVE_RECORDS_SQL =
    "SELECT * FROM fit_tests WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC";

std::vector<std::string_view> header_fields() { return {EXPORT_COLUMNS.begin(), EXPORT_COLUMNS.end()}; }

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

// Writes the file through write_via_temp; `failure` receives the command's text of a failed step.
Outcome<std::uint64_t> write_safely(const std::string& path, std::uint64_t count, const char* replace_failure,
                                    const std::function<Result<void>(const std::string&, std::string&)>& write) {
    std::string failure;
    auto r = util::write_via_temp(path, [&](const std::string& target) { return write(target, failure); });
    if (r) return Outcome<std::uint64_t>::success(count);
    if (failure.empty()) failure = std::string(replace_failure) + r.error().payload_text();
    return Outcome<std::uint64_t>::failure(std::move(failure));
}

}  // namespace

std::vector<std::string> record_to_csv_row(const FitTestRecord& record) {
    std::vector<std::string> row;
    row.reserve(DATA_FIELDS.size());
    for (const auto& f : DATA_FIELDS) row.push_back(record.*f.member);
    return row;
}

void RecordTable::add(const FitTestRecord& record) {
    std::string& text = text_.emplace_back();
    auto& ends = ends_.emplace_back();
    std::size_t length = 0;
    for (const auto& f : DATA_FIELDS) length += (record.*f.member).size();
    text.reserve(length);
    // The values of record_to_csv_row, without making that list for every record.
    for (std::size_t k = 0; k < DATA_FIELDS.size(); ++k) {
        text += record.*DATA_FIELDS[k].member;
        ends[k] = static_cast<std::uint32_t>(text.size());
    }
}

std::string_view RecordTable::value(std::size_t row, std::size_t column) const {
    const auto& ends = ends_[row];
    std::uint32_t begin = column == 0 ? 0 : ends[column - 1];
    return std::string_view(text_[row]).substr(begin, ends[column] - begin);
}

RecordTable table_of(const std::vector<FitTestRecord>& records) {
    RecordTable table;
    for (const auto& r : records) table.add(r);
    return table;
}

Outcome<std::uint64_t> write_csv(const RecordTable& table, const std::string& path) {
    return write_safely(path, table.size(), "Failed to create file: ",
                        [&](const std::string& target, std::string& failure) -> Result<void> {
                            auto writer = util::csv::Writer::create(target);
                            if (!writer) {
                                failure = "Failed to create file: " + writer.error().payload_text();
                                return writer.take_error();
                            }
                            if (auto r = writer->write_record(header_fields()); !r) {
                                failure = "Failed to write header: " + r.error().payload_text();
                                return r;
                            }
                            std::vector<std::string_view> row(RecordTable::COLUMNS);
                            for (std::size_t i = 0; i < table.size(); ++i) {
                                for (std::size_t k = 0; k < row.size(); ++k) row[k] = table.value(i, k);
                                if (auto r = writer->write_record(row); !r) {
                                    failure = "Failed to write record: " + r.error().payload_text();
                                    return r;
                                }
                            }
                            auto flushed = writer->flush();
                            if (flushed) flushed = writer->close();
                            if (!flushed) failure = "Failed to flush: " + flushed.error().payload_text();
                            return flushed;
                        });
}

Outcome<std::uint64_t> write_xlsx(const RecordTable& table, const std::string& path) {
    return write_safely(
        path, table.size(), "Failed to save Excel file: ",
        [&](const std::string& target, std::string& failure) -> Result<void> {
            auto fail = [&failure](const char* step, std::string text) {
                failure = step + text;
                return Result<void>(AppError::io(IoError{std::nullopt, text}));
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
            for (std::size_t i = 0; i < table.size(); ++i) {
                // A record past the sheet's last row fails even when it would write no cell.
                if (row >= LXW_ROW_MAX)
                    return fail("Failed to write cell: ", xlsx_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE, 0));
                for (std::size_t col = 0; col < RecordTable::COLUMNS; ++col) {
                    std::string_view value = table.value(i, col);
                    if (value.empty()) continue;
                    escape_xlsx_text(value, cell);
                    errno = 0;
                    lxw_error e = worksheet_write_string(ws, row, static_cast<lxw_col_t>(col), cell.c_str(), nullptr);
                    if (e != LXW_NO_ERROR) return fail("Failed to write cell: ", xlsx_error(e, errno));
                }
                ++row;
            }
            worksheet_set_column(ws, 0, static_cast<lxw_col_t>(EXPORT_COLUMNS.size() - 1), COLUMN_WIDTH, nullptr);

            closer.wb = nullptr;  // workbook_close frees it, whatever it answers
            errno = 0;
            lxw_error e = workbook_close(wb);
            int err = errno;
            if (e != LXW_NO_ERROR) return fail("Failed to save Excel file: ", xlsx_error(e, err));
            return ok();
        });
}

Outcome<RecordTable> select_records(const std::optional<std::vector<std::int64_t>>& record_ids) {
    const bool chosen = record_ids && !record_ids->empty();
    auto table = database::connection::with_connection([&](database::Connection& conn) -> Result<RecordTable> {
        if (chosen) {
            auto records = database::queries::get_records_by_ids(conn, *record_ids);
            if (!records) return records.take_error();
            return table_of(*records);
        }
        // Every live record, read row by row straight into the table rather than as a list of records.
        RecordTable all;
        auto stmt = conn.prepare(ALL_LIVE_RECORDS_SQL);
        if (!stmt) return stmt.take_error();
        const database::detail::ColumnMap map(*stmt);
        for (;;) {
            auto row = stmt->step();
            if (!row) return row.take_error();
            if (!*row) return all;
            if (auto record = database::detail::read_row(*stmt, map)) all.add(*record);
        }
    });
    if (!table) return Outcome<RecordTable>::failure(table.error().to_string());
    return Outcome<RecordTable>::success(std::move(*table));
}

}  // namespace velnor::commands::export_

namespace velnor::commands::handlers {
namespace {

CommandResult export_with(const std::optional<std::vector<std::int64_t>>& record_ids, const std::string& path,
                          Outcome<std::uint64_t> (*write)(const export_::RecordTable&, const std::string&)) {
    auto records = export_::select_records(record_ids);
    if (!records.ok()) return CommandResult::error(records.error);
    auto written = write(*records.value, path);
    if (!written.ok()) return CommandResult::error(written.error);
    std::string out;
    json::append_uint(out, *written.value);
    return CommandResult::value(std::move(out));
}

}  // namespace

CommandResult export_records_csv(std::optional<std::vector<std::int64_t>> record_ids, std::string path) {
    return export_with(record_ids, path, export_::write_csv);
}

CommandResult export_records_xlsx(std::optional<std::vector<std::int64_t>> record_ids, std::string path) {
    return export_with(record_ids, path, export_::write_xlsx);
}

}  // namespace velnor::commands::handlers

