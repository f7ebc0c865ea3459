#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "commands/handlers.hpp"
#include "commands/pdf.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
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
    auto n = velnor::database::connection::with_connection([](velnor::database::Connection& c) -> velnor::Result<std::int64_t> {
        auto stmt = c.prepare("SELECT COUNT(*) FROM fit_tests");
        if (!stmt) return stmt.take_error();
        auto row = stmt->step();
        if (!row) return row.take_error();
        return stmt->column_int64(0);
    });
    return n ? *n : -1;
}

std::string report_pdf(const TempDir& dir, const std::string& name, int n) {
    auto path = (dir / name).string();
    velnor::fixtures::write_numbered_report_pdf(path, n);
    return path;
}

}  // namespace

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
    ASSERT_TRUE(handlers::delete_record(1).ok());
    auto again = handlers::process_pdf(path);
    ASSERT_TRUE(again.ok()) << again.error_text();
    EXPECT_EQ(again.json(),
              R"j({"success":true,"message":"Successfully processed: JANE DOE (10003)","record_id":2,"is_duplicate":false})j");
    EXPECT_EQ(row_count(), 2);
}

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
        EXPECT_EQ(r.error_text().rfind(prefix, 0), 0u) << r.error_text();
    }
    EXPECT_EQ(row_count(), 0);
}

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
    EXPECT_EQ(handlers::process_pdf_batch({}).json(), "[]");

    auto a = report_pdf(dir, "a.pdf", 5);
    auto b = report_pdf(dir, "b.pdf", 6);
    auto missing = (dir / "missing.pdf").string();
    auto expected_failure = pdf::process_pdf(missing);
    ASSERT_FALSE(expected_failure);

    auto rows = pdf::process_pdf_batch({a, missing, b, a});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (ProcessResult{true, "Successfully processed: JANE DOE (10005)", 1, false}));
    EXPECT_EQ(rows[1], (ProcessResult{false, expected_failure.error().to_string(), std::nullopt, false}));
    EXPECT_EQ(rows[2], (ProcessResult{true, "Successfully processed: JANE DOE (10006)", 2, false}));
    EXPECT_EQ(rows[3], (ProcessResult{false, "Duplicate record: DOE (10005) on 2024-03-14 at 09:41", std::nullopt, true}));
    EXPECT_EQ(row_count(), 2);
}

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
