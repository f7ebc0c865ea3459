/*
 * Tests the export layer at two levels: the `ex::` functions that turn `FitTestRecord` values into
 * a table and write it as CSV or xlsx, and the handler commands that select records from a
 * temporary store and pass them on. Helpers build records whose fields hold their own names, read
 * CSV back through the project's reader, and describe a workbook by running a Python openpyxl
 * script, so xlsx checks become text comparisons. Failures are provoked with missing folders,
 * `/dev/full` and a lowered `RLIMIT_FSIZE`; the tests then check that an existing target keeps its
 * bytes and that no temporary file is left beside it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "commands/export.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/child_process.hpp"
#include "support/csv_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "util/csv.hpp"
#include "util/safe_write.hpp"

namespace ex = velnor::commands::export_;
using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;
using velnor::testing::read_file;
using velnor::testing::write_file;

namespace {

using velnor::testing::TempDir;

// The path is built with the `TempDir` `/` operator; an empty name gives the folder itself, which
// the "folder as target" case relies on.
std::string path_in(const TempDir& dir, std::string_view name) { return (dir / name).string(); }

// The iteration is not recursive, so a subfolder counts as one name. Sorting makes the comparisons
// with expected vectors independent of directory order.
std::vector<std::string> names_in(const TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A record whose every field is "<field name>-<n>", with a few awkward values.
FitTestRecord make_record(int n) {
    FitTestRecord r;
    r.id = n;
    r.created_at = "2024-01-01 00:00:00";
    r.sync_id = "sync";
    r.is_synced = 1;
    // `DATA_FIELDS` pairs each field's name with a member pointer, so for n = 1 the company field
    // becomes "company-1"; the fields set above it are outside that list.
    for (const auto& f : DATA_FIELDS) r.*f.member = std::string(f.name) + "-" + std::to_string(n);
    return r;
}

// Each value tests one CSV or xlsx rule: a comma, a double quote, an empty field, embedded LF and
// CRLF, a non-ASCII UTF-8 name, leading and trailing spaces, and a lone CR.
std::vector<FitTestRecord> awkward_records() {
    std::vector<FitTestRecord> records = {make_record(1), make_record(2), make_record(3)};
    records[0].company = "Acme, Inc.";
    records[0].note = "";
    records[0].last_name = "O\"Brien";
    records[1].note = "line one\nline two\r\nthree";
    records[1].first_name = "Jos\xC3\xA9";
    records[1].location = " spaced ";
    records[2].overall_fit_factor = "183";
    records[2].test_date = "2024-03-07";
    records[2].head_wear = "cr\ronly";
    return records;
}

// The header comes back as the first row. Reading stops at the first status other than Record,
// whether that is the end or a parse error, so a malformed file shows up as fewer rows.
std::vector<std::vector<std::string>> read_csv_file(const std::string& path) {
    auto reader = velnor::util::csv::Reader::open(path);
    EXPECT_TRUE(reader.has_value());
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> fields;
    std::string error;
    while (reader->next(fields, error) == velnor::util::csv::Reader::Status::Record) rows.push_back(fields);
    return rows;
}

// Limits the size of files this process may write, so a write to a regular file fails part-way.
class FileSizeLimit {
public:
    // Only the soft limit is lowered, and the old limit and handler are saved for the destructor.
    // Ignoring SIGXFSZ makes an oversized write fail with "File too large" instead of killing the
    // test process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = old_;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // The destructor restores the limit before the handler, so the test process never runs with a
    // lowered limit and SIGXFSZ at its default action.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int);
};

// The command's captured output is returned as one string.
std::string run(const std::string& command) { return velnor::testing::command_output(command); }

// The workbook as openpyxl sees it: sheet names, settings, then per row "value|type|bold" cells.
std::string describe_xlsx(const TempDir& dir, const std::string& path) {
    // The script prints, in order: the sheet names, freeze and filter settings, distinct
    // column-width ranges, one line per row (with "-" for an empty cell), and the set of cell
    // formats keyed by header row, bold, italic, number format and alignment.
    write_file(path_in(dir, "describe.py"), R"(import re, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print("sheets", wb.sheetnames)
ws = wb.worksheets[0]
print("freeze", ws.freeze_panes, "filter", ws.auto_filter.ref)
widths = set()
for key, dim in ws.column_dimensions.items():
    widths.add((dim.min, dim.max, dim.width))
print("widths", sorted(widths))
formats = set()
for row in ws.iter_rows():
    cells = []
    for c in row:
        if c.value is None:
            cells.append("-")
            continue
        f = c.font
        formats.add((c.row == 1, bool(f.b), bool(f.i), c.number_format, c.alignment.horizontal))
        # Control characters are stored as _xHHHH_, which spreadsheet programs read back as the character.
        v = re.sub("_x([0-9A-F]{4})_", lambda m: chr(int(m.group(1), 16)), c.value)
        cells.append("%s|%s|%s" % (repr(v), c.data_type, "B" if f.b else ""))
    print("row", ";".join(cells))
print("formats", sorted(formats))
)");
    // stderr is merged into the captured text, so an openpyxl import or load error appears in the
    // compared output instead of vanishing.
    return run("/usr/bin/python3 " + path_in(dir, "describe.py") + " '" + path + "' 2>&1");
}

}  // namespace

TEST(ExportColumns, AreTheDataFieldNames) {
    // Index 24 and index 25 are spot checks at the midpoint, next to the first and last columns.
    ASSERT_EQ(ex::EXPORT_COLUMNS.size(), 48u);
    EXPECT_EQ(ex::EXPORT_COLUMNS.front(), "id_number");
    EXPECT_EQ(ex::EXPORT_COLUMNS[24], "efficiency_99_percent");
    EXPECT_EQ(ex::EXPORT_COLUMNS[25], "normal_breathing_1_duration");
    EXPECT_EQ(ex::EXPORT_COLUMNS.back(), "overall_pass");
    auto r = make_record(7);
    r.note = "";
    auto row = ex::record_to_csv_row(r);
    ASSERT_EQ(row.size(), 48u);
    for (std::size_t i = 0; i < 48; ++i) {
        EXPECT_EQ(ex::EXPORT_COLUMNS[i], DATA_FIELDS[i].name);
        // Only the note was cleared above, so the one column expected empty, index 8, is the
        // note's position in `DATA_FIELDS`.
        EXPECT_EQ(row[i], i == 8 ? "" : std::string(DATA_FIELDS[i].name) + "-7");
    }
}

TEST(CsvExport, WritesHeaderAndRecordsReadBackExactly) {
    TempDir dir;
    auto records = awkward_records();
    // The count returned is the number of records written; the header row is not counted.
    auto n = ex::write_csv(ex::table_of(records), path_in(dir, "out.csv"));
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, 3u);

    auto rows = read_csv_file(path_in(dir, "out.csv"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], std::vector<std::string>(ex::EXPORT_COLUMNS.begin(), ex::EXPORT_COLUMNS.end()));
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(rows[i + 1], ex::record_to_csv_row(records[i]));

    std::string text = read_file(path_in(dir, "out.csv"));
    // Comparing the first 23 bytes with the header text proves that nothing, such as a byte-order
    // mark, comes before it.
    EXPECT_EQ(text.substr(0, 23), "id_number,last_name,fir");  // no byte-order mark
    EXPECT_EQ(text.back(), '\n');
    // A value with a double quote is quoted with the quote doubled, and "Acme, Inc." is quoted
    // because of its comma.
    EXPECT_NE(text.find("id_number-1,\"O\"\"Brien\",first_name-1,\"Acme, Inc.\",location-1,"), std::string::npos);
    // The empty note is written as nothing between two commas, with no quotes.
    EXPECT_NE(text.find(",due_date-1,,fit_test_operator-1,"), std::string::npos);
    EXPECT_NE(text.find(",\"line one\nline two\r\nthree\","), std::string::npos);
    // Leading and trailing spaces are kept and do not by themselves cause quoting.
    EXPECT_NE(text.find(", spaced ,"), std::string::npos);
    // CR only inside the quoted values that hold one.
    std::size_t crs = 0;
    // There are exactly two CRs: one from the CRLF in record 2's note and one lone CR in record
    // 3's head_wear. Rows therefore end in LF only.
    for (char c : text) crs += c == '\r';
    EXPECT_EQ(crs, 2u);

    // An empty table still writes the header and reports 0 records.
    auto none = ex::write_csv(ex::table_of({}), path_in(dir, "empty.csv"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    std::string header;
    for (auto c : ex::EXPORT_COLUMNS) header += (header.empty() ? "" : ",") + std::string(c);
    EXPECT_EQ(read_file(path_in(dir, "empty.csv")), header + "\n");
}

TEST(CsvExport, FailureTexts) {
    TempDir dir;
    // 400 records make the output larger than the writer buffers, so on `/dev/full` the failure
    // comes from a record write. The single-record case fails only at the final flush.
    std::vector<FitTestRecord> many(400, make_record(1));
    struct Case {
        const char* name;
        std::vector<FitTestRecord> records;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing folder", {}, path_in(dir, "no/such/out.csv"), "Failed to create file: No such file or directory (os error 2)"},
        {"folder as target", {}, path_in(dir, ""), "Failed to create file: not a regular file"},
        {"under a regular file", {}, path_in(dir, "plain/out.csv"), "Failed to create file: Not a directory (os error 20)"},
        {"full device, all buffered", {make_record(1)}, "/dev/full",
         "Failed to flush: No space left on device (os error 28)"},
        {"full device, buffer overflows", many, "/dev/full",
         "Failed to write record: No space left on device (os error 28)"},
    };
    // `plain` must be a regular file before the loop so that "plain/out.csv" fails with ENOTDIR
    // rather than ENOENT.
    write_file(path_in(dir, "plain"), "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ex::write_csv(ex::table_of(c.records), c.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CsvExport, FailedExportLeavesExistingFileWhole) {
    TempDir dir;
    const std::string target = path_in(dir, "keep.csv");
    write_file(target, "precious\n");
    // The mode is set so that the later successful export can be checked for keeping 0640 on the
    // replaced file.
    chmod(target.c_str(), 0640);
    std::vector<FitTestRecord> many(200, make_record(1));
    {
        // Two hundred records are larger than 20000 bytes, so the write fails part-way once the
        // limit is reached.
        FileSizeLimit limit(20000);
        auto r = ex::write_csv(ex::table_of(many), target);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Failed to write record: File too large (os error 27)");
    }
    EXPECT_EQ(read_file(target), "precious\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.csv"});  // no temporary left behind

    auto r = ex::write_csv(ex::table_of(many), target);
    ASSERT_TRUE(r.has_value()) << r.error();
    // 201 rows are the header plus the 200 records, and no limit is active this time.
    EXPECT_EQ(read_csv_file(target).size(), 201u);
    struct stat st {};
    stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.csv"});
}

TEST(XlsxExport, WorkbookContent) {
    TempDir dir;
    auto records = awkward_records();
    auto n = ex::write_xlsx(ex::table_of(records), path_in(dir, "out.xlsx"));
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, 3u);

    std::string d = describe_xlsx(dir, path_in(dir, "out.xlsx"));
    std::string header = "row ";
    // Every header cell is expected as a quoted string of type s and in bold.
    for (std::size_t i = 0; i < 48; ++i) header += (i ? ";'" : "'") + std::string(ex::EXPORT_COLUMNS[i]) + "'|s|B";
    // There is one sheet, no frozen panes, no filter and one width range covering all 48 columns.
    std::vector<std::string> expected = {"sheets ['Sheet1']", "freeze None filter None",
                                         "widths [(1, 48, 15.7109375)]", header};
    for (const auto& r : records) {
        std::string line = "row ";
        auto values = ex::record_to_csv_row(r);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) line += ";";
            // An empty value is written as no cell, which the script prints as "-".
            if (values[i].empty()) {
                line += "-";
                continue;
            }
            std::string v = values[i];
            // Python's repr of these texts (none holds a single quote)
            std::string rep;
            // Only LF and CR need escaping to match Python's repr here; the non-ASCII name is
            // printed by repr as it is.
            for (char c : v) {
                if (c == '\n') rep += "\\n";
                else if (c == '\r') rep += "\\r";
                else rep += c;
            }
            line += "'" + rep + "'|s|";
        }
        expected.push_back(line);
    }
    // There are only two formats: body cells are not bold and header cells are bold, with none
    // italic, all General and no alignment set.
    expected.push_back("formats [(False, False, False, 'General', None), (True, True, False, 'General', None)]");
    std::string want;
    for (const auto& l : expected) want += l + "\n";
    EXPECT_EQ(d, want);

    // No records: the header row alone.
    ASSERT_TRUE(ex::write_xlsx(ex::table_of({}), path_in(dir, "empty.xlsx")).has_value());
    // After the header line no further "row " line may appear.
    std::string e = describe_xlsx(dir, path_in(dir, "empty.xlsx"));
    EXPECT_NE(e.find(header + "\n"), std::string::npos);
    EXPECT_EQ(e.find("row ", e.find(header) + header.size()), std::string::npos);
}

TEST(XlsxExport, FailureTextsAndNoDestroy) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing folder", path_in(dir, "no/such/out.xlsx"),
         "Failed to save Excel file: No such file or directory (os error 2)"},
        {"full device", "/dev/full",
         "Failed to save Excel file: Zip generic error ZIP_ERRNO while creating the xlsx file. (No space left on "
         "device (os error 28))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ex::write_xlsx(ex::table_of({make_record(1)}), c.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }

    // A cell the workbook cannot hold fails the export; the file already there stays as it was.
    const std::string target = path_in(dir, "keep.xlsx");
    write_file(target, "precious");
    auto big = make_record(2);
    // 40000 characters exceed the 32,767 limit named in the error, so the export fails while
    // writing cells, before any save.
    big.note = std::string(40000, 'n');
    auto r = ex::write_xlsx(ex::table_of({make_record(1), big}), target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to write cell: String exceeds Excel's limit of 32,767 characters.");
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.xlsx"});

    // A failure of the save itself leaves it too.
    {
        // A 2000-byte limit makes the save itself fail part-way; only the prefix of the text is
        // checked, since `rfind` at position 0 tests for a starting match.
        FileSizeLimit limit(2000);
        auto s = ex::write_xlsx(ex::table_of({make_record(1)}), target);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().rfind("Failed to save Excel file: ", 0), 0u) << s.error();
    }
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.xlsx"});

    ASSERT_TRUE(ex::write_xlsx(ex::table_of({make_record(1)}), target).has_value());
    // A successful save replaces the placeholder; "PK" is the zip signature that every xlsx file
    // starts with.
    EXPECT_EQ(read_file(target).substr(0, 2), "PK");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.xlsx"});
}

namespace {

namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
namespace handlers = velnor::commands::handlers;

// The record is inserted through the shared connection; on failure the test is marked failed and
// -1 is returned.
std::int64_t store_record(const FitTestRecord& r) {
    auto id = conn::with_connection([&](velnor::database::Connection& c) { return q::insert_record(c, r); });
    EXPECT_TRUE(id.has_value());
    return id.has_value() ? *id : -1;
}

// The id_number column of an exported CSV file, header left out.
std::vector<std::string> exported_ids(const std::string& path) {
    std::vector<std::string> ids;
    auto rows = read_csv_file(path);
    // Row 0 is the header, and column 0 is id_number.
    for (std::size_t i = 1; i < rows.size(); ++i) ids.push_back(rows[i][0]);
    return ids;
}

}  // namespace

TEST(ExportCommands, SelectRecordsFromTheStore) {
    velnor::testing::TempStore store;
    TempDir dir;
    std::vector<std::int64_t> ids;
    for (int n = 1; n <= 4; ++n) ids.push_back(store_record(velnor::testing::sample_record(n)));
    // Newest first by created_at; record 2 is soft-deleted.
    velnor::testing::exec_sql("UPDATE fit_tests SET created_at = '2024-01-0' || id || ' 08:00:00'");
    // Moving ID1 into February makes it newest. With ID2 soft-deleted, the order is ID1, ID4, ID3.
    velnor::testing::exec_sql("UPDATE fit_tests SET created_at = '2024-02-01 08:00:00' WHERE id_number = 'ID1'");
    velnor::testing::exec_sql("UPDATE fit_tests SET deleted_at = '2024-03-01', sync_id = 's' WHERE id_number = 'ID2'");

    struct Case {
        const char* name;
        std::optional<std::vector<std::int64_t>> ids;
        std::vector<std::string> expected;
    };
    // In the third case the repeated id is exported once, while the deleted id and 999 are
    // skipped. The output follows created_at order, not request order, so the result is ID1 then
    // ID3.
    const Case cases[] = {
        {"all (null)", std::nullopt, {"ID1", "ID4", "ID3"}},
        {"all (empty list)", std::vector<std::int64_t>{}, {"ID1", "ID4", "ID3"}},
        {"chosen, repeated, deleted and unknown ids", std::vector<std::int64_t>{ids[2], ids[1], ids[2], 999, ids[0]},
         {"ID1", "ID3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto csv = handlers::export_records_csv(c.ids, path_in(dir, "out.csv"));
        ASSERT_TRUE(csv.ok()) << csv.error_text();
        EXPECT_EQ(csv.json(), std::to_string(c.expected.size()));
        EXPECT_EQ(exported_ids(path_in(dir, "out.csv")), c.expected);

        auto xlsx = handlers::export_records_xlsx(c.ids, path_in(dir, "out.xlsx"));
        ASSERT_TRUE(xlsx.ok()) << xlsx.error_text();
        EXPECT_EQ(xlsx.json(), std::to_string(c.expected.size()));
    }
    // Only the last case's workbook remains to describe, because every case writes the same
    // out.xlsx.
    std::string described = describe_xlsx(dir, path_in(dir, "out.xlsx"));
    EXPECT_NE(described.find("\nrow 'ID1'|s|;'Smith1'|s|;'Ann'|s|;'Acme'|s|"), std::string::npos) << described;
    EXPECT_NE(described.find("\nrow 'ID3'|s|;'Smith3'"), std::string::npos);

    // An empty store exports the header alone.
    velnor::testing::exec_sql("DELETE FROM fit_tests");
    // After the rows are deleted, the export reports 0 and writes a file holding only the header
    // row.
    auto none = handlers::export_records_csv(std::nullopt, path_in(dir, "none.csv"));
    EXPECT_EQ(none.json(), "0");
    EXPECT_EQ(read_csv_file(path_in(dir, "none.csv")).size(), 1u);
}

TEST(ExportCommands, TextsThatLookLikeSpreadsheetEscapesReadBackAsStored) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto r = velnor::testing::sample_record(1);
    // The describe script turns _xHHHH_ (uppercase hex) back into characters. These texts read
    // back unchanged only if the export escapes literal sequences of that shape.
    r.note = "_x0041_ and _x263a__x005F_";
    // The control character must come back as `\x01`, while "_xZZZZ_" is not hex, so the script
    // leaves it alone.
    r.company = "a\x01_xZZZZ_";
    store_record(r);
    auto xlsx = handlers::export_records_xlsx(std::nullopt, path_in(dir, "out.xlsx"));
    ASSERT_TRUE(xlsx.ok()) << xlsx.error_text();
    std::string described = describe_xlsx(dir, path_in(dir, "out.xlsx"));
    EXPECT_NE(described.find("'_x0041_ and _x263a__x005F_'|s|"), std::string::npos) << described;
    EXPECT_NE(described.find("'a\\x01_xZZZZ_'|s|"), std::string::npos) << described;
}

TEST(ExportCommands, StoreFailureWritesNoFile) {
    TempDir dir;
    // With no `TempStore` and the connection reset, every store query fails, and the check below
    // requires that no output file was created first.
    conn::reset_for_testing();
    for (auto* cmd : {&handlers::export_records_csv, &handlers::export_records_xlsx}) {
        auto r = (*cmd)(std::nullopt, path_in(dir, "out"));
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error_text(), "Database error: Query is not read-only");
    }
    EXPECT_TRUE(names_in(dir).empty());
}

namespace {

// The kind of file at `path` (after no link), its mode and its bytes.
std::string describe_file(const std::string& path) {
    struct stat st {};
    // `lstat` reports a link as "link" instead of following it.
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    std::string bytes = read_file(path);
    // The result is the three-digit octal mode plus a word, e.g. "444 untouched" for a 0444 file
    // that still holds the original bytes.
    return std::string(mode) + (bytes == "precious\n" ? " untouched" : bytes.empty() ? " empty" : " written");
}

}  // namespace

TEST(ExportCommands, WriteThroughLinksAndRefuseWriteProtectedFiles) {
    velnor::testing::TempStore store;
    const std::int64_t id = store_record(velnor::testing::sample_record(1));
    struct Command {
        const char* name;
        std::function<velnor::CommandResult(const std::string&)> run;
        std::string refused;  // the text for a write-protected target, "{}" standing for the path
    };
    const Command commands[] = {
        {"csv", [](const std::string& p) { return handlers::export_records_csv(std::nullopt, p); },
         "Failed to create file: Permission denied (os error 13)"},
        {"xlsx", [](const std::string& p) { return handlers::export_records_xlsx(std::nullopt, p); },
         "Failed to save Excel file: Permission denied (os error 13)"},
        {"pdf", [id](const std::string& p) { return handlers::export_record_pdf(id, p); },
         "Failed to save PDF: Could not create file {}"},
    };
    struct Case {
        const char* name;
        // Lays out the folder; answers the path to export to.
        std::function<std::string(const TempDir&)> setup;
        bool refused;
        // Files to describe afterwards, with what they must be.
        std::vector<std::pair<std::string, std::string>> after;
    };
    auto precious = [](const std::string& p, mode_t mode) {
        write_file(p, "precious\n");
        ::chmod(p.c_str(), mode);
    };
    // Targets without write permission (0444, 0555 or a link to a 0444 file) must be refused.
    // Links are written through, so the link stays a link and the file it points to gets the new
    // content.
    const Case cases[] = {
        {"0444 file", [&](const TempDir& d) { precious(path_in(d, "out"), 0444); return path_in(d, "out"); }, true,
         {{"out", "444 untouched"}}},
        {"0555 file", [&](const TempDir& d) { precious(path_in(d, "out"), 0555); return path_in(d, "out"); }, true,
         {{"out", "555 untouched"}}},
        {"0640 file", [&](const TempDir& d) { precious(path_in(d, "out"), 0640); return path_in(d, "out"); }, false,
         {{"out", "640 written"}}},
        {"link to a file",
         [&](const TempDir& d) {
             precious(path_in(d, "real"), 0600);
             std::filesystem::create_symlink("real", path_in(d, "link"));
             return path_in(d, "link");
         },
         false, {{"link", "link"}, {"real", "600 written"}}},
        {"chain of links into another folder",
         [&](const TempDir& d) {
             std::filesystem::create_directory(path_in(d, "sub"));
             precious(path_in(d, "sub/real"), 0644);
             std::filesystem::create_symlink("sub/real", path_in(d, "one"));
             std::filesystem::create_symlink(path_in(d, "one"), path_in(d, "two"));
             return path_in(d, "two");
         },
         false, {{"two", "link"}, {"one", "link"}, {"sub/real", "644 written"}}},
        {"link to a missing file",
         [&](const TempDir& d) {
             std::filesystem::create_symlink("new", path_in(d, "link"));
             return path_in(d, "link");
         },
         false, {{"link", "link"}, {"new", "written"}}},
        {"link to a 0444 file",
         [&](const TempDir& d) {
             precious(path_in(d, "real"), 0444);
             std::filesystem::create_symlink("real", path_in(d, "link"));
             return path_in(d, "link");
         },
         true, {{"link", "link"}, {"real", "444 untouched"}}},
    };
    for (const auto& command : commands) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command.name) + ": " + c.name);
            TempDir dir;
            const std::string path = c.setup(dir);
            auto r = command.run(path);
            if (c.refused) {
                ASSERT_FALSE(r.ok());
                std::string text = command.refused;
                // For the PDF text, the path replaces the "{}" marker.
                if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path);
                EXPECT_EQ(r.error_text(), text);
            } else {
                EXPECT_TRUE(r.ok()) << r.error_text();
            }
            for (const auto& [name, expected] : c.after) {
                std::string got = describe_file(path_in(dir, name));
                // A new file's mode follows the umask; only its being written counts.
                if (expected == "written") got = got.substr(got.find(' ') + 1);
                EXPECT_EQ(got, expected) << name;
            }
            // Whatever the outcome, no ".velnor-" temporary may remain in the folder.
            for (const auto& name : names_in(dir)) EXPECT_EQ(name.find(".velnor-"), std::string::npos) << name;
        }
    }
}

TEST(ExportCommands, TemporaryFilesOfKilledExportsAreRemovedByTheNextExportIntoTheFolder) {
    velnor::testing::TempStore store;
    store_record(velnor::testing::sample_record(1));
    // A process that has ended: its pid names no process now.
    pid_t gone = fork();
    // The child exits at once, and `waitpid` reaps it so its pid no longer names a live process.
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);

    TempDir dir;
    // `temp_name` encodes an owner pid and a sequence number, which `temp_owner` reads back
    // (checked below).
    const std::string dead = velnor::util::temp_name(gone, 7);
    const std::string alive = velnor::util::temp_name(1, 8);  // process 1 always runs
    // The names are a temporary of the ended process, one of process 1, an unrelated .tmp file and
    // a name whose pid part is not a number. Only the first may be removed.
    for (const auto& name : {dead, alive, std::string("notes.tmp"), std::string(".velnor-x-1.tmp")})
        write_file(path_in(dir, name), "half");
    auto r = handlers::export_records_csv(std::nullopt, path_in(dir, "out.csv"));
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{alive, ".velnor-x-1.tmp", "notes.tmp", "out.csv"}));

    EXPECT_EQ(velnor::util::temp_owner(dead), gone);
    // Each malformed name gives no owner: an empty pid or sequence, a wrong suffix, a missing
    // leading dot, or an extra part.
    for (const char* other : {".velnor--1.tmp", ".velnor-1-.tmp", ".velnor-1-2.tmpx", "velnor-1-2.tmp", ".velnor-1-2-3.tmp"})
        EXPECT_FALSE(velnor::util::temp_owner(other).has_value()) << other;
}
