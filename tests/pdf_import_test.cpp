/*
 * Tests the PDF import commands against a store fixture: single imports and their exact JSON
 * answers, duplicates, reimport after deletion, failure prefixes, batches with per-file progress
 * events, the in_order helper, and transactional saving. The helpers in the anonymous namespace
 * read the fit_tests table back, either as a count or as a pipe-separated dump.
 * run_into_fresh_store runs one import inside its own TempStore while capturing standard error.
 * That lets a run with one worker be compared with a run with several, answer for answer, row for
 * row and diagnostic line for diagnostic line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/handlers.hpp"
#include "commands/in_order.hpp"
#include "commands/pdf.hpp"
#include "commands/watcher.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "framework/app_handle.hpp"
#include "support/dispatch_calls.hpp"
#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/store_fixtures.hpp"

namespace pdf = velnor::commands::pdf;
namespace handlers = velnor::commands::handlers;
using velnor::database::models::ProcessResult;
using velnor::testing::TempDir;
using velnor::testing::TempStore;

namespace {

// Every row, soft-deleted ones included.
std::int64_t row_count() {
    // Counts through with_connection; any prepare or step error becomes -1, so a comparison with a
    // real count fails instead of aborting the test.
    auto n = velnor::database::connection::with_connection([](velnor::database::Connection& c) -> velnor::Result<std::int64_t> {
        auto stmt = c.prepare("SELECT COUNT(*) FROM fit_tests");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        // Stepped once only: COUNT(*) yields exactly one row, so only the error side of the step
        // is checked.
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        return stmt->column_int64(0);
    });
    return n ? *n : -1;
}

// Every row in id order, with the fields an import sets (created_at left out: it is the clock's).
std::string stored_rows() {
    using velnor::database::Connection;
    // Every column is read as text, including the id and the fit factor, so two dumps compare the
    // exact stored spellings.
    auto rows = velnor::database::connection::with_connection([](Connection& c) -> velnor::Result<std::string> {
        auto stmt = c.prepare(
            "SELECT id, first_name, last_name, id_number, test_date, test_time, overall_fit_factor FROM fit_tests "
            "ORDER BY id");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        std::string out;
        // step answers an error, or false once the rows run out; false ends the loop with the text
        // built so far.
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(std::move(row).error());
            if (!*row) return out;
            // Seven columns joined by '|', with a newline after the last one, so each row reads
            // id|first|last|id number|date|time|fit factor.
            for (int k = 0; k < 7; ++k) out += std::string(stmt->column_text(k)) + (k < 6 ? "|" : "\n");
        }
    });
    // On a read error the error text stands in for the dump, so comparing two dumps still shows
    // what went wrong.
    return rows ? *rows : rows.error().to_string();
}

// Standard-error text without the OCR engine's creation lines, which only the first OCR of the process writes.
std::string without_engine_lines(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    // Walks the text one line at a time, keeping each line's newline; a last line without one is
    // kept as it is.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at, end - at);
        // rfind(prefix, 0) == 0 is a starts-with test; only lines that begin with one of the two
        // engine messages are dropped, so the run that creates the engine and later runs leave
        // equal text.
        if (line.rfind("Initializing OCR engine", 0) != 0 && line.rfind("OCR engine initialized", 0) != 0) out += line;
        at = end;
    }
    return out;
}

// What one import run leaves behind: the answer, the stored rows and the diagnostic lines.
struct RunResult {
    std::string answer;
    std::string rows;
    // Standard error written during the import, with the engine lines removed.
    std::string diagnostics;
};

// The TempStore lives for the whole call, so each import starts from an empty table with ids from
// 1; stderr is captured only around import(), and the rows are read before the store goes out of
// scope.
template <class F>
RunResult run_into_fresh_store(F import) {
    TempStore store;
    testing::internal::CaptureStderr();
    std::string answer = import();
    std::string diagnostics = without_engine_lines(testing::internal::GetCapturedStderr());
    return RunResult{std::move(answer), stored_rows(), std::move(diagnostics)};
}

// Writes report n to dir/name and returns its path; the tests expect report n to import with the
// id number 10000 + n.
std::string report_pdf(const TempDir& dir, const std::string& name, int n) {
    auto path = (dir / name).string();
    velnor::fixtures::write_numbered_report_pdf(path, n);
    return path;
}

}  // namespace

// A second import of the same file answers success false with a null record_id and leaves one row;
// the duplicate message carries the last name only, plus the date and time.
TEST(ProcessPdf, NewThenDuplicateAnswersExactResults) {
    TempStore store;
    TempDir dir;
    auto path = report_pdf(dir, "a.pdf", 1);

    auto first = handlers::process_pdf(path);
    ASSERT_TRUE(first.ok()) << first.error_text();
    EXPECT_EQ(first.json(),
              R"j({"success":true,"message":"Successfully processed: JANE DOE (10001)","record_id":1,"is_duplicate":false})j");

    auto second = handlers::process_pdf(path);
    ASSERT_TRUE(second.ok()) << second.error_text();
    EXPECT_EQ(second.json(),
              R"j({"success":false,"message":"Duplicate record: DOE (10001) on 2024-03-14 at 09:41","record_id":null,"is_duplicate":true})j");
    EXPECT_EQ(row_count(), 1);
}

// The record is built by hand, so the message builders must copy fields verbatim: the empty first
// name, the trailing blank of the last name and the empty time give the doubled blanks and the
// message ending in "at ".
TEST(ProcessPdf, MessageSlotsTakeFieldsUnchanged) {
    velnor::database::models::FitTestRecord r;
    r.last_name = "O'Neil ";
    r.id_number = "7";
    r.test_date = "2024-03-14";
    r.test_time = "";
    EXPECT_EQ(pdf::imported_result(r, 9), (ProcessResult{true, "Successfully processed:  O'Neil  (7)", 9, false}));
    EXPECT_EQ(pdf::duplicate_result(r),
              (ProcessResult{false, "Duplicate record: O'Neil  (7) on 2024-03-14 at ", std::nullopt, true}));
}

TEST(ProcessPdf, ADeletedRecordDoesNotBlockItsReimport) {
    TempStore store;
    TempDir dir;
    auto path = report_pdf(dir, "a.pdf", 3);
    ASSERT_TRUE(handlers::process_pdf(path).ok());
    // Deleted after a sync: kept hidden as a deletion waiting for its push.
    velnor::testing::exec_sql("UPDATE fit_tests SET sync_id = 'S1', is_synced = 1");
    // With the row flagged as synced, the deletion keeps it in the table; the reimport therefore
    // gets id 2, and the count includes the hidden row.
    ASSERT_TRUE(handlers::delete_record(1).ok());
    auto again = handlers::process_pdf(path);
    ASSERT_TRUE(again.ok()) << again.error_text();
    EXPECT_EQ(again.json(),
              R"j({"success":true,"message":"Successfully processed: JANE DOE (10003)","record_id":2,"is_duplicate":false})j");
    EXPECT_EQ(row_count(), 2);
}

// Only the serial-number line of the canonical report is rewritten; the stored record must keep
// both halves around the hyphen.
TEST(ProcessPdf, AHyphenatedSerialIsKeptWhole) {
    TempStore store;
    TempDir dir;
    velnor::fixtures::PageSpec page;
    page.lines = velnor::fixtures::canonical_report_lines();
    for (auto& line : page.lines)
        if (line.rfind("PORTACOUNT S/N ", 0) == 0) line = "PORTACOUNT S/N 8040-221190";
    const auto path = (dir / "serial.pdf").string();
    velnor::fixtures::write_text_pdf(path, {page});
    ASSERT_TRUE(handlers::process_pdf(path).ok());
    auto stored = handlers::get_record(1);
    ASSERT_TRUE(stored.ok()) << stored.error_text();
    EXPECT_NE(stored.json().find(R"("portacount_sn":"8040-221190")"), std::string::npos) << stored.json();
}

// A damaged file and a missing file both fail at extraction, while a readable PDF that is not a
// report fails at validation; none of them leaves a row.
TEST(ProcessPdf, FailuresAnswerTheErrorTextAndWriteNothing) {
    TempStore store;
    TempDir dir;
    velnor::fixtures::write_damaged_pdf((dir / "damaged.pdf").string());
    velnor::fixtures::write_letter_pdf((dir / "letter.pdf").string());
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "damaged.pdf").string(), "PDF extraction failed: "},
        {(dir / "missing.pdf").string(), "PDF extraction failed: "},
        {(dir / "letter.pdf").string(), "PDF validation failed: "},
    };
    for (const auto& [path, prefix] : cases) {
        auto r = handlers::process_pdf(path);
        ASSERT_FALSE(r.ok()) << path;
        // Only the start of the error text is pinned; whatever follows the prefix may vary.
        EXPECT_EQ(r.error_text().rfind(prefix, 0), 0u) << r.error_text();
    }
    EXPECT_EQ(row_count(), 0);
}

// No TempStore is made after reset_for_testing, so no store is open; the test pins the exact error
// text process_pdf answers in that state.
TEST(ProcessPdf, ClosedStoreIsADatabaseError) {
    velnor::database::connection::reset_for_testing();
    TempDir dir;
    auto r = handlers::process_pdf(report_pdf(dir, "a.pdf", 4));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "Database error: Query is not read-only");
}

TEST(ProcessPdfBatch, OneRowPerPathInOrderAndFailuresNeverEndIt) {
    TempStore store;
    TempDir dir;
    velnor::testing::NullApp app;
    // An empty path list answers an empty JSON array.
    EXPECT_EQ(handlers::process_pdf_batch(app, {}).json(), "[]");

    auto a = report_pdf(dir, "a.pdf", 5);
    auto b = report_pdf(dir, "b.pdf", 6);
    auto missing = (dir / "missing.pdf").string();
    // The missing file's own error is taken first, so the batch row for it must carry exactly that
    // text.
    auto expected_failure = pdf::process_pdf(missing);
    ASSERT_FALSE(expected_failure);

    // The last path repeats the first, so a file imported earlier in the same batch counts when
    // checking for duplicates.
    auto rows = pdf::process_pdf_batch({a, missing, b, a});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (ProcessResult{true, "Successfully processed: JANE DOE (10005)", 1, false}));
    EXPECT_EQ(rows[1], (ProcessResult{false, expected_failure.error().to_string(), std::nullopt, false}));
    EXPECT_EQ(rows[2], (ProcessResult{true, "Successfully processed: JANE DOE (10006)", 2, false}));
    EXPECT_EQ(rows[3], (ProcessResult{false, "Duplicate record: DOE (10005) on 2024-03-14 at 09:41", std::nullopt, true}));
    EXPECT_EQ(row_count(), 2);
}

// Keeps each event the command sends, with the rows stored when it was sent.
class SavedRowsApp : public velnor::framework::AppHandle {
public:
    // One emitted event: its name, its parsed payload, and the row count taken while emit ran.
    struct Event {
        std::string name;
        nlohmann::json payload;
        std::int64_t rows;
    };
    // Counting rows inside emit lets the test see whether a file was already stored when it was
    // reported.
    void emit(std::string_view event, std::string payload_json) override {
        events.push_back({std::string(event), nlohmann::json::parse(payload_json), row_count()});
    }
    std::vector<Event> events;
};

TEST(ProcessPdfBatch, ReportsEachFileOnceSavedInOrderWithTheAnswersRow) {
    TempStore store;
    TempDir dir;
    auto a = report_pdf(dir, "a.pdf", 7);
    auto b = report_pdf(dir, "b.pdf", 8);
    auto missing = (dir / "missing.pdf").string();
    const std::vector<std::string> paths{a, missing, b, a};

    SavedRowsApp app;
    auto answer = handlers::process_pdf_batch(app, paths);
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    const auto rows = nlohmann::json::parse(answer.json());
    ASSERT_EQ(rows.size(), paths.size());
    ASSERT_EQ(app.events.size(), paths.size());
    // Rows stored by the time each file is told: the file itself is saved.
    const std::int64_t stored_by[] = {1, 1, 2, 2};
    // Event i must carry path, index, total and the same row the final answer holds at i. For
    // example, at the missing file (i = 1) only a.pdf is stored, so the count is at least 1; GE
    // rather than EQ lets later files already be stored.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& e = app.events[i];
        EXPECT_EQ(e.name, handlers::PDF_BATCH_PROGRESS_EVENT);
        EXPECT_EQ(e.payload, (nlohmann::json{{"path", paths[i]}, {"index", i}, {"total", paths.size()}, {"result", rows[i]}}));
        EXPECT_GE(e.rows, stored_by[i]) << i;
    }
    EXPECT_EQ(rows[3]["is_duplicate"], true);
}

// Each case runs 40 items with random delays under 2 ms, and prepare returns i*i. Checking run[k]
// against (first+k)^2, and the sequence of first+k against 0..39, proves that every result reaches
// finish with its own value and in list order.
TEST(InOrder, FinishesRunsInListOrderWhateverOrderThePreparationsEndIn) {
    struct Case {
        std::size_t workers, max_run;
    };
    for (const Case c : {Case{1, 8}, Case{2, 1}, Case{8, 3}, Case{8, 64}}) {
        // Seeded from the case values, so each case repeats the same delays on every test run.
        std::mt19937 random(static_cast<unsigned>(c.workers * 100 + c.max_run));
        std::vector<int> delays_us(40);
        for (auto& d : delays_us) d = static_cast<int>(random() % 2000);
        std::vector<std::size_t> finished;
        // running counts preparations in flight, and most keeps the highest count seen, so the
        // test can check that no more than workers of them overlap.
        std::atomic<int> running{0}, most{0};
        velnor::commands::in_order<std::size_t>(
            delays_us.size(), c.workers, c.max_run,
            [&](std::size_t i) {
                int now = ++running;
                // Lock-free maximum: on failure compare_exchange_weak reloads m, and the loop
                // stops once most is at least now.
                for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
                std::this_thread::sleep_for(std::chrono::microseconds(delays_us[i]));
                --running;
                return i * i;
            },
            [&](std::size_t first, std::span<std::size_t> run) {
                EXPECT_GE(run.size(), 1u);
                // With one worker every run holds a single item; otherwise a run may hold up to
                // max_run items.
                EXPECT_LE(run.size(), c.workers == 1 ? 1u : c.max_run);
                for (std::size_t k = 0; k < run.size(); ++k) {
                    EXPECT_EQ(run[k], (first + k) * (first + k));
                    finished.push_back(first + k);
                }
            });
        ASSERT_EQ(finished.size(), delays_us.size()) << c.workers;
        for (std::size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], i) << c.workers;
        EXPECT_LE(most, static_cast<int>(c.workers));
    }
}

// Item 7 throws in prepare. With one worker and with four, the exception reaches the caller of
// in_order after items 0 to 6 are finished, and no later item is finished even if it was already
// prepared.
TEST(InOrder, AFailureSurfacesAtItsItemAfterTheEarlierOnesAreFinished) {
    for (std::size_t workers : {1u, 4u}) {
        std::vector<std::size_t> finished;
        auto run = [&] {
            velnor::commands::in_order<int>(
                20, workers, 64,
                [](std::size_t i) {
                    if (i == 7) throw std::runtime_error("item 7");
                    return static_cast<int>(i);
                },
                [&](std::size_t first, std::span<int> items) {
                    for (std::size_t k = 0; k < items.size(); ++k) finished.push_back(first + k);
                });
        };
        EXPECT_THROW(run(), std::runtime_error);
        EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6})) << workers;
    }
}

// The same report twice (by one path and by a copy), a damaged file, a missing one, a letter, and a
// scanned report among text reports: read side by side, the answer, the rows and the diagnostic lines
// are those of importing one file after another.
TEST(ProcessPdfBatch, ReadingSideBySideAnswersAsOneAfterAnother) {
    TempDir dir;
    auto a = report_pdf(dir, "a.pdf", 11);
    auto b = report_pdf(dir, "b.pdf", 12);
    auto copy_of_a = (dir / "copy-of-a.pdf").string();
    std::filesystem::copy_file(a, copy_of_a);
    auto scanned = (dir / "scanned.pdf").string();
    velnor::fixtures::write_numbered_scanned_report_pdf(scanned, 13);
    auto damaged = (dir / "damaged.pdf").string();
    velnor::fixtures::write_damaged_pdf(damaged);
    auto letter = (dir / "letter.pdf").string();
    velnor::fixtures::write_letter_pdf(letter);
    // Fifteen paths: a, damaged, scanned, b, a again, letter, the copy of a, a missing file,
    // reports 20 to 25, then b again.
    std::vector<std::string> paths = {a, damaged, scanned, b, a, letter, copy_of_a, (dir / "missing.pdf").string()};
    for (int n = 20; n < 26; ++n) paths.push_back(report_pdf(dir, "r" + std::to_string(n) + ".pdf", n));
    paths.push_back(b);

    // batch(w) returns a callable for run_into_fresh_store, so each worker count imports the same
    // paths into its own empty store.
    auto batch = [&](std::size_t workers) {
        return [&paths, workers] { return velnor::database::models::to_json(pdf::process_pdf_batch(paths, workers)); };
    };
    const RunResult one_by_one = run_into_fresh_store(batch(1));
    const RunResult side_by_side = run_into_fresh_store(batch(4));
    EXPECT_EQ(side_by_side.answer, one_by_one.answer);
    EXPECT_EQ(side_by_side.rows, one_by_one.rows);
    EXPECT_EQ(side_by_side.diagnostics, one_by_one.diagnostics);

    // One after another: every row as a single import of its file would answer.
    auto imported = [](int n, std::int64_t id) {
        return velnor::database::models::to_json(
            ProcessResult{true, "Successfully processed: JANE DOE (" + std::to_string(10000 + n) + ")", id, false});
    };
    auto duplicate = [](int n) {
        const std::string id = std::to_string(10000 + n);
        return velnor::database::models::to_json(
            ProcessResult{false, "Duplicate record: DOE (" + id + ") on 2024-03-14 at 09:41", std::nullopt, true});
    };
    // Expected rows by position; an empty string marks a failing file whose text comes from a
    // single import below. Ids follow successes only: a is 1, scanned 2, b 3, and reports 20 to 25
    // take 4 to 9, which is n - 16.
    std::vector<std::string> expected = {imported(11, 1), "", imported(13, 2), imported(12, 3), duplicate(11), "",
                                         duplicate(11), ""};
    for (int n = 20; n < 26; ++n) expected.push_back(imported(n, n - 16));
    expected.push_back(duplicate(12));
    std::string joined = "[";
    std::size_t k = 0;
    for (const auto& path : paths) {
        if (k > 0) joined += ",";
        if (expected[k].empty()) {
            auto failed = pdf::process_pdf(path);  // a failure, which writes nothing
            joined += velnor::database::models::to_json(
                ProcessResult{false, failed ? "unexpected success" : failed.error().to_string(), std::nullopt, false});
        } else {
            joined += expected[k];
        }
        ++k;
    }
    EXPECT_EQ(one_by_one.answer, joined + "]");
}

TEST(SaveRecords, OneTransactionThatAFailureUndoesWhole) {
    TempStore store;
    using velnor::testing::sample_record;
    auto a = sample_record(1), b = sample_record(2), refused = sample_record(3);
    auto ids = pdf::save_records({&a, &b, &a});  // the second copy duplicates the first, not yet committed
    ASSERT_TRUE(ids) << ids.error().to_string();
    // The repeated record answers nullopt, not an id, and is not inserted a second time.
    EXPECT_EQ(*ids, (std::vector<std::optional<std::int64_t>>{1, 2, std::nullopt}));

    // The trigger aborts only inserts with the refused record's id number, raising a database
    // error whose text is 'refused'.
    velnor::testing::exec_sql("CREATE TRIGGER refuse BEFORE INSERT ON fit_tests WHEN NEW.id_number = '" +
                              refused.id_number + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto c = sample_record(4);
    auto failed = pdf::save_records({&c, &refused});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Database error: refused");
    EXPECT_EQ(row_count(), 2);  // c was undone with the rest
}

// A store failure of one report: with reports saved together or one by one, that report alone fails.
TEST(ProcessPdfBatch, AStoreFailureOfOneReportLeavesTheOthersImported) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int n = 50; n < 62; ++n) paths.push_back(report_pdf(dir, "r" + std::to_string(n) + ".pdf", n));
    auto batch = [&](std::size_t workers) {
        return [&paths, workers] {
            // The trigger is created inside the callable so that it exists in each fresh store; it
            // refuses report 55 only.
            velnor::testing::exec_sql(
                "CREATE TRIGGER refuse BEFORE INSERT ON fit_tests WHEN NEW.id_number = '10055' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
            return velnor::database::models::to_json(pdf::process_pdf_batch(paths, workers));
        };
    };
    const RunResult one_by_one = run_into_fresh_store(batch(1));
    const RunResult side_by_side = run_into_fresh_store(batch(8));
    EXPECT_EQ(side_by_side.answer, one_by_one.answer);
    EXPECT_EQ(side_by_side.rows, one_by_one.rows);
    // Report 55 answers a database error, not a duplicate. Report 61 still gets id 11: reports 50
    // to 54 take ids 1 to 5 and 56 to 60 take 6 to 10, so the refused insert takes no id.
    EXPECT_NE(one_by_one.answer.find(R"({"success":false,"message":"Database error: refused","record_id":null,)"
                                     R"("is_duplicate":false})"),
              std::string::npos)
        << one_by_one.answer;
    EXPECT_NE(one_by_one.answer.find(R"j("message":"Successfully processed: JANE DOE (10061)","record_id":11,)j"),
              std::string::npos)
        << one_by_one.answer;
}

TEST(ScanFolder, ReadingSideBySideAnswersAsOneAfterAnother) {
    TempDir dir;
    // Twelve reports r30 to r41, a copy of r33, and a second r31 in a subfolder; the expected 12
    // successes and 2 duplicates need the subfolder's file to be scanned.
    for (int n = 30; n < 42; ++n) report_pdf(dir, "r" + std::to_string(n) + ".pdf", n);
    std::filesystem::copy_file(dir / "r33.pdf", dir / "again.pdf");
    velnor::fixtures::write_damaged_pdf((dir / "damaged.pdf").string());
    velnor::fixtures::write_letter_pdf((dir / "letter.pdf").string());
    std::filesystem::create_directory(dir / "sub");
    report_pdf(dir, "sub/r31.pdf", 31);

    auto scan = [&](std::size_t workers) {
        return [&dir, workers] {
            auto r = velnor::watcher::scan_folder(dir.path().string(), true, workers);
            // A failed scan answers its error string, so the two answers still compare.
            return r.has_value() ? velnor::watcher::to_json(*r) : r.error();
        };
    };
    const RunResult one_by_one = run_into_fresh_store(scan(1));
    const RunResult side_by_side = run_into_fresh_store(scan(6));
    EXPECT_EQ(side_by_side.answer, one_by_one.answer);
    EXPECT_EQ(side_by_side.rows, one_by_one.rows);
    EXPECT_EQ(side_by_side.diagnostics, one_by_one.diagnostics);
    // Two copies of a report: one inserted, one duplicate; the damaged file and the letter fail.
    const std::string& answer = one_by_one.answer;
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = answer.find(needle, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("\"success\":true"), 12u) << answer;
    EXPECT_EQ(count("\"is_duplicate\":true"), 2u) << answer;
    // Each of the two bad files is counted by its own message prefix, one for text extraction and
    // one for parsing.
    EXPECT_EQ(count("Failed to extract PDF text: "), 1u) << answer;
    EXPECT_EQ(count("Failed to parse PDF data: "), 1u) << answer;
}

// Each round releases six threads at a barrier so that their imports of one new report race;
// exactly one must insert and the other five must answer duplicate, leaving three rows after three
// rounds.
TEST(ProcessPdf, ConcurrentImportsOfOneReportInsertItOnce) {
    TempStore store;
    TempDir dir;
    constexpr int kThreads = 6;
    for (int round = 0; round < 3; ++round) {
        auto path = report_pdf(dir, "r" + std::to_string(round) + ".pdf", 100 + round);
        std::barrier sync(kThreads);
        std::atomic<int> successes{0}, duplicates{0}, failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                sync.arrive_and_wait();
                auto r = pdf::process_pdf(path);
                // An error result counts as a failure; otherwise success or is_duplicate decides
                // which counter rises.
                if (!r) ++failures;
                else if (r->success) ++successes;
                else if (r->is_duplicate) ++duplicates;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(successes, 1);
        EXPECT_EQ(duplicates, kThreads - 1);
        EXPECT_EQ(failures, 0);
    }
    EXPECT_EQ(row_count(), 3);
}
