/*
 * Tests importing CSV files of fit-test records, from single helpers to whole files. The helpers
 * covered clean a header, look up a cell by header, detect the format, and parse dates, times,
 * pass values and whole rows into a FitTestRecord. Preview tests check counts, messages, the first
 * records and the JSON, plus whole-file failures. Import tests use a temporary store and cover
 * duplicates, per-row failures (at most ten described), overlong or broken quoted records, blank
 * rows, store failures and progress events. A row-by-row reference import checks the grouped
 * import's answers and ids. A child process killed mid-import shows that the saved groups remain
 * as a prefix of the file.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "commands/handlers.hpp"
#include "commands/import_csv.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "framework/app_handle.hpp"
#include "support/child_process.hpp"
#include "support/csv_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "util/csv.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace ic = velnor::commands::import_csv;
using velnor::testing::CsvStyle;
using velnor::testing::CsvTable;
using velnor::testing::portacount_headers;
using velnor::testing::render_csv;
using velnor::testing::row_of;
using velnor::testing::sample_row;
using velnor::testing::write_file;

namespace {

using velnor::testing::TempDir;

// Joins a file name onto the temporary directory. An empty name yields the directory itself with a
// trailing separator, which the failure tests use as a path that exists but is not a regular file.
std::string path_in(const TempDir& dir, std::string_view name) { return (dir / name).string(); }

// An application handle that keeps the events the command sends.
class RecordingApp : public velnor::framework::AppHandle {
public:
    // emit and events lock the same mutex, so events returns a consistent copy even if the command
    // emits from another thread.
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// The recording app lives only for this call, so progress events are dropped; only the command's
// result is returned.
velnor::CommandResult import_command(const std::string& path) {
    RecordingApp app;
    return velnor::commands::handlers::import_csv(app, path);
}

}  // namespace

TEST(CsvRowReading, CleanHeader) {
    // Any number of leading byte order marks are removed, and whitespace, not only ASCII, is
    // trimmed at both ends. An empty header stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"PortaCountSN", "PortaCountSN"},
        {"  Pass\t", "Pass"},
        {"\xEF\xBB\xBFPortaCountSN", "PortaCountSN"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFTestDateTime", "TestDateTime"},
        {"\xEF\xBB\xBF  Pass", "  Pass"},          // trimmed first: the spaces after the mark stay
        {"\xE3\x80\x80Note\xC2\xA0", "Note"},        // ideographic space and no-break space are White_Space
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ic::clean_header(in), out) << in;
}

TEST(CsvRowReading, GetValueMatchesTheFirstHeaderIgnoringAsciiCase) {
    ic::Headers headers = {"LastName", "lastname", "Company", "\xC3\x89tat", "Ex.1 FitFactor"};
    ic::Row row = {"  Smith ", "Other", "\tAcme\xE2\x80\x83", "x", "200"};
    // Both "LastName" and "lastname" match ignoring ASCII case, and the first one wins, so the
    // answer is "Smith" rather than "Other". The cell comes back trimmed.
    EXPECT_EQ(ic::get_value(row, headers, "LASTNAME"), "Smith");
    EXPECT_EQ(ic::get_value(row, headers, "company"), "Acme");
    EXPECT_EQ(ic::get_value(row, headers, "\xC3\x89tat"), "x");
    EXPECT_EQ(ic::get_value(row, headers, "\xC3\xA9tat"), "");  // only ASCII letters ignore case
    EXPECT_EQ(ic::get_value(row, headers, "ex.1 fitfactor"), "200");
    // Names must match character for character apart from ASCII case: a doubled space inside the
    // name is not folded.
    EXPECT_EQ(ic::get_value(row, headers, "Ex.1  FitFactor"), "");
    EXPECT_EQ(ic::get_value(row, headers, "Missing"), "");
    // A row too short for the first header of the name: empty, the later header is not consulted.
    EXPECT_EQ(ic::get_value(ic::Row{}, headers, "LastName"), "");
    ic::Headers late = {"A", "B", "C", "A"};
    // The first "A" matches and its cell is empty, so the lookup stops there; an empty value is
    // not treated as a miss.
    EXPECT_EQ(ic::get_value(ic::Row{"", "b", "c", "late"}, late, "a"), "");
}

TEST(CsvRowReading, DetectFormat) {
    struct Case {
        ic::Headers headers;
        const char* format;
    };
    // Format detection ignores ASCII case. The full format needs all three headers of the second
    // case. The partial format needs TestDateTime without all three, since the third case has a
    // doubled space in one name. Anything without TestDateTime is unknown.
    const Case cases[] = {
        {portacount_headers(), "PortaCount"},
        {{"portacountsn", "TESTDATETIME", "ex.1 fitfactor"}, "PortaCount"},
        {{"PortaCountSN", "TestDateTime", "Ex.1  FitFactor"}, "PortaCount (partial)"},
        {{"TestDateTime"}, "PortaCount (partial)"},
        {{"PortaCountSN", "Ex.1 FitFactor"}, "Unknown CSV Format"},
        {{}, "Unknown CSV Format"},
        {{"Name", "Date"}, "Unknown CSV Format"},
    };
    for (const auto& c : cases) EXPECT_EQ(ic::detect_format(c.headers), c.format);
}

TEST(CsvRowReading, ParseDatetime) {
    struct Case {
        const char* in;
        const char* date;
        const char* time;
    };
    // The date is the text before the first whitespace run. Slash dates m/d/y become y-mm-dd,
    // padding one-character parts to two: "a/b/c" gives "c-0a-0b" and an empty day gives "00".
    // Nothing is range-checked, and shapes with fewer parts stay as they are. The time keeps hours
    // and minutes only, with the hour unpadded. For "3/7/2024 2:30:00 PM", the date is 2024-03-07,
    // the time 2:30 becomes 14:30, and "12:05 AM" becomes 0:05.
    const Case cases[] = {
        {"3/7/2024 9:05:33", "2024-03-07", "9:05"},
        {"12/25/2023 14:30", "2023-12-25", "14:30"},
        {"2024-03-07 09:05", "2024-03-07", "09:05"},
        {"2024-03-07 09:05:00", "2024-03-07", "09:05"},
        {"3/7/2024", "2024-03-07", ""},
        {"1//2024", "2024-01-00", ""},
        {"  3/7/2024 \t 9:05  ", "2024-03-07", "9:05"},
        {"123/4/24 1", "24-123-04", "1"},
        {"a/b/c x:y:z", "c-0a-0b", "x:y"},
        {"3/7 9:05", "3/7", "9:05"},
        {"", "", ""},
        {" \t ", "", ""},
        // A 12-hour time becomes the 24-hour form, so morning and afternoon stay apart.
        {"3/7/2024 2:30:00 PM", "2024-03-07", "14:30"},
        {"3/7/2024 2:30:00 AM", "2024-03-07", "2:30"},
        {"3/7/2024 12:05 AM", "2024-03-07", "0:05"},
        {"3/7/2024 12:05:10 PM", "2024-03-07", "12:05"},
        {"3/7/2024 09:15 pm", "2024-03-07", "21:15"},
        {"3/7/2024 14:30 PM", "2024-03-07", "14:30"},  // not a 12-hour time: left as the other shapes
        {"3/7/2024 2:30 XM", "2024-03-07", "2:30"},
    };
    for (const auto& c : cases) {
        auto [date, time] = ic::parse_datetime(c.in);
        EXPECT_EQ(date, c.date) << c.in;
        EXPECT_EQ(time, c.time) << c.in;
    }
}

TEST(CsvRowReading, ParsePassValue) {
    // Matching trims and ignores case. Only the listed words and digits map to PASS or FAIL.
    // Anything else comes back exactly as given, untrimmed, so " maybe " keeps its spaces and
    // "PASSED" is not a synonym.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "PASS"},    {"y", "PASS"},     {" yes ", "PASS"}, {"Pass", "PASS"}, {"TRUE", "PASS"},
        {"0", "FAIL"},    {"N", "FAIL"},     {"no", "FAIL"},    {"fail", "FAIL"}, {"false", "FAIL"},
        {"n/a", "n/a"},   {" maybe ", " maybe "}, {"", ""},     {"PASSED", "PASSED"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ic::parse_pass_value(in), out) << in;
}

TEST(CsvRowReading, ParseCsvRowFillsEveryField) {
    auto headers = portacount_headers();
    auto row = sample_row(headers, 3);
    // A few cells set by hand over the sample.
    auto set = [&](const std::string& name, std::string v) {
        for (std::size_t i = 0; i < headers.size(); ++i)
            if (headers[i] == name) row[i] = std::move(v);
    };
    set("Note", " first test ");
    set("Ex.3 Result", "  yes ");
    set("Ex.4 Result", "false");
    set("Ex.5 Result", "n/a");
    set("Ex.6 Result", "");
    set("Model", "");
    set("TestDateTime", "3/7/2024 9:05:33");
    set("DueDate", "3/7/2025 0:00:00");
    set("CustomLabel2", "Eyewear");
    set("CustomValue2", "Safety glasses");
    set("CustomLabel1", "Comfort");
    set("CustomValue1", "good");

    auto r = ic::parse_csv_row(row, headers);
    // The id, creation time and sync id are left for the store to assign, and every parsed record
    // starts as unsynced.
    EXPECT_FALSE(r.id.has_value());
    EXPECT_FALSE(r.created_at.has_value());
    EXPECT_FALSE(r.sync_id.has_value());
    EXPECT_EQ(r.is_synced, 0);
    EXPECT_EQ(r.id_number, "ID3");
    EXPECT_EQ(r.last_name, "Last3");
    EXPECT_EQ(r.first_name, "First3");
    EXPECT_EQ(r.company, "Acme Works");
    EXPECT_EQ(r.location, "Plant 2");
    EXPECT_EQ(r.test_date, "2024-03-07");
    EXPECT_EQ(r.test_time, "9:05");
    // Only the date part of DueDate is kept; its time is dropped.
    EXPECT_EQ(r.due_date, "2025-03-07");
    EXPECT_EQ(r.note, "first test");
    EXPECT_EQ(r.fit_test_operator, "J. Tester");
    // Glasses come from the custom pair labelled "Eyewear", not from a column of their own;
    // Comfort matches no field.
    EXPECT_EQ(r.glasses, "Safety glasses");
    EXPECT_EQ(r.head_wear, "");
    EXPECT_EQ(r.portacount_sn, "8030-1234");
    EXPECT_EQ(r.n95_companion, "");
    // The respirator joins manufacturer, model and mask style with single spaces, skipping empty
    // parts. Here the empty model leaves no doubled space.
    EXPECT_EQ(r.respirator, "3M Half Facepiece");
    EXPECT_EQ(r.manufacturer, "3M");
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.mask_style, "Half Facepiece");
    EXPECT_EQ(r.mask_size, "M");
    EXPECT_EQ(r.protocol, "OSHA");
    EXPECT_EQ(r.pass_level, "100");
    EXPECT_EQ(r.approval, "TC-84A");
    EXPECT_EQ(r.efficiency_99_percent, "");
    EXPECT_EQ(r.normal_breathing_1_duration, "60");
    EXPECT_EQ(r.normal_breathing_1_fit_factor, "154");
    EXPECT_EQ(r.normal_breathing_1_pass, "PASS");
    EXPECT_EQ(r.deep_breathing_fit_factor, "155");
    // Each exercise's Result column becomes its pass field through the pass-value rules: Ex.3 "
    // yes " gives PASS, Ex.4 "false" gives FAIL, Ex.5 "n/a" stays, and Ex.6 stays empty.
    EXPECT_EQ(r.head_side_to_side_pass, "PASS");
    EXPECT_EQ(r.head_up_and_down_pass, "FAIL");
    EXPECT_EQ(r.talk_out_loud_pass, "n/a");
    EXPECT_EQ(r.bending_over_pass, "");
    EXPECT_EQ(r.normal_breathing_2_fit_factor, "160");
    EXPECT_EQ(r.normal_breathing_2_duration, "60");
    EXPECT_EQ(r.overall_fit_factor, "183");
    EXPECT_EQ(r.overall_pass, "PASS");

    // A short row: the missing columns read as empty, the record is still made.
    auto short_r = ic::parse_csv_row(ic::Row{"3/7/2024 9:05", "", "ID9"}, headers);
    EXPECT_EQ(short_r.id_number, "ID9");
    EXPECT_EQ(short_r.test_date, "2024-03-07");
    EXPECT_EQ(short_r.last_name, "");
    EXPECT_EQ(short_r.respirator, "");
    EXPECT_EQ(short_r.overall_pass, "");
}

TEST(CsvRowReading, CustomPairPrecedence) {
    auto headers = portacount_headers();
    struct Case {
        std::vector<std::pair<std::string, std::string>> pairs;  // label, value for pairs 1..4
        const char* head_wear;
        const char* filter;
        const char* mask;
        const char* glasses;
    };
    // The four pairs are read in order, and a later pair with a matching label overwrites an
    // earlier one, even with an empty value. Labels match ignoring ASCII case. A label with added
    // characters, like a trailing dot, a suffix or a non-ASCII letter, fills no field.
    const Case cases[] = {
        {{{"Seal", "ok"}, {"", ""}, {"Facial Hair", "beard"}, {"", ""}}, "beard", "", "", ""},
        {{{"facial hai", "stubble"}, {"Seal", ""}, {"", ""}, {"", ""}}, "", "", "", ""},  // later empty value wins
        {{{"FILTER", "P100"}, {"Adjustment", "tight"}, {"EYEWEAR", "none"}, {"Filter", "N95"}}, "", "N95", "tight", "none"},
        {{{"Seal.", "x"}, {"Sealed", "y"}, {"FACIAL", "z"}, {"Comfort", "w"}}, "", "", "", ""},
        {{{"stra\xC3\x9F" "e", "x"}, {"", ""}, {"", ""}, {"seal", "s"}}, "s", "", "", ""},
    };
    for (const auto& c : cases) {
        // An all-empty row, so only the custom pairs set below can fill the four fields.
        auto row = row_of(headers, {});
        for (int k = 0; k < 4; ++k) {
            for (std::size_t i = 0; i < headers.size(); ++i) {
                if (headers[i] == "CustomLabel" + std::to_string(k + 1)) row[i] = c.pairs[k].first;
                if (headers[i] == "CustomValue" + std::to_string(k + 1)) row[i] = c.pairs[k].second;
            }
        }
        auto r = ic::parse_csv_row(row, headers);
        EXPECT_EQ(r.head_wear, c.head_wear);
        EXPECT_EQ(r.filter, c.filter);
        EXPECT_EQ(r.mask, c.mask);
        EXPECT_EQ(r.glasses, c.glasses);
    }
}

TEST(CsvPreview, SampleCountsAndMessage) {
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {}};
    for (int i = 1; i <= 12; ++i) t.rows.push_back(sample_row(headers, i));
    t.rows[1] = row_of(headers, {{"TestDateTime", "12/25/2023 14:30"}, {"Company", " Co \"X\", Ltd "}, {"Pass", "no"}});

    struct Variant {
        const char* name;
        CsvStyle style;
    };
    // Going by the variant names, the style's fields are a byte order mark, the line end, a final
    // line end and quoting of every cell. Each variant must give the same preview.
    const Variant variants[] = {
        {"CRLF", {}}, {"BOM", {true}}, {"LF", {false, "\n"}}, {"CR only", {false, "\r"}},
        {"quoted, no final line end", {true, "\r\n", false, true}},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        write_file(path_in(dir, "f.csv"), render_csv(t, v.style));
        auto p = ic::preview_csv(path_in(dir, "f.csv"));
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_TRUE(p->success);
        EXPECT_EQ(p->format, "PortaCount");
        // total_rows counts every data row, while the preview holds only the first five, numbered
        // from 1.
        EXPECT_EQ(p->total_rows, 12u);
        EXPECT_EQ(p->message, "Found 12 records in PortaCount format");
        EXPECT_EQ(p->headers, headers);
        ASSERT_EQ(p->preview_records.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p->preview_records[i].row_number, i + 1);
        const auto& first = p->preview_records[0];
        EXPECT_EQ(first.name, "Last1, First1");
        EXPECT_EQ(first.company, "Acme Works");
        EXPECT_EQ(first.test_date, "2024-03-02");
        EXPECT_EQ(first.respirator, "3M 6200");
        EXPECT_EQ(first.overall_pass, "PASS");
        const auto& second = p->preview_records[1];
        // Names are "last, first" even when both cells are empty. The preview's respirator is
        // manufacturer and model joined by one space without skipping empties, so two empty cells
        // give a single space.
        EXPECT_EQ(second.name, ", ");
        EXPECT_EQ(second.respirator, " ");
        // The quoted company has its doubled quotes undone and its outer spaces trimmed.
        EXPECT_EQ(second.company, "Co \"X\", Ltd");
        EXPECT_EQ(second.test_date, "2023-12-25");
        EXPECT_EQ(second.overall_pass, "FAIL");
    }
}

TEST(CsvPreview, HeaderVariantsAndUnreadableRows) {
    TempDir dir;
    // Header case and spacing variants, a short row, and a third row that is not UTF-8.
    std::string text = "\xEF\xBB\xBFportacountsn ,TESTDATETIME,\"ex.1 fitfactor\",LastName,FirstName\r\n"
                       "sn,3/7/2024 9:05,100,A,a\r\n"
                       "sn,3/8/2024 9:05\r\n"
                       "sn,3/9/2024,100,Bad\xFF,b\r\n"
                       "sn,3/10/2024,100,D,d\r\n"
                       "sn,3/11/2024,100,E,e,extra,cells\r\n"
                       "sn,3/12/2024,100,F,f\r\n";
    write_file(path_in(dir, "v.csv"), text);
    auto p = ic::preview_csv(path_in(dir, "v.csv"));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->format, "PortaCount");
    // Headers are reported after cleaning but in their own case; the format is still full because
    // detection ignores case.
    EXPECT_EQ(p->headers,
              (std::vector<std::string>{"portacountsn", "TESTDATETIME", "ex.1 fitfactor", "LastName", "FirstName"}));
    EXPECT_EQ(p->total_rows, 6u);
    // The preview looks only at the first five data records and drops the unreadable one instead
    // of filling up with a sixth. So four records appear, numbered 1, 2, 4 and 5, while total_rows
    // still counts all six.
    ASSERT_EQ(p->preview_records.size(), 4u);
    std::vector<std::uint64_t> numbers;
    for (const auto& r : p->preview_records) numbers.push_back(r.row_number);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 4, 5}));
    EXPECT_EQ(p->preview_records[1].name, ", ");
    EXPECT_EQ(p->preview_records[1].test_date, "2024-03-08");

    // Spaces after the mark survive the cleaning, so that header is not PortaCountSN.
    write_file(path_in(dir, "spaced.csv"), "\xEF\xBB\xBF  PortaCountSN,TestDateTime,Ex.1 FitFactor\n");
    auto spaced = ic::preview_csv(path_in(dir, "spaced.csv"));
    EXPECT_EQ(spaced->headers[0], "  PortaCountSN");
    EXPECT_EQ(spaced->format, "PortaCount (partial)");

    // Partial and unknown formats.
    write_file(path_in(dir, "partial.csv"), "TestDateTime,Name\n1/2/2024,x\n");
    EXPECT_EQ(ic::preview_csv(path_in(dir, "partial.csv"))->format, "PortaCount (partial)");
    write_file(path_in(dir, "unknown.csv"), "PortaCountSN,Ex.1 FitFactor\n");
    auto unknown = ic::preview_csv(path_in(dir, "unknown.csv"));
    EXPECT_EQ(unknown->format, "Unknown CSV Format");
    // A header-only file counts zero rows, and the message names the unknown format as it is.
    EXPECT_EQ(unknown->total_rows, 0u);
    EXPECT_EQ(unknown->message, "Found 0 records in Unknown CSV Format format");
}

TEST(CsvPreview, WholeFileFailuresAndJson) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    // Invalid UTF-8 in the header fails the whole file, whereas in a data row it fails only that
    // row.
    write_file(path_in(dir, "badhead.csv"), "Last\xFEName,x\n1,2\n");
    const Case cases[] = {
        {path_in(dir, "missing.csv"), "File not found: " + path_in(dir, "missing.csv")},
        {path_in(dir, "sub/"), "File not found: " + path_in(dir, "sub/")},
        {path_in(dir, ""), "Failed to open CSV: not a regular file"},
        {path_in(dir, "badhead.csv"), "Failed to read headers: invalid UTF-8 in field 1 of record 1 (line 1)"},
    };
    for (const auto& c : cases) {
        auto p = ic::preview_csv(c.path);
        EXPECT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), c.error);
        // The command handler reports the same text as the preview function.
        auto cmd = velnor::commands::handlers::preview_csv(c.path);
        EXPECT_FALSE(cmd.ok());
        EXPECT_EQ(cmd.error_text(), c.error);
    }

    // An empty file is a success with zero records, an unknown format and no headers, not an
    // error.
    write_file(path_in(dir, "empty.csv"), "");
    auto empty = velnor::commands::handlers::preview_csv(path_in(dir, "empty.csv"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.json(),
              "{\"success\":true,\"message\":\"Found 0 records in Unknown CSV Format format\",\"format\":"
              "\"Unknown CSV Format\",\"total_rows\":0,\"preview_records\":[],\"headers\":[]}");

    // An unquoted cell keeps its quote literally and the JSON escapes it. The quoted "A,B" stays
    // one cell. Non-ASCII bytes pass into the JSON unescaped.
    write_file(path_in(dir, "one.csv"), "LastName,FirstName,Company,TestDateTime,Manufacturer,Model,Pass\n"
                                    "O\"Brien,\xC3\x89mile,\"A,B\",1/2/2024 3:04,3M,6200,y\n");
    auto one = velnor::commands::handlers::preview_csv(path_in(dir, "one.csv"));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.json(),
              "{\"success\":true,\"message\":\"Found 1 records in PortaCount (partial) format\",\"format\":"
              "\"PortaCount (partial)\",\"total_rows\":1,\"preview_records\":[{\"row_number\":1,\"name\":"
              "\"O\\\"Brien, \xC3\x89mile\",\"company\":\"A,B\",\"test_date\":\"2024-01-02\",\"respirator\":"
              "\"3M 6200\",\"overall_pass\":\"PASS\"}],\"headers\":[\"LastName\",\"FirstName\",\"Company\","
              "\"TestDateTime\",\"Manufacturer\",\"Model\",\"Pass\"]}");
}

namespace {

namespace conn = velnor::database::connection;
namespace q = velnor::database::queries;
using velnor::database::models::FitTestRecord;

// All exported records, sorted by id so their order is the order of insertion. If the query fails,
// the expectation fails and the list is empty.
std::vector<FitTestRecord> stored_records() {
    auto r = conn::with_connection([](velnor::database::Connection& c) { return q::get_all_records_for_export(c); });
    EXPECT_TRUE(r.has_value());
    auto records = r.has_value() ? *r : std::vector<FitTestRecord>{};
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return *a.id < *b.id; });
    return records;
}

// Writes the table as CSV in the given style under the temporary directory and returns its path.
std::string instrument_file(const TempDir& dir, const std::string& name, const CsvTable& t, CsvStyle style = {}) {
    std::string path = path_in(dir, name);
    write_file(path, render_csv(t, style));
    return path;
}

}  // namespace

TEST(CsvImport, ImportsEveryRowAndSkipsDuplicatesOnTheSecondRun) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {}};
    for (int i = 1; i <= 12; ++i) t.rows.push_back(sample_row(headers, i));
    auto path = instrument_file(dir, "tests.csv", t, {true});

    auto first = import_command(path);
    ASSERT_TRUE(first.ok()) << first.error_text();
    EXPECT_EQ(first.json(),
              "{\"success\":true,\"message\":\"Successfully imported 12 records\",\"total_rows\":12,\"imported\":12,"
              "\"duplicates\":0,\"errors\":0,\"error_details\":[]}");
    auto records = stored_records();
    ASSERT_EQ(records.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        // Each stored record must equal the row's own parse once the store-assigned id and
        // creation time are cleared.
        FitTestRecord expected = ic::parse_csv_row(t.rows[i], headers);
        FitTestRecord got = records[i];
        EXPECT_EQ(got.is_synced, 0);
        EXPECT_FALSE(got.sync_id.has_value());
        got.id.reset();
        got.created_at.reset();
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(records[0].test_date, "2024-03-02");
    EXPECT_EQ(records[0].respirator, "3M 6200 Half Facepiece");

    // The second run over the same store finds every row a duplicate, and its message takes the
    // duplicates form since there are no errors.
    auto second = ic::import_csv(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->success);
    EXPECT_EQ(second->imported, 0u);
    EXPECT_EQ(second->duplicates, 12u);
    EXPECT_EQ(second->total_rows, 12u);
    EXPECT_EQ(second->message, "Imported 0 records, 12 duplicates skipped");
    EXPECT_EQ(stored_records().size(), 12u);
}

TEST(CsvImport, RowFailuresAreCountedAndTheFirstTenDescribed) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto headers = portacount_headers();

    // The third data row (file row 4) is not UTF-8: that row alone fails.
    CsvTable t{headers, {}};
    for (int i = 1; i <= 5; ++i) t.rows.push_back(sample_row(headers, i));
    // Cell index 3 is field 4 of the record. Error texts number rows from the header as row 1, so
    // data row 3 (index 2) is "Row 4".
    t.rows[2][3] = "Bad\xFF";
    auto r = ic::import_csv(instrument_file(dir, "one_bad.csv", t));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->imported, 4u);
    EXPECT_EQ(r->errors, 1u);
    EXPECT_EQ(r->error_details,
              std::vector<std::string>{"Row 4: CSV read error - invalid UTF-8 in field 4 of record 4 (line 4)"});
    EXPECT_EQ(r->message, "Imported 4 records, 0 duplicates skipped, 1 errors");

    // Fifteen unreadable rows: all counted, ten described.
    CsvTable bad{headers, {}};
    for (int i = 1; i <= 15; ++i) {
        auto row = sample_row(headers, 100 + i);
        // Index 5 makes field 6 invalid UTF-8 in every row.
        row[5] = "\xC3(";
        bad.rows.push_back(row);
    }
    auto b = ic::import_csv(instrument_file(dir, "all_bad.csv", bad, {false, "\n"}));
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->success);
    EXPECT_EQ(b->errors, 15u);
    EXPECT_EQ(b->total_rows, 15u);
    EXPECT_EQ(b->message, "Imported 0 records, 0 duplicates skipped, 15 errors");
    ASSERT_EQ(b->error_details.size(), 10u);
    // Only the first ten failures are described, rows 2 through 11, while all fifteen are counted.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(b->error_details[i], "Row " + std::to_string(i + 2) + ": CSV read error - invalid UTF-8 in field 6 of record " +
                                                 std::to_string(i + 2) + " (line " + std::to_string(i + 2) + ")");
    // The store still holds the four rows of the first file; the second imported none.
    EXPECT_EQ(stored_records().size(), 4u);
}

TEST(CsvImport, ARowOfTenMegabytesFailsAloneAndTheNextRowIsImported) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {sample_row(headers, 1), sample_row(headers, 2)}};
    std::string text = render_csv(t, {false, "\n"});
    // Between the two rows: one line of 10 MB without a line break.
    const auto second = text.find('\n', text.find('\n') + 1) + 1;
    text.insert(second, std::string(10 * 1024 * 1024, 'z') + "\n");
    const std::string path = path_in(dir, "long_line.csv");
    write_file(path, text);

    auto r = ic::import_csv(path);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->imported, 2u);
    EXPECT_EQ(r->errors, 1u);
    EXPECT_EQ(r->error_details,
              std::vector<std::string>{"Row 3: CSV read error - record 3 (line 3) is longer than 1 MiB"});
    EXPECT_EQ(stored_records().size(), 2u);

    auto p = ic::preview_csv(path);
    ASSERT_TRUE(p.has_value()) << p.error();
    // The preview counts the failed record among the three rows but shows only the two readable
    // ones.
    EXPECT_EQ(p->total_rows, 3u);
    EXPECT_EQ(p->preview_records.size(), 2u);

    // A header row that long: the whole file fails.
    write_file(path, std::string(2 * 1024 * 1024, 'h') + "\n" + text);
    auto h = ic::preview_csv(path);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), "Failed to read headers: record 1 (line 1) is longer than 1 MiB");
}

// A quoted cell over 1 MiB whose quotes hold line breaks, an empty line and a line that reads like a record:
// the record fails alone, and nothing inside its quotes becomes a row.
TEST(CsvImport, AnOverlongQuotedCellSpanningLinesFailsAloneWithoutPhantomRows) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {sample_row(headers, 1), sample_row(headers, 2)}};
    std::string text = render_csv(t, {false, "\n"});
    std::string inner = render_csv(CsvTable{headers, {sample_row(headers, 3)}}, {false, "\n"});
    inner = inner.substr(inner.find('\n') + 1);  // the record-like line alone
    // The record-like line holds no quote, so it cannot close the long cell early.
    ASSERT_EQ(inner.find('"'), std::string::npos);
    // Over 1 MiB of text, doubled quotes, an empty line, the record-like line, a CRLF, more text
    // and a comma, all inside one pair of quotes. The whole cell is one record even though it
    // spans several lines.
    const std::string cell = "\"" + std::string(1536 * 1024, 'q') + "\"\" said \"\"\n\n" + inner + "\r\n" +
                             std::string(600 * 1024, 'r') + "\n,still inside\"";
    const auto second = text.find('\n', text.find('\n') + 1) + 1;
    text.insert(second, "A," + cell + ",after the quotes\n");
    const std::string path = path_in(dir, "quoted.csv");
    write_file(path, text);

    auto r = ic::import_csv(path);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->imported, 2u);
    EXPECT_EQ(r->errors, 1u);
    EXPECT_EQ(r->error_details,
              std::vector<std::string>{"Row 3: CSV read error - record 3 (line 3) is longer than 1 MiB"});
    EXPECT_EQ(stored_records().size(), 2u);
    auto p = ic::preview_csv(path);
    ASSERT_TRUE(p.has_value()) << p.error();
    // Three rows in all: nothing inside the quotes was counted as a row of its own.
    EXPECT_EQ(p->total_rows, 3u);
}

// A row that opens a quote never closed: that row fails with its row number, and every row after it is read and
// imported, so each row of the file is counted once.
TEST(CsvImport, AQuoteNeverClosedFailsItsRowAndTheRowsAfterItAreImported) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {}};
    for (int i = 1; i <= 1001; ++i) t.rows.push_back(sample_row(headers, i));
    std::string text = render_csv(t, {false, "\n"});
    ASSERT_EQ(text.find('"'), std::string::npos);
    const auto third_line = text.find('\n', text.find('\n') + 1) + 1;
    text.insert(third_line, "\"");  // the second data row's first cell opens a quote
    const std::string path = path_in(dir, "open_quote.csv");
    write_file(path, text);

    auto r = ic::import_csv(path);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The failed record is counted once, and reading resumes after it, so the other 1000 rows are
    // imported.
    EXPECT_EQ(r->total_rows, 1001u);
    EXPECT_EQ(r->imported, 1000u);
    EXPECT_EQ(r->duplicates, 0u);
    EXPECT_EQ(r->errors, 1u);
    EXPECT_EQ(r->error_details, std::vector<std::string>{"Row 3: CSV read error - record 3 (line 3) has a quote that "
                                                         "is not closed by the end of the file"});
    EXPECT_EQ(r->message, "Imported 1000 records, 0 duplicates skipped, 1 errors");
    auto records = stored_records();
    ASSERT_EQ(records.size(), 1000u);
    // The second stored record is ID3 because row ID2 failed.
    EXPECT_EQ(records[1].id_number, "ID3");
    EXPECT_EQ(records.back().id_number, "ID1001");

    auto p = ic::preview_csv(path);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->total_rows, 1001u);
    ASSERT_EQ(p->preview_records.size(), 4u);
    // The preview skips the failed data row 2, so its second record is row 3.
    EXPECT_EQ(p->preview_records[1].row_number, 3u);
}

namespace {

// The stored records, each checked to be its row of the table, in order, with the row at `skipped` left out.
std::vector<FitTestRecord> stored_rows_but(const CsvTable& t, std::size_t skipped) {
    auto records = stored_records();
    EXPECT_EQ(records.size() + 1, t.rows.size());
    for (std::size_t k = 0; k < records.size() && k + 1 < t.rows.size(); ++k) {
        // Records before the skipped row map to the same index, later ones to the next row. With
        // skipped = 2, record 2 is row 3.
        const std::size_t n = k < skipped ? k : k + 1;
        FitTestRecord got = records[k];
        got.id.reset();
        got.created_at.reset();
        EXPECT_EQ(got, ic::parse_csv_row(t.rows[n], t.headers)) << "row " << n + 1;
    }
    return records;
}

}  // namespace

// A row that opens a quote and closes none, before rows whose quoted companies hold doubled quotes: its quote pairs
// with the next row's first quote and is followed by text. That row alone fails, with its row and line; the rows
// after it are read again and imported, and a legal quoted cell spanning lines stays one cell.
TEST(CsvImport, AQuoteClosingInTheMiddleOfACellFailsOnlyItsRow) {
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {}};
    for (int i = 1; i <= 9; ++i) t.rows.push_back(sample_row(headers, i));
    t.rows[0][7] = "said \"ok\"\nthen left";  // Note
    // Index 5 is Company; from the fourth data row on it is written quoted with doubled quotes.
    for (int i = 3; i < 9; ++i) t.rows[i][5] = "Acme, Inc. \"North\"";  // Company
    const std::pair<const char*, const char*> line_ends[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};
    for (const auto& [name, line_end] : line_ends) {
        SCOPED_TRACE(name);
        // A fresh store for each line ending, so each run imports into an empty store.
        velnor::testing::TempStore store;
        std::string text = render_csv(t, {false, line_end});
        const auto broken = text.find(t.rows[2][0]);  // the third data row, file line 5
        const auto broken_end = text.find(line_end, broken);
        // The broken row holds no quote of its own, so the inserted one can pair only with the
        // next row's first quote.
        ASSERT_EQ(text.substr(broken, broken_end - broken).find('"'), std::string::npos);
        ASSERT_NE(text.find("\"Acme, Inc. \"\"North\"\"\"", broken_end), std::string::npos);
        // A quote opening the row's first cell. It closes at the first quote of the fourth row's
        // company, and text follows it there.
        text.insert(broken, "\"");
        const std::string path = path_in(dir, "mid_quote.csv");
        write_file(path, text);

        auto r = ic::import_csv(path);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->total_rows, 9u);
        EXPECT_EQ(r->imported, 8u);
        EXPECT_EQ(r->errors, 1u);
        EXPECT_EQ(r->error_details,
                  std::vector<std::string>{"Row 4: CSV read error - record 4 (line 5) has text after a closing quote"});
        EXPECT_EQ(r->message, "Imported 8 records, 0 duplicates skipped, 1 errors");
        // Every stored record matches its table row, with data row 3 (index 2) left out.
        const auto records = stored_rows_but(t, 2);
        ASSERT_EQ(records.size(), 8u);
        EXPECT_EQ(records[0].note, "said \"ok\"\nthen left");
        EXPECT_EQ(records[2].id_number, "ID4");
        EXPECT_EQ(records[2].company, "Acme, Inc. \"North\"");

        auto p = ic::preview_csv(path);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->total_rows, 9u);
        EXPECT_EQ(p->message, "Found 9 records in PortaCount format");
        std::vector<std::uint64_t> numbers;
        for (const auto& rec : p->preview_records) numbers.push_back(rec.row_number);
        EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 4, 5}));
        ASSERT_EQ(p->preview_records.size(), 4u);
        EXPECT_EQ(p->preview_records[2].name, "Last4, First4");
        EXPECT_EQ(p->preview_records[2].company, "Acme, Inc. \"North\"");
    }
}

// A Note whose quote closes on its second line and is followed by text: that row fails, and its second line, read
// again, has fewer cells than the header, so it fails too instead of being imported with its cells shifted.
TEST(CsvImport, ATextAfterAQuoteOnACellsSecondLineLeavesNoShiftedRow) {
    TempDir dir;
    auto headers = portacount_headers();
    // The header's 48 columns are what the re-read line is compared against in the error text
    // below.
    ASSERT_EQ(headers.size(), 48u);
    CsvTable t{headers, {}};
    for (int i = 1; i <= 6; ++i) t.rows.push_back(sample_row(headers, i));
    t.rows[2][7] = "NOTE_CELL";   // Note, replaced in the text below
    t.rows[2][9] = "8030111222";  // PortaCountSN, which would land in IdNumber
    const std::pair<const char*, const char*> line_ends[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};
    for (const auto& [name, line_end] : line_ends) {
        SCOPED_TRACE(name);
        velnor::testing::TempStore store;
        std::string text = render_csv(t, {false, line_end});
        const auto note = text.find("NOTE_CELL");
        ASSERT_NE(note, std::string::npos);
        // The Note becomes a quoted cell over two lines followed by "x" after its closing quote.
        // Read again, the second line holds the Note's tail and the 40 cells after it: 48 − 7 = 41
        // fields. So it fails instead of shifting the serial number into the id column.
        text.replace(note, 9, "\"l1" + std::string(line_end) + "l2\"x");
        const std::string path = path_in(dir, "second_line_quote.csv");
        write_file(path, text);

        auto r = ic::import_csv(path);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_FALSE(r->success);
        // Seven records from six rows, because the broken row's second line is read again as a
        // record of its own.
        EXPECT_EQ(r->total_rows, 7u);
        EXPECT_EQ(r->imported, 5u);
        EXPECT_EQ(r->errors, 2u);
        EXPECT_EQ(r->error_details,
                  (std::vector<std::string>{"Row 4: CSV read error - record 4 (line 4) has text after a closing quote",
                                            "Row 5: CSV read error - record 5 (line 5) may be the rest of a broken "
                                            "record: it has 41 fields where the header has 48"}));
        EXPECT_EQ(r->message, "Imported 5 records, 0 duplicates skipped, 2 errors");
        const auto records = stored_rows_but(t, 2);
        ASSERT_EQ(records.size(), 5u);
        for (const auto& rec : records) {
            EXPECT_NE(rec.id_number, "8030111222");
            EXPECT_NE(rec.test_date, "l2\"x");
            EXPECT_NE(rec.last_name, "3M");
        }

        auto p = ic::preview_csv(path);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->total_rows, 7u);
        EXPECT_EQ(p->message, "Found 7 records in PortaCount format");
        std::vector<std::uint64_t> numbers;
        for (const auto& rec : p->preview_records) numbers.push_back(rec.row_number);
        // The preview's first five records include the two failed ones, so it shows rows 1, 2 and
        // 5, where row 5 is the fourth table row.
        EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 5}));
        ASSERT_EQ(p->preview_records.size(), 3u);
        EXPECT_EQ(p->preview_records[2].name, "Last4, First4");
    }
}

TEST(CsvImport, DuplicatesWithinAFileAndTwelveHourTimes) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto headers = portacount_headers();
    auto base = sample_row(headers, 1);
    auto at = [&](const std::string& when) {
        auto row = base;
        row[0] = when;
        return row;
    };
    // Seconds are dropped before the duplicate test: 2:30:00 PM and 2:30:59 PM both give 14:30,
    // and 12:05:00 AM gives 0:05 like the last row, which leaves three records and two duplicates.
    CsvTable t{headers,
               {at("3/7/2024 2:30:00 AM"), at("3/7/2024 2:30:00 PM"), at("3/7/2024 2:30:59 PM"),
                at("3/7/2024 12:05:00 AM"), at("3/7/2024 0:05")}};
    auto r = ic::import_csv(instrument_file(dir, "times.csv", t, {false, "\r"}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->imported, 3u);
    EXPECT_EQ(r->duplicates, 2u);
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->message, "Imported 3 records, 2 duplicates skipped");
    std::vector<std::string> times;
    for (const auto& rec : stored_records()) times.push_back(rec.test_time);
    EXPECT_EQ(times, (std::vector<std::string>{"2:30", "14:30", "0:05"}));
}

TEST(CsvImport, QuotedCellsShortRowsAndOddFiles) {
    velnor::testing::TempStore store;
    TempDir dir;
    // Lower-case headers, quoted commas, quotes and line breaks, a short row and a long row.
    std::string text =
        "testdatetime,IDNUMBER,lastname,Note,Company,Pass\r\n"
        "3/7/2024 9:05,1,\"Smith, Jr.\",\"said \"\"ok\"\"\nthen left\",Acme,1\r\n"
        "3/8/2024 9:05,2,Short\r\n"
        "3/9/2024 9:05,3,Long,n,c,0,extra,cells,here\r\n";
    write_file(path_in(dir, "odd.csv"), text);
    auto r = ic::import_csv(path_in(dir, "odd.csv"));
    ASSERT_TRUE(r.has_value());
    // All three rows import. The short row's missing cells are empty, and the long row's extra
    // cells are ignored.
    EXPECT_EQ(r->imported, 3u);
    auto records = stored_records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].last_name, "Smith, Jr.");
    EXPECT_EQ(records[0].note, "said \"ok\"\nthen left");
    EXPECT_EQ(records[0].overall_pass, "PASS");
    EXPECT_EQ(records[1].last_name, "Short");
    EXPECT_EQ(records[1].company, "");
    EXPECT_EQ(records[2].overall_pass, "FAIL");
    EXPECT_EQ(records[2].test_date, "2024-03-09");

    struct Case {
        const char* name;
        std::string text;
    };
    // Neither an empty file nor a header with no rows is an error: both report zero records
    // imported.
    const Case empty_cases[] = {{"empty file", ""}, {"header only", "TestDateTime,LastName\r\n"}};
    for (const auto& c : empty_cases) {
        SCOPED_TRACE(c.name);
        write_file(path_in(dir, "e.csv"), c.text);
        auto e = import_command(path_in(dir, "e.csv"));
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e.json(),
                  "{\"success\":true,\"message\":\"Successfully imported 0 records\",\"total_rows\":0,\"imported\":0,"
                  "\"duplicates\":0,\"errors\":0,\"error_details\":[]}");
    }

    auto missing = import_command(path_in(dir, "missing.csv"));
    EXPECT_EQ(missing.error_text(), "File not found: " + path_in(dir, "missing.csv"));
    auto directory = import_command(dir.path().string());
    EXPECT_EQ(directory.error_text(), "Failed to open CSV: not a regular file");
}

TEST(CsvImport, RowsOfBlankCellsAreNoRecords) {
    velnor::testing::TempStore store;
    TempDir dir;
    // A spreadsheet's export ends with rows of empty cells.
    write_file(path_in(dir, "tail.csv"),
               "TestDateTime,IDNUMBER,LastName,Pass\r\n3/7/2024 9:05,1,Smith,1\r\n,,,\r\n , ,\t,\r\n,,,\r\n");
    auto preview = velnor::commands::handlers::preview_csv(path_in(dir, "tail.csv"));
    ASSERT_TRUE(preview.ok()) << preview.error_text();
    EXPECT_NE(preview.json().find("\"total_rows\":1,"), std::string::npos) << preview.json();
    auto r = import_command(path_in(dir, "tail.csv"));
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.json(),
              "{\"success\":true,\"message\":\"Successfully imported 1 records\",\"total_rows\":1,\"imported\":1,"
              "\"duplicates\":0,\"errors\":0,\"error_details\":[]}");
    EXPECT_EQ(stored_records().size(), 1u);
}

TEST(CsvImport, StoreFailures) {
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {sample_row(headers, 1), sample_row(headers, 2), sample_row(headers, 3)}};
    auto path = instrument_file(dir, "t.csv", t);

    // No store open: the whole command fails and nothing is read.
    conn::reset_for_testing();
    auto closed = import_command(path);
    EXPECT_FALSE(closed.ok());
    EXPECT_EQ(closed.error_text(), "Database error: Query is not read-only");

    velnor::testing::TempStore store;
    // An insert the database refuses fails that row only.
    velnor::testing::exec_sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON fit_tests WHEN NEW.last_name = 'Last2' "
        "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
    auto r = ic::import_csv(path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->imported, 2u);
    EXPECT_EQ(r->error_details, std::vector<std::string>{"Row 3: Database error: refused by trigger"});

    // A failing duplicate test fails every row.
    velnor::testing::exec_sql("DROP TABLE fit_tests");
    auto d = ic::import_csv(path);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->errors, 3u);
    EXPECT_EQ(d->error_details[0], "Row 2: Duplicate check failed - Database error: no such table: fit_tests");
    EXPECT_EQ(d->message, "Imported 0 records, 0 duplicates skipped, 3 errors");
}

namespace {

// The import as each row on its own: the duplicate test and the insert of every row committed alone, with the
// command's texts; what the grouped import must answer and store.
ic::CsvImportResult import_row_by_row(const std::string& path) {
    auto reader = velnor::util::csv::Reader::open(path);
    EXPECT_TRUE(reader.has_value());
    ic::Headers headers;
    std::string error;
    // The header is the reader's first record; the loop below reads the data rows.
    EXPECT_EQ(reader->next(headers, error), velnor::util::csv::Reader::Status::Record);
    for (auto& h : headers) h = ic::clean_header(h);
    // The reader gets the header's field count, against which lines read again after a broken
    // record are judged, as in the 41-of-48 error above.
    reader->set_reread_fields(headers.size());
    ic::CsvImportResult r;
    // Counts every failure but keeps the text of only the first ten.
    auto fail = [&](std::string text) {
        ++r.errors;
        if (r.error_details.size() < 10) r.error_details.push_back(std::move(text));
    };
    // One connection, locked for the whole loop, for every duplicate test and insert.
    auto guard = conn::lock_connection();
    EXPECT_TRUE(guard.has_value());
    auto& c = guard->connection();
    ic::Row row;
    for (std::uint64_t index = 0;; ++index) {
        auto status = reader->next(row, error);
        if (status == velnor::util::csv::Reader::Status::End) break;
        // Row numbers in texts count the header as row 1, so the first data row is "Row 2".
        const std::string no = std::to_string(index + 2);
        if (status == velnor::util::csv::Reader::Status::Error) {
            fail("Row " + no + ": CSV read error - " + error);
            continue;
        }
        bool blank = true;
        for (const auto& cell : row) blank = blank && velnor::util::trim(cell).empty();
        // Blank rows are skipped before anything is counted.
        if (blank) continue;
        const auto record = ic::parse_csv_row(row, headers);
        auto dup = q::is_live_duplicate(c, record);
        // A failed duplicate test counts as that row's error, and the row is not inserted.
        if (!dup) {
            fail("Row " + no + ": Duplicate check failed - " + dup.error().to_string());
        } else if (*dup) {
            ++r.duplicates;
        } else if (auto id = q::insert_record(c, record); !id) {
            fail("Row " + no + ": " + id.error().to_string());
        } else {
            ++r.imported;
        }
    }
    // The total is the sum of the three counts, so blank rows are left out and each unreadable
    // record counts once.
    r.total_rows = r.imported + r.duplicates + r.errors;
    r.success = r.errors == 0;
    const std::string i = std::to_string(r.imported), d = std::to_string(r.duplicates), e = std::to_string(r.errors);
    // Three message forms: with errors, with duplicates but no errors, and a clean import.
    r.message = r.errors > 0       ? "Imported " + i + " records, " + d + " duplicates skipped, " + e + " errors"
                : r.duplicates > 0 ? "Imported " + i + " records, " + d + " duplicates skipped"
                                   : "Successfully imported " + i + " records";
    return r;
}

// Every row of the store, oldest id first, without the creation time (the clock's).
std::vector<FitTestRecord> stored_rows() {
    // Reads every row straight from the table in id order, keeping ids so that both imports must
    // assign the same ones.
    auto r = conn::with_connection([](velnor::database::Connection& c) -> velnor::Result<std::vector<FitTestRecord>> {
        auto stmt = c.prepare("SELECT * FROM fit_tests ORDER BY id");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        return velnor::database::detail::read_rows(*stmt);
    });
    EXPECT_TRUE(r.has_value());
    std::vector<FitTestRecord> rows = r.has_value() ? *r : std::vector<FitTestRecord>{};
    for (auto& row : rows) row.created_at.reset();
    return rows;
}

// A file built from sample rows together with a store prepared before its import.
struct GroupCase {
    const char* name;
    int rows;                                          // sample rows 1..rows
    std::vector<std::pair<int, int>> copies;           // row a (1-based) repeats row b
    std::vector<int> invalid;                          // rows whose LastName is not UTF-8
    std::vector<int> stored;                           // rows stored before the import
    std::vector<int> stored_deleted;                   // of those, soft-deleted
    std::string setup_sql;                             // run before the import
};

}  // namespace

// The grouped import against the rows saved one by one, on the same store and file: the same answer, the same
// error texts and the same rows with the same ids.
TEST(CsvImport, GroupedImportAnswersAndStoresAsRowByRow) {
    // Cases cover duplicates against earlier rows of the file, against stored rows and against a
    // soft-deleted stored row, plus unreadable rows and refused inserts in mid-group. One trigger
    // uses ROLLBACK, which ends the whole transaction. Another case has enough failures in several
    // groups that only ten are described. The grouped import has to answer and store as the
    // row-by-row one does in each of these.
    const GroupCase cases[] = {
        {"new rows, duplicates inside the file and against the store", 600, {{150, 10}, {400, 399}, {599, 5}},
         {}, {5, 300, 301}, {301}, ""},
        {"an unreadable row in the middle of a group", 520, {}, {260}, {}, {}, ""},
        {"an insert refused in the middle of a group", 520, {{200, 3}}, {}, {}, {},
         "CREATE TRIGGER refuse BEFORE INSERT ON fit_tests WHEN NEW.last_name IN ('Last333', 'Last7') "
         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"},
        {"an insert that rolls back the whole transaction", 400, {}, {}, {}, {},
         "CREATE TRIGGER undo BEFORE INSERT ON fit_tests WHEN NEW.last_name = 'Last290' "
         "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by trigger'); END"},
        {"failures in several groups, more than ten", 700, {}, {3, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650},
         {}, {}, ""},
        {"a file of one group", 12, {{12, 1}}, {6}, {2}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto headers = portacount_headers();
        CsvTable t{headers, {}};
        for (int n = 1; n <= c.rows; ++n) t.rows.push_back(sample_row(headers, n));
        // Row a becomes a copy of row b. For {150, 10}, row 150 repeats row 10, which was imported
        // earlier in the same file.
        for (auto [a, b] : c.copies) t.rows[a - 1] = t.rows[b - 1];
        for (int n : c.invalid) t.rows[n - 1][3] = "Bad\xFF";
        const auto path = instrument_file(dir, "rows.csv", t);

        auto prepare = [&] {
            for (int n : c.stored) velnor::testing::insert(ic::parse_csv_row(t.rows[n - 1], headers));
            for (int n : c.stored_deleted)
                velnor::testing::exec_sql("UPDATE fit_tests SET deleted_at = '2024-01-01' WHERE last_name = 'Last" +
                                          std::to_string(n) + "'");
            if (!c.setup_sql.empty()) velnor::testing::exec_sql(c.setup_sql);
        };
        std::string grouped_answer;
        std::vector<FitTestRecord> grouped_rows;
        {
            velnor::testing::TempStore store;
            prepare();
            auto r = import_command(path);
            ASSERT_TRUE(r.ok()) << r.error_text();
            grouped_answer = r.json();
            grouped_rows = stored_rows();
        }
        velnor::testing::TempStore store;
        prepare();
        EXPECT_EQ(grouped_answer, ic::to_json(import_row_by_row(path)));
        EXPECT_EQ(grouped_rows, stored_rows());
        // Each case imports at least one row beyond those stored beforehand.
        EXPECT_GT(grouped_rows.size(), c.stored.size());
    }
}

TEST(CsvImport, ReportsItsProgressAfterEachSavedGroup) {
    velnor::testing::TempStore store;
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {}};
    for (int n = 1; n <= 700; ++n) t.rows.push_back(sample_row(headers, n));
    t.rows[10][3] = "Bad\xFF";
    // An all-empty row is neither a record nor counted, so the total stays 700 even though the
    // file has 701 data rows.
    t.rows.insert(t.rows.begin() + 20, std::vector<std::string>(headers.size()));  // blank: no record, not counted
    const auto path = instrument_file(dir, "progress.csv", t);

    std::vector<ic::ImportProgress> seen;
    auto r = ic::import_csv(path, [&](const ic::ImportProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->total_rows, 700u);
    // At least two reports, so 700 rows take more than one saved group.
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].total, 700u);
        if (i > 0) {
            // Each report comes after a further group is saved, so processed rises strictly and
            // total stays fixed.
            EXPECT_GT(seen[i].processed, seen[i - 1].processed);
        }
    }
    EXPECT_EQ(seen.back().processed, 700u);

    // The command sends them as events naming the file.
    velnor::testing::exec_sql("DELETE FROM fit_tests");
    RecordingApp app;
    ASSERT_TRUE(velnor::commands::handlers::import_csv(app, path).ok());
    const auto events = app.events();
    // The command sends one event per progress report.
    ASSERT_EQ(events.size(), seen.size());
    for (const auto& [name, _] : events) EXPECT_EQ(name, "csv-import-progress");
    std::string last;
    // The path is written with the same JSON string writer, so its escaping matches the event's.
    velnor::json::append_string(last, path);
    EXPECT_EQ(events.back().second, "{\"path\":" + last + ",\"processed\":700,\"total\":700}");
}

// The child of the test below: imports the file into the store that the environment names, printing a line
// after each saved group. Not run on its own.
TEST(CsvImportChild, DISABLED_ImportsTheFileTheEnvironmentNames) {
    const char* db = std::getenv("VELNOR_TEST_IMPORT_DB");
    const char* csv = std::getenv("VELNOR_TEST_IMPORT_CSV");
    ASSERT_TRUE(db && csv);
    // Opens the store at the given path in this process.
    ASSERT_TRUE(conn::init_database_at(db).has_value());
    auto r = ic::import_csv(csv, [](const ic::ImportProgress& p) {
        // Flushed after each line so the parent sees it as soon as a group is saved, not when the
        // output buffer fills.
        std::printf("saved %llu\n", static_cast<unsigned long long>(p.processed));
        std::fflush(stdout);
    });
    ASSERT_TRUE(r.has_value()) << r.error();
}

// An import killed part-way (kill -9) leaves the rows of its saved groups: a prefix of the file, whole, in a
// store that opens and checks sound.
TEST(CsvImport, KilledMidImportLeavesAPrefixOfTheFileStored) {
    TempDir dir;
    auto headers = portacount_headers();
    CsvTable t{headers, {}};
    constexpr int ROWS = 20000;
    for (int n = 1; n <= ROWS; ++n) t.rows.push_back(sample_row(headers, n));
    const auto csv = instrument_file(dir, "big.csv", t);
    // The child creates its store in the temporary directory, and this process reopens it after
    // the kill.
    const auto db = dir / "velnor_database.sqlite";
    {
        // Runs this same test binary, filtered to the disabled child test and with disabled tests
        // allowed, so only the child import runs.
        velnor::testing::ChildProcess child(std::filesystem::read_symlink("/proc/self/exe").string(),
                                            {"--gtest_filter=CsvImportChild.DISABLED_ImportsTheFileTheEnvironmentNames",
                                             "--gtest_also_run_disabled_tests"},
                                            {{"VELNOR_TEST_IMPORT_DB", db.string()}, {"VELNOR_TEST_IMPORT_CSV", csv}});
        // Killed as soon as the first group is saved, while later ones are being written.
        for (;;) {
            // The 300-second wait guards against a hang. Lines other than progress lines, such as
            // test framework output, are read and ignored.
            auto line = child.read_line(std::chrono::seconds(300));
            ASSERT_TRUE(line) << child.stderr_text();
            // A prefix test: the line begins with "saved ".
            if (line->rfind("saved ", 0) == 0) break;
        }
        child.kill();
        // The child must have ended by the kill, not by finishing the import.
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
    }

    auto c = velnor::database::Connection::open(db);
    ASSERT_TRUE(c.has_value());
    auto check = c->prepare("PRAGMA integrity_check");
    // The integrity check yields a single row, "ok" when the database file is sound.
    ASSERT_TRUE(check.has_value() && *check->step());
    EXPECT_EQ(check->column_text(0), "ok");
    auto stmt = c->prepare("SELECT * FROM fit_tests ORDER BY id");
    ASSERT_TRUE(stmt.has_value());
    auto rows = velnor::database::detail::read_rows(*stmt);
    ASSERT_TRUE(rows.has_value());
    // At least the first group was saved before the kill, and no more rows than the file holds.
    ASSERT_GE(rows->size(), 1u);
    ASSERT_LE(rows->size(), static_cast<std::size_t>(ROWS));
    for (std::size_t i = 0; i < rows->size(); ++i) {
        FitTestRecord got = (*rows)[i];
        got.id.reset();
        got.created_at.reset();
        // Stored row i must be file row i, which shows the stored rows are a whole prefix with no
        // gaps; the first mismatch stops the loop.
        ASSERT_EQ(got, ic::parse_csv_row(t.rows[i], headers)) << "row " << i + 1;
    }
    std::printf("stored %zu of %d rows when killed\n", rows->size(), ROWS);
}
