#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "commands/handlers.hpp"
#include "commands/import_csv.hpp"
#include "support/csv_fixtures.hpp"

namespace ic = velnor::commands::import_csv;
using velnor::testing::CsvStyle;
using velnor::testing::CsvTable;
using velnor::testing::portacount_headers;
using velnor::testing::render_csv;
using velnor::testing::row_of;
using velnor::testing::sample_row;
using velnor::testing::write_file;

namespace {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("velnor-import-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace

TEST(CsvRowReading, CleanHeader) {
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
    EXPECT_EQ(ic::get_value(row, headers, "LASTNAME"), "Smith");
    EXPECT_EQ(ic::get_value(row, headers, "company"), "Acme");
    EXPECT_EQ(ic::get_value(row, headers, "\xC3\x89tat"), "x");
    EXPECT_EQ(ic::get_value(row, headers, "\xC3\xA9tat"), "");  // only ASCII letters ignore case
    EXPECT_EQ(ic::get_value(row, headers, "ex.1 fitfactor"), "200");
    EXPECT_EQ(ic::get_value(row, headers, "Ex.1  FitFactor"), "");
    EXPECT_EQ(ic::get_value(row, headers, "Missing"), "");
    // A row too short for the first header of the name: empty, the later header is not consulted.
    EXPECT_EQ(ic::get_value(ic::Row{}, headers, "LastName"), "");
    ic::Headers late = {"A", "B", "C", "A"};
    EXPECT_EQ(ic::get_value(ic::Row{"", "b", "c", "late"}, late, "a"), "");
}

TEST(CsvRowReading, DetectFormat) {
    struct Case {
        ic::Headers headers;
        const char* format;
    };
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
    EXPECT_EQ(r.due_date, "2025-03-07");
    EXPECT_EQ(r.note, "first test");
    EXPECT_EQ(r.fit_test_operator, "J. Tester");
    EXPECT_EQ(r.glasses, "Safety glasses");
    EXPECT_EQ(r.head_wear, "");
    EXPECT_EQ(r.portacount_sn, "8030-1234");
    EXPECT_EQ(r.n95_companion, "");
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
    const Case cases[] = {
        {{{"Seal", "ok"}, {"", ""}, {"Facial Hair", "beard"}, {"", ""}}, "beard", "", "", ""},
        {{{"facial hai", "stubble"}, {"Seal", ""}, {"", ""}, {"", ""}}, "", "", "", ""},  // later empty value wins
        {{{"FILTER", "P100"}, {"Adjustment", "tight"}, {"EYEWEAR", "none"}, {"Filter", "N95"}}, "", "N95", "tight", "none"},
        {{{"Seal.", "x"}, {"Sealed", "y"}, {"FACIAL", "z"}, {"Comfort", "w"}}, "", "", "", ""},
        {{{"stra\xC3\x9F" "e", "x"}, {"", ""}, {"", ""}, {"seal", "s"}}, "s", "", "", ""},
    };
    for (const auto& c : cases) {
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
    const Variant variants[] = {
        {"CRLF", {}}, {"BOM", {true}}, {"LF", {false, "\n"}}, {"CR only", {false, "\r"}},
        {"quoted, no final line end", {true, "\r\n", false, true}},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        write_file(dir.file("f.csv"), render_csv(t, v.style));
        auto p = ic::preview_csv(dir.file("f.csv"));
        ASSERT_TRUE(p.ok()) << p.error;
        EXPECT_TRUE(p.value->success);
        EXPECT_EQ(p.value->format, "PortaCount");
        EXPECT_EQ(p.value->total_rows, 12u);
        EXPECT_EQ(p.value->message, "Found 12 records in PortaCount format");
        EXPECT_EQ(p.value->headers, headers);
        ASSERT_EQ(p.value->preview_records.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p.value->preview_records[i].row_number, i + 1);
        const auto& first = p.value->preview_records[0];
        EXPECT_EQ(first.name, "Last1, First1");
        EXPECT_EQ(first.company, "Acme Works");
        EXPECT_EQ(first.test_date, "2024-03-02");
        EXPECT_EQ(first.respirator, "3M 6200");
        EXPECT_EQ(first.overall_pass, "PASS");
        const auto& second = p.value->preview_records[1];
        EXPECT_EQ(second.name, ", ");
        EXPECT_EQ(second.respirator, " ");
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
    write_file(dir.file("v.csv"), text);
    auto p = ic::preview_csv(dir.file("v.csv"));
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.value->format, "PortaCount");
    EXPECT_EQ(p.value->headers,
              (std::vector<std::string>{"portacountsn", "TESTDATETIME", "ex.1 fitfactor", "LastName", "FirstName"}));
    EXPECT_EQ(p.value->total_rows, 6u);
    ASSERT_EQ(p.value->preview_records.size(), 4u);
    std::vector<std::uint64_t> numbers;
    for (const auto& r : p.value->preview_records) numbers.push_back(r.row_number);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 4, 5}));
    EXPECT_EQ(p.value->preview_records[1].name, ", ");
    EXPECT_EQ(p.value->preview_records[1].test_date, "2024-03-08");

    // Spaces after the mark survive the cleaning, so that header is not PortaCountSN.
    write_file(dir.file("spaced.csv"), "\xEF\xBB\xBF  PortaCountSN,TestDateTime,Ex.1 FitFactor\n");
    auto spaced = ic::preview_csv(dir.file("spaced.csv"));
    EXPECT_EQ(spaced.value->headers[0], "  PortaCountSN");
    EXPECT_EQ(spaced.value->format, "PortaCount (partial)");

    // Partial and unknown formats.
    write_file(dir.file("partial.csv"), "TestDateTime,Name\n1/2/2024,x\n");
    EXPECT_EQ(ic::preview_csv(dir.file("partial.csv")).value->format, "PortaCount (partial)");
    write_file(dir.file("unknown.csv"), "PortaCountSN,Ex.1 FitFactor\n");
    auto unknown = ic::preview_csv(dir.file("unknown.csv"));
    EXPECT_EQ(unknown.value->format, "Unknown CSV Format");
    EXPECT_EQ(unknown.value->total_rows, 0u);
    EXPECT_EQ(unknown.value->message, "Found 0 records in Unknown CSV Format format");
}

TEST(CsvPreview, WholeFileFailuresAndJson) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string error;
    };
    write_file(dir.file("badhead.csv"), "Last\xFEName,x\n1,2\n");
    const Case cases[] = {
        {dir.file("missing.csv"), "File not found: " + dir.file("missing.csv")},
        {dir.file("sub/"), "File not found: " + dir.file("sub/")},
        {dir.file(""), "Failed to read headers: Is a directory (os error 21)"},
        {dir.file("badhead.csv"), "Failed to read headers: invalid UTF-8 in field 1 of record 1 (line 1)"},
    };
    for (const auto& c : cases) {
        auto p = ic::preview_csv(c.path);
        EXPECT_FALSE(p.ok());
        EXPECT_EQ(p.error, c.error);
        auto cmd = velnor::commands::handlers::preview_csv(c.path);
        EXPECT_FALSE(cmd.ok());
        EXPECT_EQ(cmd.error_text(), c.error);
    }

    write_file(dir.file("empty.csv"), "");
    auto empty = velnor::commands::handlers::preview_csv(dir.file("empty.csv"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.json(),
              "{\"success\":true,\"message\":\"Found 0 records in Unknown CSV Format format\",\"format\":"
              "\"Unknown CSV Format\",\"total_rows\":0,\"preview_records\":[],\"headers\":[]}");

    write_file(dir.file("one.csv"), "LastName,FirstName,Company,TestDateTime,Manufacturer,Model,Pass\n"
                                    "O\"Brien,\xC3\x89mile,\"A,B\",1/2/2024 3:04,3M,6200,y\n");
    auto one = velnor::commands::handlers::preview_csv(dir.file("one.csv"));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.json(),
              "{\"success\":true,\"message\":\"Found 1 records in PortaCount (partial) format\",\"format\":"
              "\"PortaCount (partial)\",\"total_rows\":1,\"preview_records\":[{\"row_number\":1,\"name\":"
              "\"O\\\"Brien, \xC3\x89mile\",\"company\":\"A,B\",\"test_date\":\"2024-01-02\",\"respirator\":"
              "\"3M 6200\",\"overall_pass\":\"PASS\"}],\"headers\":[\"LastName\",\"FirstName\",\"Company\","
              "\"TestDateTime\",\"Manufacturer\",\"Model\",\"Pass\"]}");
}
