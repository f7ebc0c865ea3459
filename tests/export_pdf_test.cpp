/*
 * Tests the PDF export of a fit-test record and the command handlers that export one record by id
 * or a batch of records into a folder. The produced files are read back through poppler's
 * pdftotext, pdfinfo and pdffonts, so assertions check the rendered text, page metadata and fonts
 * rather than PDF bytes. sample_record fills every field, setting the exercise fields by name
 * through the DATA_FIELDS member-pointer table. Handler tests open a TempStore, insert rows with
 * store(), which overwrites created_at so the fetch order is fixed, and soft-delete rows directly
 * in SQL. The cases cover layout order, unusual characters, empty and overlong values, file
 * replacement, failure messages, concurrent exports and report file naming.
 */
#include "commands/export_pdf.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/child_process.hpp"
#include "support/store_fixtures.hpp"

namespace velnor::commands::export_ {
namespace {

namespace fs = std::filesystem;
using database::models::FitTestRecord;

// A fresh uniquely named directory under the system temp path, created on construction and removed
// with all its contents on destruction.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to live in a writable
        // buffer; the non-const data() of std::string provides one.
        std::string tmpl = (fs::temp_directory_path() / "velnor-report-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Wraps a path in single quotes for the shell; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so O'Brien turns into 'O'\''Brien'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a poppler tool and answers its standard output.
std::string run(const std::string& command) {
    // Poppler warnings go to stderr and are dropped, so only the extracted text reaches the
    // comparisons.
    return velnor::testing::command_output(command + " 2>/dev/null");
}

std::string pdftext(const std::string& path, int page = 0) {
    // A positive page limits extraction to that one page with -f and -l; 0 extracts the whole
    // document, and the trailing "-" sends the text to stdout.
    std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    return run("pdftotext -layout" + range + " " + quote(path) + " -");
}

// Returns the value of the first pdfinfo line that starts with "key:", with leading blanks
// removed, or "" when no line matches. Matching on the colon keeps "Page size" from being found
// under "Pages"; for "Pages:          1" the answer is "1".
std::string info_field(const std::string& path, const std::string& key) {
    std::istringstream in(run("pdfinfo " + quote(path)));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            auto v = line.substr(key.size() + 1);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
    }
    return "";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Looks the field up by its column name in DATA_FIELDS and assigns through the member pointer; a
// name not in the table leaves the record unchanged.
void set_field(FitTestRecord& r, std::string_view name, std::string value) {
    for (const auto& f : database::models::DATA_FIELDS) {
        if (f.name == name) r.*(f.member) = std::move(value);
    }
}

// A record with every field filled, so the layout test can find each label next to a known value.
FitTestRecord sample_record() {
    FitTestRecord r;
    r.id_number = "E-10442";
    r.last_name = "Smith";
    r.first_name = "Anne";
    r.company = "Northwind Fabrication";
    r.location = "Plant 3";
    r.test_date = "2024-03-15";
    r.test_time = "09:41";
    r.due_date = "2025-03-15";
    r.note = "Strap adjusted";
    r.fit_test_operator = "J. Okafor";
    r.glasses = "Y";
    r.head_wear = "N";
    r.filter = "P100";
    r.mask = "Half";
    r.portacount_sn = "80401234";
    r.n95_companion = "No";
    r.respirator = "3M 6500";
    r.manufacturer = "3M";
    r.model = "6502QL";
    r.mask_style = "Half Facepiece";
    r.mask_size = "M";
    r.protocol = "OSHA Fast";
    r.pass_level = "100";
    r.approval = "TC-84A-4324";
    r.efficiency_99_percent = "Yes";
    // Seven fit factors, one per exercise row the layout test expects; exercise i gets duration
    // 50+i, and only index 5 (BENDING OVER) fails.
    const char* ff[] = {"201", "185", "202", "156", "203", "97", "204"};
    for (std::size_t i = 0; i < database::models::EXERCISES.size(); ++i) {
        std::string p(database::models::EXERCISES[i].prefix);
        set_field(r, p + "_duration", std::to_string(50 + i));
        set_field(r, p + "_fit_factor", ff[i]);
        set_field(r, p + "_pass", i == 5 ? "FAIL" : "PASS");
    }
    r.overall_fit_factor = "168";
    r.overall_pass = "N";
    return r;
}

// The lines of pdftotext's layout output with runs of blanks collapsed to one.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Layout mode pads columns with runs of blanks; collapsing them to one lets a line such as
        // "NAME      Smith" be compared as "NAME Smith". Lines that end up empty are skipped.
        line = std::regex_replace(line, std::regex(" +"), " ");
        line = std::regex_replace(line, std::regex("^ | $"), "");
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

TEST(ExportPdfReport, PrintsEveryLabelAndValueInLayoutOrder) {
    TempDir dir;
    const std::string path = dir.file("report.pdf");
    auto s = export_single_record_pdf(sample_record(), path);
    ASSERT_TRUE(s.has_value()) << s.error();

    // Two pairs appearing on one line are the left and right columns of the same row; the first
    // two lines belong to a block that precedes the title.
    const std::vector<std::string> expected = {
        "2024-03-15 LAST NAME Smith",
        "FIRST NAME Anne",
        "FIT TEST REPORT",
        "ID NUMBER E-10442 GLASSES Y",
        "LAST NAME Smith HEAD WEAR N",
        "FIRST NAME Anne FILTER P100",
        "COMPANY Northwind Fabrication MASK Half",
        "LOCATION Plant 3",
        "NOTE Strap adjusted",
        "TEST DATE 2024-03-15 PORTACOUNT S/N 80401234",
        "TEST TIME 09:41 N95-COMPANION No",
        "DUE DATE 2025-03-15",
        "RESPIRATOR 3M 6500 PROTOCOL OSHA Fast",
        "MANUFACTURER 3M PASS LEVEL 100",
        "MODEL 6502QL",
        "MASK STYLE Half Facepiece APPROVAL TC-84A-4324",
        "MASK SIZE M EFFICIENCY <99% Yes",
        "EXERCISE DURATION (sec) FIT FACTOR PASS",
        "NORMAL BREATHING 50 201 PASS",
        "DEEP BREATHING 51 185 PASS",
        "HEAD SIDE TO SIDE 52 202 PASS",
        "HEAD UP AND DOWN 53 156 PASS",
        "TALK OUT LOUD 54 203 PASS",
        "BENDING OVER 55 97 FAIL",
        "NORMAL BREATHING 56 204 PASS",
        "OVERALL FIT FACTOR 168 N",
        "FITTEST OPERATOR ____________________________ DATE",
        "J. Okafor",
        "NAME ____________________________ DATE",
        "Anne Smith",
    };
    // Checks an ordered subsequence: each expected text must begin some line after the line that
    // matched the previous one, while unrelated lines in between are skipped.
    auto lines = text_lines(pdftext(path));
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << pdftext(path);
        ++at;
    }

    EXPECT_EQ(info_field(path, "Title"), "Fit Test Report");
    EXPECT_EQ(info_field(path, "Pages"), "1");
    // 595.28 by 841.89 points is the A4 page size.
    double w = 0, h = 0;
    ASSERT_EQ(std::sscanf(info_field(path, "Page size").c_str(), "%lf x %lf", &w, &h), 2);
    EXPECT_NEAR(w, 595.28, 0.01);
    EXPECT_NEAR(h, 841.89, 0.01);

    // Only the regular and the bold face are used, both embedded as subsets.
    std::istringstream fonts(run("pdffonts " + quote(path)));
    std::vector<std::string> names;
    for (std::string line; std::getline(fonts, line);) {
        std::smatch m;
        // A subset font name carries a six-capital tag and "+", and the three yes columns are
        // pdffonts' emb, sub and uni. Every other non-empty line that is not one of the two header
        // lines ("name" and "---") counts as a failure.
        if (std::regex_search(line, m, std::regex("^[A-Z]{6}\\+(\\S+)\\s+.*\\byes\\s+yes\\s+yes\\b"))) {
            names.push_back(m[1]);
        } else if (!line.empty() && line.rfind("name", 0) != 0 && line.rfind("---", 0) != 0) {
            ADD_FAILURE() << "font not embedded as a subset: " << line;
        }
    }
    // pdffonts lists fonts in no guaranteed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LiberationSans", "LiberationSans-Bold"}));
}

TEST(ExportPdfReport, ValuesPrintAsStoredWhateverTheirCharacters) {
    TempDir dir;
    const std::string path = dir.file("chars.pdf");
    FitTestRecord r = sample_record();
    r.last_name = "M\xc3\xbcller-\xc5\x81\xc3\xb3" "d\xc5\xba";   // Müller-Łódź
    r.company = "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd & \xe7\x8e\x8b \xf0\x9f\x98\x80";  // Иван & 王 😀
    r.location = "tab\there bad\xff byte";
    r.note = "  two blanks first\r\nsecond line";
    // The layout does not check for a single "Failed" wording here; only success and the text
    // afterwards matter.
    ASSERT_TRUE(export_single_record_pdf(r, path).has_value());
    std::string text = pdftext(path);
    // The tab is expected to come out as one blank and the text before the invalid 0xff byte to
    // survive. The CR/LF splits the note into two lines, and the leading blanks are not part of
    // what is searched for.
    for (const char* want : {"LAST NAME M\xc3\xbcller-\xc5\x81\xc3\xb3" "d\xc5\xba", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd",
                             "tab here bad", "two blanks first", "second line"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
}

TEST(ExportPdfReport, EmptyRecordStillHasTheFullLayout) {
    TempDir dir;
    const std::string path = dir.file("empty.pdf");
    ASSERT_TRUE(export_single_record_pdf(FitTestRecord{}, path).has_value());
    std::string text = pdftext(path);
    for (const char* label :
         {"LAST NAME", "FIRST NAME", "FIT TEST REPORT", "ID NUMBER", "GLASSES", "HEAD WEAR", "FILTER", "COMPANY", "MASK",
          "LOCATION", "NOTE", "TEST DATE", "PORTACOUNT S/N", "TEST TIME", "N95-COMPANION", "DUE DATE", "RESPIRATOR",
          "PROTOCOL", "MANUFACTURER", "PASS LEVEL", "MODEL", "MASK STYLE", "APPROVAL", "MASK SIZE", "EFFICIENCY <99%",
          "EXERCISE", "DURATION (sec)", "FIT FACTOR", "PASS", "DEEP BREATHING", "HEAD SIDE TO SIDE", "HEAD UP AND DOWN",
          "TALK OUT LOUD", "BENDING OVER", "OVERALL FIT FACTOR", "FITTEST OPERATOR", "NAME", "DATE"}) {
        EXPECT_NE(text.find(label), std::string::npos) << label;
    }
    // NORMAL BREATHING is both the first and the last exercise, so it is counted rather than just
    // found: exactly two rows must exist even with no values.
    std::size_t normal = 0;
    for (auto p = text.find("NORMAL BREATHING"); p != std::string::npos; p = text.find("NORMAL BREATHING", p + 1)) ++normal;
    EXPECT_EQ(normal, 2u);
    EXPECT_EQ(info_field(path, "Pages"), "1");
}

TEST(ExportPdfReport, ExercisesNotTestedKeepTheirRowsWithEmptyCells) {
    TempDir dir;
    const std::string path = dir.file("fast.pdf");
    FitTestRecord r = sample_record();
    // These three are exercise prefixes from EXERCISES; clearing their duration, fit factor and
    // pass leaves only the label on each of their rows.
    for (const char* prefix : {"normal_breathing_1", "deep_breathing", "normal_breathing_2"}) {
        for (const char* part : {"_duration", "_fit_factor", "_pass"}) set_field(r, std::string(prefix) + part, "");
    }
    ASSERT_TRUE(export_single_record_pdf(r, path));
    const std::vector<std::string> expected = {
        "EXERCISE DURATION (sec) FIT FACTOR PASS",
        "NORMAL BREATHING",
        "DEEP BREATHING",
        "HEAD SIDE TO SIDE 52 202 PASS",
        "HEAD UP AND DOWN 53 156 PASS",
        "TALK OUT LOUD 54 203 PASS",
        "BENDING OVER 55 97 FAIL",
        "NORMAL BREATHING",
        "OVERALL FIT FACTOR 168 N",
    };
    const auto lines = text_lines(pdftext(path));
    // Unlike the layout test, this requires the nine expected lines to follow the table header
    // directly, with nothing in between.
    const auto at = std::find(lines.begin(), lines.end(), expected.front());
    ASSERT_NE(at, lines.end()) << pdftext(path);
    ASSERT_GE(static_cast<std::size_t>(lines.end() - at), expected.size());
    EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(info_field(path, "Pages"), "1");
}

TEST(ExportPdfReport, LongNoteWrapsInItsColumnAndContinuesOnNewPages) {
    TempDir dir;
    const std::string path = dir.file("long.pdf");
    FitTestRecord r = sample_record();
    r.note.clear();
    // Roughly 1500 words followed by a separate line holding a 200-character unbroken token,
    // enough to push the note across at least two page breaks.
    for (int i = 0; i < 1500; ++i) r.note += "remark" + std::to_string(i) + " ";
    r.note += "\nlastline " + std::string(200, 'z');
    ASSERT_TRUE(export_single_record_pdf(r, path).has_value());

    // atoi yields 0 if pdfinfo gives no page count, which fails the check below.
    int pages = std::atoi(info_field(path, "Pages").c_str());
    EXPECT_GE(pages, 3);
    // The blocks after the note follow it on the last page; the first page still begins with the header.
    EXPECT_NE(pdftext(path, 1).find("FIT TEST REPORT"), std::string::npos);
    std::string last = pdftext(path, pages);
    EXPECT_NE(last.find("OVERALL FIT FACTOR"), std::string::npos);
    EXPECT_NE(last.find("Anne Smith"), std::string::npos);
    EXPECT_NE(pdftext(path).find("lastline"), std::string::npos);
    std::string all = pdftext(path);
    EXPECT_NE(all.find("remark0 "), std::string::npos);
    EXPECT_NE(all.find("remark1499"), std::string::npos);
}

TEST(ExportPdfReport, ReplacesAnExistingFile) {
    TempDir dir;
    const std::string path = dir.file("old.pdf");
    write_file(path, "old contents");
    ASSERT_TRUE(export_single_record_pdf(sample_record(), path).has_value());
    // The old bytes must be gone: the file now starts with the PDF header.
    EXPECT_EQ(read_file(path).substr(0, 5), "%PDF-");
    // Exactly one directory entry remains, so no temporary or backup file is left next to the
    // report.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(ExportPdfReport, FailuresNameTheStepAndLeaveNoFileBehind) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    struct Case {
        std::string path;
        std::string error;
    };
    // The cases are: a missing parent folder, a parent that is a regular file, a path that is
    // itself a directory, and /dev/full, which opens but fails every write. The first three fail
    // when the file is created, the last when the document is saved.
    const Case cases[] = {
        {dir.file("missing/report.pdf"), "Failed to save PDF: Could not create file " + dir.file("missing/report.pdf")},
        {dir.file("plain/report.pdf"), "Failed to save PDF: Could not create file " + dir.file("plain/report.pdf")},
        {dir.path.string(), "Failed to save PDF: Could not create file " + dir.path.string()},
        {"/dev/full", "Failed to save PDF: Failed to save document"},
    };
    for (const auto& c : cases) {
        auto s = export_single_record_pdf(sample_record(), c.path);
        ASSERT_FALSE(s.has_value()) << c.path;
        EXPECT_EQ(s.error(), c.error);
    }
    // Only the "plain" file made above remains, so no failed export leaves a partial file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
    EXPECT_EQ(read_file(dir.file("plain")), "x");
}

TEST(ExportPdfReport, AFailedWriteKeepsTheExistingFile) {
    TempDir dir;
    const std::string path = dir.file("keep.pdf");
    write_file(path, "the earlier report");

    // Writes past 1 KiB fail (EFBIG) under this limit, also for root.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit drops to 1024 bytes; keeping the hard limit lets the old soft limit be
    // restored afterwards.
    rlimit small{1024, old_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto s = export_single_record_pdf(sample_record(), path);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    // The limit and handler are restored before any assertion, since a failed ASSERT returns early
    // from the test.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "Failed to save PDF: Failed to save document");
    // The earlier report must be intact and no other file created, so a failed save must never
    // touch the destination file.
    EXPECT_EQ(read_file(path), "the earlier report");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(ExportPdfReport, ReportsBuiltOnSeveralThreadsAtOnce) {
    TempDir dir;
    std::vector<std::thread> threads;
    // Atomic because all four threads increment it.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Each thread writes five reports under names that include its own number, so no
                // two exports share a path.
                auto s = export_single_record_pdf(sample_record(), dir.file(std::to_string(t) + "-" + std::to_string(i) + ".pdf"));
                if (!s.has_value()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 3-4.pdf is the last report of the last thread and is read only after every thread has
    // joined.
    EXPECT_NE(pdftext(dir.file("3-4.pdf")).find("FIT TEST REPORT"), std::string::npos);
}

TEST(ExportPdfNames, SanitizeKeepsLettersDigitsAndHyphens) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Letters and digits of any script are kept, including other number forms such as ½, and so is
    // the hyphen. Every other character becomes one "_", however many bytes it has, and so does an
    // invalid byte.
    const Case cases[] = {
        {"", ""},
        {"Smith", "Smith"},
        {"van der Berg", "van_der_Berg"},
        {"O'Brien", "O_Brien"},
        {"St. John", "St__John"},
        {"Smith-Jones", "Smith-Jones"},
        {"a/b\\c,d_e", "a_b_c_d_e"},
        {"M\xc3\xbcller", "M\xc3\xbcller"},        // ü
        {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"},  // Иван
        {"\xe7\x8e\x8b", "\xe7\x8e\x8b"},          // 王
        {"\xd9\xa3\xe2\x85\xa2\xc2\xbd", "\xd9\xa3\xe2\x85\xa2\xc2\xbd"},  // Arabic-Indic 3, Roman III, ½
        {"a\xe2\x80\x94" "b", "a_b"},              // em dash: one character, one "_"
        {"x\xf0\x9f\x98\x80y", "x_y"},             // emoji
        {"03/15/2024", "03_15_2024"},
        {"2024-03-15", "2024-03-15"},
        {"bad\xff", "bad_"},
        {"  ", "__"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;

    FitTestRecord r;
    r.last_name = "Smith";
    r.first_name = "Anne";
    r.test_date = "2024-03-15";
    // The name is last name, first name and test date, each sanitized and joined with "_", plus
    // ".pdf"; empty names still leave their separators, as in "__2024-03-15.pdf".
    EXPECT_EQ(report_file_name(r), "Smith_Anne_2024-03-15.pdf");
    r.last_name.clear();
    r.first_name.clear();
    EXPECT_EQ(report_file_name(r), "__2024-03-15.pdf");

    // A separator is added only when the folder does not already end with one.
    EXPECT_EQ(join_path("/out", "a.pdf"), "/out/a.pdf");
    EXPECT_EQ(join_path("/out/", "a.pdf"), "/out/a.pdf");
}

// Inserts the record and then overwrites created_at, so the tests control the newest-first order
// in which batches fetch records. EXPECT is used because gtest's ASSERT macros can only be used in
// functions returning void.
std::int64_t store(FitTestRecord r, const std::string& created_at) {
    auto id = database::connection::with_connection(
        [&](database::Connection& conn) { return database::queries::insert_record(conn, r); });
    EXPECT_TRUE(id.has_value());
    velnor::testing::exec_sql("UPDATE fit_tests SET created_at = '" + created_at + "' WHERE id = " +
                              std::to_string(id.value()));
    return id.value();
}

FitTestRecord person(int n, std::string last, std::string first, std::string date) {
    // The tests rely on the fixture record n printing "ID<n>" as its id number, which is how each
    // report is traced back to its record.
    FitTestRecord r = velnor::testing::sample_record(n);
    r.last_name = std::move(last);
    r.first_name = std::move(first);
    r.test_date = std::move(date);
    return r;
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExportPdfCommands, SingleRecordByIdIncludingSoftDeletedOnes) {
    velnor::testing::TempStore db;
    // Both rows share a creation time, so nothing here depends on their order.
    const std::int64_t id = store(person(1, "Smith", "Anne", "2024-03-15"), "2024-01-01 10:00:00");
    const std::int64_t gone = store(person(2, "Gone", "Gail", "2024-03-16"), "2024-01-01 10:00:00");
    // Setting deleted_at soft-deletes the row; the single export by id must still find it.
    velnor::testing::exec_sql("UPDATE fit_tests SET sync_id = 's', deleted_at = '2024-02-01' WHERE id = " +
                              std::to_string(gone));

    const std::string path = (db.dir() / "one.pdf").string();
    auto r = handlers::export_record_pdf(id, path);
    ASSERT_TRUE(r.ok()) << r.error_text();
    // A successful single export answers with JSON null.
    EXPECT_EQ(r.json(), "null");
    EXPECT_NE(pdftext(path).find("ID1"), std::string::npos);

    const std::string gone_path = (db.dir() / "gone.pdf").string();
    ASSERT_TRUE(handlers::export_record_pdf(gone, gone_path).ok());
    // The signature block prints first name before last name.
    EXPECT_NE(pdftext(gone_path).find("Gail Gone"), std::string::npos);

    auto missing = handlers::export_record_pdf(999, (db.dir() / "none.pdf").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "Record not found: Record 999 not found");
    auto no_folder = handlers::export_record_pdf(id, (db.dir() / "no/such.pdf").string());
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error_text(), "Failed to save PDF: Could not create file " + (db.dir() / "no/such.pdf").string());
    // Besides the store's own files, only the two successful reports exist, so neither failed call
    // created anything.
    EXPECT_EQ(listing(db.dir()), (std::vector<std::string>{"gone.pdf", "one.pdf", "velnor_database.sqlite",
                                                           "velnor_database.sqlite-shm", "velnor_database.sqlite-wal"}));
}

TEST(ExportPdfCommands, BatchNamesFilesAfterPersonAndDateWithoutReplacingAnyFile) {
    velnor::testing::TempStore db;
    TempDir out;
    const std::int64_t newer = store(person(1, "Smith", "Anne", "2024-03-15"), "2024-01-03 10:00:00");
    const std::int64_t older = store(person(2, "Smith", "Anne", "2024-03-15"), "2024-01-01 10:00:00");
    const std::int64_t berg = store(person(3, "van der Berg", "Jo", "03/15/2024"), "2024-01-02 10:00:00");
    const std::int64_t gone = store(person(4, "Gone", "Gail", "2024-03-16"), "2024-01-04 10:00:00");
    velnor::testing::exec_sql("UPDATE fit_tests SET sync_id = 's', deleted_at = '2024-02-01' WHERE id = " +
                              std::to_string(gone));
    write_file(out.file("van_der_Berg_Jo_03_15_2024.pdf"), "stale");

    // A dangling link named exactly like Gail Gone's report; the later export must treat the name
    // as taken without following the link.
    ASSERT_EQ(::symlink("nowhere", out.file("Gone_Gail_2024-03-16.pdf").c_str()), 0);

    // The list mixes an older and a newer duplicate person, a soft-deleted id, an unknown id and a
    // repeated id. The answer 3 counts only the reports written: the deleted and unknown ids are
    // skipped and the repeated id is written once. The folder is given with a trailing "/" here
    // and without one later.
    auto r = handlers::export_records_pdf_batch({older, berg, newer, gone, 999, newer}, out.path.string() + "/");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.json(), "3");
    EXPECT_EQ(listing(out.path),
              (std::vector<std::string>{"Gone_Gail_2024-03-16.pdf", "Smith_Anne_2024-03-15 (2).pdf", "Smith_Anne_2024-03-15.pdf",
                                        "van_der_Berg_Jo_03_15_2024 (2).pdf", "van_der_Berg_Jo_03_15_2024.pdf"}));
    // Fetch order is newest first: the newer record keeps the plain name.
    EXPECT_NE(pdftext(out.file("Smith_Anne_2024-03-15.pdf")).find("ID1"), std::string::npos);
    // A name taken by an earlier report of the same batch also moves the next one to " (2)".
    EXPECT_NE(pdftext(out.file("Smith_Anne_2024-03-15 (2).pdf")).find("ID2"), std::string::npos);
    // The file that was there stays as it was; the report takes the next name.
    EXPECT_EQ(read_file(out.file("van_der_Berg_Jo_03_15_2024.pdf")), "stale");
    EXPECT_EQ(read_file(out.file("van_der_Berg_Jo_03_15_2024 (2).pdf")).substr(0, 5), "%PDF-");

    // A second batch into the same folder, one record at a time as the page sends a long export, goes on
    // counting; a link, even one to nothing, holds its name.
    velnor::testing::exec_sql("UPDATE fit_tests SET deleted_at = NULL WHERE id = " + std::to_string(gone));
    // The second batch finds the plain name and " (2)" already taken and writes record 1 as "
    // (3)". Gail, no longer deleted, gets " (2)" because the link still holds the plain name.
    for (auto id : {newer, gone}) ASSERT_TRUE(handlers::export_records_pdf_batch({id}, out.path.string()).ok());
    EXPECT_EQ(listing(out.path),
              (std::vector<std::string>{"Gone_Gail_2024-03-16 (2).pdf", "Gone_Gail_2024-03-16.pdf", "Smith_Anne_2024-03-15 (2).pdf",
                                        "Smith_Anne_2024-03-15 (3).pdf", "Smith_Anne_2024-03-15.pdf",
                                        "van_der_Berg_Jo_03_15_2024 (2).pdf", "van_der_Berg_Jo_03_15_2024.pdf"}));
    EXPECT_NE(pdftext(out.file("Smith_Anne_2024-03-15 (3).pdf")).find("ID1"), std::string::npos);
    // lstat does not follow links, so the name must still be a link rather than a report written
    // through it.
    struct stat st {};
    ASSERT_EQ(::lstat(out.file("Gone_Gail_2024-03-16.pdf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ExportPdfCommands, BatchShortensLongNamesToTheFileNameLimit) {
    velnor::testing::TempStore db;
    TempDir out;
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "\xe7\x8e\x8b";  // 王: 300 bytes
    const std::int64_t a = store(person(1, long_name, "Anne", "2024-03-15"), "2024-01-02 10:00:00");
    const std::int64_t b = store(person(2, long_name, "Bob", "2024-03-15"), "2024-01-01 10:00:00");
    // The cut keeps the whole name within 255 bytes and falls between characters. 83 × 3 + 4 = 253
    // bytes, while 84 characters would need 256. With the suffix, 82 × 3 + 8 = 254 bytes. Both
    // stems lose the first name and date, so Anne and Bob collide and Bob gets " (2)".
    auto r = handlers::export_records_pdf_batch({a, b}, out.path.string());
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.json(), "2");
    // 83 whole characters (249 bytes) and ".pdf"; the second, cut to the same stem, 82 and " (2).pdf".
    std::string stem83, stem82;
    for (int i = 0; i < 83; ++i) stem83 += "\xe7\x8e\x8b";
    for (int i = 0; i < 82; ++i) stem82 += "\xe7\x8e\x8b";
    EXPECT_EQ(listing(out.path), (std::vector<std::string>{stem82 + " (2).pdf", stem83 + ".pdf"}));
    EXPECT_NE(pdftext(out.file(stem82 + " (2).pdf")).find("ID2"), std::string::npos);
}

TEST(ExportPdfCommands, BatchCountsAndFailures) {
    velnor::testing::TempStore db;
    TempDir out;
    const std::int64_t id = store(person(1, "Smith", "Anne", "2024-03-15"), "2024-01-01 10:00:00");
    const std::int64_t gone = store(person(2, "Gone", "Gail", "2024-03-16"), "2024-01-02 10:00:00");
    velnor::testing::exec_sql("UPDATE fit_tests SET sync_id = 's', deleted_at = '2024-02-01' WHERE id = " +
                              std::to_string(gone));
    write_file(out.file("plain"), "x");
    const std::string missing = out.file("missing");

    struct Case {
        std::vector<std::int64_t> ids;
        std::string directory;
        bool ok;
        std::string answer;
    };
    // The folder check runs even for an empty list, and a deleted or unknown id alone yields 0
    // reports. A folder that exists as a regular file passes that check and fails only when the
    // report file is created; a path below a regular file counts as missing. A repeated id
    // produces one report.
    const Case cases[] = {
        {{}, out.path.string(), true, "0"},
        {{gone, 999}, out.path.string(), true, "0"},
        {{}, missing, false, "Directory does not exist: " + missing},
        {{id}, missing, false, "Directory does not exist: " + missing},
        {{id}, out.file("plain/below"), false, "Directory does not exist: " + out.file("plain/below")},
        {{id}, out.file("plain"),
         false, "Failed to save PDF: Could not create file " + out.file("plain") + "/Smith_Anne_2024-03-15.pdf"},
        {{id, id}, out.path.string(), true, "1"},
    };
    for (const auto& c : cases) {
        auto r = handlers::export_records_pdf_batch(c.ids, c.directory);
        EXPECT_EQ(r.ok(), c.ok) << c.directory;
        EXPECT_EQ(r.ok() ? r.json() : r.error_text(), c.answer);
    }
    // Only the single successful case wrote a report; the failing cases left nothing behind.
    EXPECT_EQ(listing(out.path), (std::vector<std::string>{"Smith_Anne_2024-03-15.pdf", "plain"}));
}

// With no store open, both handlers report the database error before looking at the output path,
// even for a folder that does not exist.
TEST(ExportPdfCommands, StoreFailureComesFirst) {
    // No store is open in this test.
    TempDir out;
    auto single = handlers::export_record_pdf(1, out.file("a.pdf"));
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error_text(), "Database error: Query is not read-only");
    auto batch = handlers::export_records_pdf_batch({1}, out.file("missing"));
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error_text(), "Database error: Query is not read-only");
    // Neither failed call created anything in the output folder.
    EXPECT_TRUE(fs::is_empty(out.path));
}

}  // namespace
}  // namespace velnor::commands::export_
