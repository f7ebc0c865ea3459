// The backup document, its checksum, the local backup and restore into a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/backup.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "support/store_fixtures.hpp"
#include "util/hash.hpp"

namespace velnor {
namespace {

namespace backup = commands::backup;
using database::models::FitTestRecord;
using testing::TempStore;

backup::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

std::vector<FitTestRecord> all_rows() {
    auto r = database::connection::with_connection([](database::Connection& c) -> Result<std::vector<FitTestRecord>> {
        auto stmt = c.prepare("SELECT * FROM fit_tests ORDER BY id");
        if (!stmt) return stmt.take_error();
        return database::detail::read_rows(*stmt);
    });
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
}

std::string head(std::string_view version = "1.0") {
    return R"({"backup_version":")" + std::string(version) +
           R"(","backup_timestamp":"t","app_version":"0.6.6",)";
}

// A readable document holding these records.
std::string document(const std::vector<FitTestRecord>& records, std::uint64_t total) {
    backup::BackupData doc = backup::make_backup_data(records, "2024-01-01T00:00:00+00:00");
    doc.metadata.total_records = total;
    return backup::to_json(doc);
}
std::string document(const std::vector<FitTestRecord>& records) { return document(records, records.size()); }

TEST(BackupChecksum, IsSha256InLowerCaseHex) {
    struct Case {
        std::string input;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backup::calculate_checksum(c.input), c.digest);
        EXPECT_EQ(util::sha256_hex(c.input), c.digest);
    }
    std::string bytes("\0\xff\x80 binary", 10);
    std::string sum = backup::calculate_checksum(bytes);
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BackupTimestamp, FractionHasTheFewestExactDigits) {
    struct Case {
        backup::TimePoint t;
        const char* text;
    } cases[] = {
        {at(2024, 3, 5, 7, 8, 9), "2024-03-05T07:08:09+00:00"},
        {at(2024, 3, 5, 7, 8, 9, 120000000), "2024-03-05T07:08:09.120+00:00"},
        {at(2024, 3, 5, 7, 8, 9, 1000), "2024-03-05T07:08:09.000001+00:00"},
        {at(2024, 3, 5, 7, 8, 9, 123456000), "2024-03-05T07:08:09.123456+00:00"},
        {at(2024, 3, 5, 7, 8, 9, 1), "2024-03-05T07:08:09.000000001+00:00"},
        {at(1999, 12, 31, 23, 59, 59, 999999999), "1999-12-31T23:59:59.999999999+00:00"},
        {at(2000, 1, 1, 0, 0, 0), "2000-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::format_backup_timestamp(c.t), c.text);
}

TEST(LocalBackup, EmptyStoreGivesTheBareDocument) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    testing::exec_sql("UPDATE fit_tests SET deleted_at = '2024-01-01 00:00:00', sync_id = 's1'");
    auto r = backup::create_local_backup(at(2024, 3, 5, 7, 8, 9));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->json_string,
              R"({"backup_version":"1.0","backup_timestamp":"2024-03-05T07:08:09+00:00","app_version":"0.6.6",)"
              R"("data":{"fit_tests":[]},"metadata":{"total_records":0}})");
    EXPECT_EQ(r.value->record_count, 0u);
    EXPECT_EQ(r.value->checksum, "078d4501ecfccb80a62fe2017264a63b397a75ffc154acda0c7682edc87eb758");
}

TEST(LocalBackup, GoldenDocumentForAFixedClockAndRecord) {
    TempStore store;
    FitTestRecord rec;
    rec.id_number = "A1";
    rec.last_name = "Lee";
    rec.first_name = "Mia";
    rec.test_date = "2024-05-06";
    rec.test_time = "09:30";
    rec.overall_pass = "PASS";
    testing::insert(rec);
    testing::exec_sql("UPDATE fit_tests SET created_at = '2024-01-02 03:04:05'");

    auto r = backup::create_local_backup(at(2024, 3, 5, 7, 8, 9, 120000000));
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string golden =
        R"({"backup_version":"1.0","backup_timestamp":"2024-03-05T07:08:09.120+00:00","app_version":"0.6.6",)"
        R"("data":{"fit_tests":[{"id":1,"created_at":"2024-01-02 03:04:05","sync_id":null,"updated_at":null,)"
        R"("deleted_at":null,"is_synced":0,"id_number":"A1","last_name":"Lee","first_name":"Mia","company":"",)"
        R"("location":"","test_date":"2024-05-06","test_time":"09:30","due_date":"","note":"",)"
        R"("fit_test_operator":"","glasses":"","head_wear":"","filter":"","mask":"","portacount_sn":"",)"
        R"("n95_companion":"","respirator":"","manufacturer":"","model":"","mask_style":"","mask_size":"",)"
        R"("protocol":"","pass_level":"","approval":"","efficiency_99_percent":"",)"
        R"("normal_breathing_1_duration":"","normal_breathing_1_fit_factor":"","normal_breathing_1_pass":"",)"
        R"("deep_breathing_duration":"","deep_breathing_fit_factor":"","deep_breathing_pass":"",)"
        R"("head_side_to_side_duration":"","head_side_to_side_fit_factor":"","head_side_to_side_pass":"",)"
        R"("head_up_and_down_duration":"","head_up_and_down_fit_factor":"","head_up_and_down_pass":"",)"
        R"("talk_out_loud_duration":"","talk_out_loud_fit_factor":"","talk_out_loud_pass":"",)"
        R"("bending_over_duration":"","bending_over_fit_factor":"","bending_over_pass":"",)"
        R"("normal_breathing_2_duration":"","normal_breathing_2_fit_factor":"","normal_breathing_2_pass":"",)"
        R"("overall_fit_factor":"","overall_pass":"PASS"}]},"metadata":{"total_records":1}})";
    EXPECT_EQ(r.value->json_string, golden);
    EXPECT_EQ(r.value->record_count, 1u);
    EXPECT_EQ(r.value->checksum, "f1a081bd064820435deecbcd250926692d2572b60d697dd56e5a517962ed74c8");

    // The command answers the same three values, the document as one JSON string.
    auto doc = backup::read_backup_data(golden);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->data.fit_tests.at(0).last_name, "Lee");
    EXPECT_EQ(backup::to_json(*r.value).rfind(R"({"json_string":"{\"backup_version\":\"1.0\",)", 0), 0u);
    EXPECT_NE(backup::to_json(*r.value).find(R"(}}","record_count":1,"checksum":"f1a081bd)"), std::string::npos);
}

TEST(LocalBackup, LiveRecordsNewestFirstWithTheirTextEscapedOnce) {
    TempStore store;
    FitTestRecord odd = testing::sample_record(1);
    odd.note = std::string("q\"b\\n\nt\té ü\x1f/\x7f");
    testing::insert(odd);
    testing::insert(testing::sample_record(2));
    testing::insert(testing::sample_record(3));
    auto deleted = testing::insert(testing::sample_record(4));
    testing::exec_sql("UPDATE fit_tests SET sync_id = 's', deleted_at = '2024-01-01' WHERE id = " +
                      std::to_string(deleted));

    auto first = backup::create_local_backup(at(2024, 3, 5, 7, 8, 9));
    auto second = backup::create_local_backup(at(2024, 3, 5, 7, 8, 10));
    ASSERT_TRUE(first.ok() && second.ok());
    const std::string& text = first.value->json_string;
    EXPECT_EQ(first.value->record_count, 3u);
    EXPECT_NE(text.find(R"("metadata":{"total_records":3}})"), std::string::npos);
    EXPECT_NE(text.find(R"("note":"q\"b\\n\nt\té ü\u001f/)" "\x7f\""), std::string::npos);
    EXPECT_EQ(text.find("Smith4"), std::string::npos);
    auto p3 = text.find("Smith3"), p2 = text.find("Smith2"), p1 = text.find("Smith1");
    EXPECT_TRUE(p3 < p2 && p2 < p1);
    EXPECT_EQ(backup::calculate_checksum(text), first.value->checksum);

    // Only the timestamp tells the two builds apart.
    std::string a = text, b = second.value->json_string;
    a.replace(a.find("07:08:09"), 8, "XX");
    b.replace(b.find("07:08:10"), 8, "XX");
    EXPECT_EQ(a, b);
    EXPECT_NE(first.value->checksum, second.value->checksum);
}

TEST(LocalBackup, StoreNotOpenIsReported) {
    auto r = backup::create_local_backup();
    EXPECT_EQ(r.error, "Failed to get records: Database error: Query is not read-only");
    auto cmd = commands::handlers::create_local_backup();
    EXPECT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error_text(), r.error);
}

TEST(BackupReader, AcceptsKeysInAnyOrderExtraKeysAndThePositionalForm) {
    std::string rec = database::models::to_json(testing::sample_record(1));
    const std::string accepted[] = {
        R"({"metadata":{"total_records":999},"comment":{"x":[1,{"y":null}]},"data":{"extra":true,"fit_tests":[)" + rec +
            "," + rec + R"(]},"app_version":"x","backup_timestamp":"not a date","backup_version":"9.9"})",
        head() + R"("data":{"fit_tests":[]},"metadata":{"total_records":18446744073709551615}})" + "\n   \r\n\t",
        R"(["1.0","t","0.6.6",[[]],[0]])",
        R"( ["1.0","t","0.6.6",{"fit_tests":[]},[7]])",
    };
    for (const auto& text : accepted) EXPECT_TRUE(backup::read_backup_data(text).ok())
        << text.substr(0, 80) << " -> " << backup::read_backup_data(text).error();

    auto doc = backup::read_backup_data(accepted[0]);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->backup_version, "9.9");
    EXPECT_EQ(doc->backup_timestamp, "not a date");
    EXPECT_EQ(doc->metadata.total_records, 999u);
    ASSERT_EQ(doc->data.fit_tests.size(), 2u);
    EXPECT_EQ(doc->data.fit_tests[1], testing::sample_record(1));
}

TEST(BackupReader, ErrorsNameTheFailureAndWhereReadingStopped) {
    const std::string data = R"("data":{"fit_tests":[]},)";
    std::string nested_ok = R"({"comment":)" + std::string(126, '[') + std::string(126, ']') + "," + head().substr(1) +
                            data + R"("metadata":{"total_records":0}})";
    ASSERT_TRUE(backup::read_backup_data(nested_ok).ok()) << backup::read_backup_data(nested_ok).error();

    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {head() + R"("data":{"fit_tests":[]}})", "missing field `metadata` at line 1 column 93"},
        {head() + R"("data":{},"metadata":{"total_records":0}})", "missing field `fit_tests` at line 1 column 78"},
        {R"({"metadata":{}})", "missing field `total_records` at line 1 column 14"},
        {R"({"backup_version":"1.0","backup_version":"1.0"})", "duplicate field `backup_version` at line 1 column 40"},
        {R"({"backup_version":1})", "invalid type: integer `1`, expected a string at line 1 column 19"},
        {head() + data + R"("metadata":{"total_records":-1}})",
         "invalid value: integer `-1`, expected usize at line 1 column 123"},
        {head() + data + R"("metadata":{"total_records":2.5}})",
         "invalid type: floating point `2.5`, expected usize at line 1 column 124"},
        {head() + R"("data":{"fit_tests":null}})", "invalid type: null, expected a sequence at line 1 column 93"},
        {R"("x")", "invalid type: string \"x\", expected struct BackupData at line 1 column 3"},
        {R"(["1.0","t","0.6.6"])", "invalid length 3, expected struct BackupData with 5 elements at line 1 column 19"},
        {R"(["1.0","t","0.6.6",[]])",
         "invalid length 0, expected struct BackupDataContent with 1 element at line 1 column 21"},
        {R"(["1.0","t","0.6.6",[[]],[0],1])", "trailing characters at line 1 column 29"},
        {head() + data + R"("metadata":{"total_records":0}}x)", "trailing characters at line 1 column 125"},
        {head() + data + "\n" + R"("metadata":{"total_records":0}} )" + "\n}",
         "trailing characters at line 3 column 1"},
        {R"({"comment":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 138"},
        {R"({"backup_version":"1.0")", "EOF while parsing an object at line 1 column 23"},
        {R"({"backup_version" "1.0"})", "expected `:` at line 1 column 19"},
    };
    for (const auto& c : cases) {
        auto r = backup::read_backup_data(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A record of the list that cannot be read fails the whole document with the record reader's text.
    auto bad = backup::read_backup_data(head() + R"("data":{"fit_tests":[{"id":"7"}]},"metadata":{"total_records":1}})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("invalid type: string \"7\", expected i64 at line 1 column ", 0), 0u) << bad.error();
}

// ---- Restore ------------------------------------------------------------------------------------

TEST(Restore, MergeSkipsDuplicatesOfLiveAndSoftDeletedRows) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    auto gone = testing::insert(testing::sample_record(2));
    testing::exec_sql("UPDATE fit_tests SET sync_id = 'x', deleted_at = '2024-01-01' WHERE id = " +
                      std::to_string(gone));

    FitTestRecord carried = testing::sample_record(3);
    carried.id = 99;
    carried.created_at = "1999-01-01 00:00:00";
    carried.sync_id = "server-id";
    carried.updated_at = "1999-01-02";
    carried.deleted_at = "1999-01-03";
    carried.is_synced = 1;
    std::vector<FitTestRecord> in = {testing::sample_record(1), carried, testing::sample_record(2),
                                     testing::sample_record(4), testing::sample_record(4)};
    auto r = backup::restore_backup(document(in, 10), true);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->restored_count, 2u);
    EXPECT_EQ(r.value->skipped_count, 3u);
    EXPECT_EQ(r.value->total_count, 5u);
    EXPECT_EQ(backup::to_json(*r.value), R"({"restored_count":2,"skipped_count":3,"total_count":5})");

    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 4u);
    const FitTestRecord& restored = rows[2];
    EXPECT_EQ(restored.last_name, "Smith3");
    EXPECT_NE(restored.id, std::optional<std::int64_t>(99));
    EXPECT_NE(restored.created_at, carried.created_at);
    EXPECT_EQ(restored.sync_id, std::nullopt);
    EXPECT_EQ(restored.updated_at, std::nullopt);
    EXPECT_EQ(restored.deleted_at, std::nullopt);
    EXPECT_EQ(restored.is_synced, std::optional<std::int32_t>(0));
    for (const auto& f : database::models::DATA_FIELDS) EXPECT_EQ(restored.*f.member, carried.*f.member);
    EXPECT_EQ(rows[3].last_name, "Smith4");

    // Restoring the same document again inserts nothing.
    auto again = backup::restore_backup(document(in), true);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(backup::to_json(*again.value), R"({"restored_count":0,"skipped_count":5,"total_count":5})");
}

TEST(Restore, ReplaceDeletesEveryRowAndKeepsRepeatedRecords) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    auto synced = testing::insert(testing::sample_record(2));
    testing::exec_sql("UPDATE fit_tests SET sync_id = 'x', is_synced = 1 WHERE id = " + std::to_string(synced));
    auto r = backup::restore_backup(document({testing::sample_record(7), testing::sample_record(7)}), false);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(backup::to_json(*r.value), R"({"restored_count":2,"skipped_count":0,"total_count":2})");
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].last_name, "Smith7");
    EXPECT_EQ(rows[1].last_name, "Smith7");
}

TEST(Restore, EmptyDocuments) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    auto merged = backup::restore_backup(document({}), true);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(backup::to_json(*merged.value), R"({"restored_count":0,"skipped_count":0,"total_count":0})");
    EXPECT_EQ(all_rows().size(), 1u);
    auto replaced = backup::restore_backup(document({}), false);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(backup::to_json(*replaced.value), R"({"restored_count":0,"skipped_count":0,"total_count":0})");
    EXPECT_TRUE(all_rows().empty());
}

TEST(Restore, UnreadableDocumentLeavesTheStoreUntouched) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    for (bool merge : {true, false}) {
        auto r = backup::restore_backup("not json", merge);
        EXPECT_EQ(r.error, "Invalid backup format: expected ident at line 1 column 2");
        auto m = backup::restore_backup(head() + R"("data":{"fit_tests":[]}})", merge);
        EXPECT_EQ(m.error, "Invalid backup format: missing field `metadata` at line 1 column 93");
        EXPECT_EQ(all_rows().size(), 1u);
    }
}

TEST(Restore, FailureOnOneRecordRollsEverythingBack) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    testing::insert(testing::sample_record(2));
    auto before = all_rows();
    testing::exec_sql(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON fit_tests WHEN NEW.last_name = 'Bad' "
        "BEGIN SELECT RAISE(ABORT, 'bad record'); END");
    FitTestRecord bad = testing::sample_record(9);
    bad.last_name = "Bad";
    std::vector<FitTestRecord> in = {testing::sample_record(5), testing::sample_record(6), bad,
                                     testing::sample_record(8)};
    for (bool merge : {false, true}) {
        auto r = backup::restore_backup(document(in), merge);
        EXPECT_EQ(r.error, "Failed to restore backup: Database error: bad record");
        EXPECT_EQ(all_rows(), before);
    }
    // The store stays usable afterwards.
    in.erase(in.begin() + 2);
    auto r = backup::restore_backup(document(in), true);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(all_rows().size(), 5u);
}

TEST(Restore, RoundTripOfALocalBackup) {
    TempStore store;
    for (int n = 1; n <= 3; ++n) testing::insert(testing::sample_record(n));
    auto made = backup::create_local_backup();
    ASSERT_TRUE(made.ok());
    auto cmd = commands::handlers::restore_backup(made.value->json_string, false);
    ASSERT_TRUE(cmd.ok()) << cmd.error_text();
    EXPECT_EQ(cmd.json(), R"({"restored_count":3,"skipped_count":0,"total_count":3})");
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 3u);
    // Newest first in the document, so the oldest record now has the highest id.
    EXPECT_EQ(rows[0].last_name, "Smith3");
    EXPECT_EQ(rows[2].last_name, "Smith1");
}

TEST(Restore, StoreNotOpenIsReported) {
    auto r = backup::restore_backup(document({testing::sample_record(1)}), true);
    EXPECT_EQ(r.error, "Failed to restore backup: Database error: Query is not read-only");
}

}  // namespace
}  // namespace velnor
