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
#include "support/account_env.hpp"
#include "support/fake_api_backup.hpp"
#include "support/store_fixtures.hpp"
#include "util/hash.hpp"
#include "util/json_writer.hpp"

namespace velnor {
namespace {

namespace backup = commands::backup;
using database::models::FitTestRecord;
using testing::TempStore;

// Builds a UTC time point from calendar fields and an optional nanosecond part, so tests can hand
// create_local_backup a fixed clock. For example, at(2024, 3, 5, 7, 8, 9, 120000000) is 07:08:09
// plus 0.12 s on that day, which the formatter writes with the fraction ".120".
backup::TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    using namespace std::chrono;
    // sys_days of the year/month/day value is midnight of that day, and the time fields are added
    // to it as durations, so an hour or minute past its usual range rolls forward instead of being
    // rejected.
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// Reads every row of fit_tests in id order, soft-deleted ones included, so tests can see exactly
// what a restore left behind, including rows a backup would leave out.
std::vector<FitTestRecord> all_rows() {
    // with_connection hands the lambda the open connection and passes its Result back; a prepare
    // failure is forwarded as the error instead of being read.
    auto r = database::connection::with_connection([](database::Connection& c) -> Result<std::vector<FitTestRecord>> {
        auto stmt = c.prepare("SELECT * FROM fit_tests ORDER BY id");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        return database::detail::read_rows(*stmt);
    });
    // Throws rather than returning an empty list, because an empty list would quietly satisfy the
    // tests that expect an emptied store; gtest reports the exception as a failure of the running
    // test.
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
}

// Gives the first three keys of an object-form document, opening brace included and a trailing
// comma left open, so a test appends data and metadata itself. With the default version it is 69
// characters long, so the reader errors below that use it report columns counted on from 69.
// head().substr(1) drops the brace so the keys can follow another key.
std::string head(std::string_view version = "1.0") {
    return R"({"backup_version":")" + std::string(version) +
           R"(","backup_timestamp":"t","app_version":"0.6.6",)";
}

// A readable document holding these records.
std::string document(const std::vector<FitTestRecord>& records, std::uint64_t total) {
    // The fixed timestamp text keeps documents built in tests identical from run to run.
    // Overwriting total_records lets a test declare a count that disagrees with the list, as the
    // merge test does with 10 for five records, to show that restore counts the list itself.
    backup::BackupData doc = backup::make_backup_data(records, "2024-01-01T00:00:00+00:00");
    doc.metadata.total_records = total;
    return backup::to_json(doc);
}
// Declares exactly as many records as the list holds.
std::string document(const std::vector<FitTestRecord>& records) { return document(records, records.size()); }

// Each input's expected digest must come from both calculate_checksum and util::sha256_hex, so the
// backup checksum matches the plain hash of the text on these inputs, the empty string and a
// million-byte input included.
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
        // Both functions are checked on every input, so a difference between them shows up on the
        // case that triggers it.
        EXPECT_EQ(backup::calculate_checksum(c.input), c.digest);
        EXPECT_EQ(util::sha256_hex(c.input), c.digest);
    }
    // The explicit length 10 keeps the leading NUL byte and everything after it; the constructor
    // without a length would stop at that NUL and hash an empty string. The bytes are NUL, 0xff,
    // 0x80, a space and the six letters of "binary".
    std::string bytes("\0\xff\x80 binary", 10);
    std::string sum = backup::calculate_checksum(bytes);
    // A 32-byte digest written as two hex digits per byte gives 64 characters, and none may be an
    // upper-case letter or anything outside the hex digits.
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The fraction is left out when the nanosecond part is zero, and otherwise written with 3, 6 or 9
// digits, the fewest of those that hold the value exactly: 120000000 ns gives ".120", not ".12",
// 1000 ns needs six digits, ".000001", and 1 ns needs all nine. The offset is written as +00:00 in
// every case.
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
    // Compared as whole strings, so an extra trailing zero or a different offset fails the case.
    for (const auto& c : cases) EXPECT_EQ(backup::format_backup_timestamp(c.t), c.text);
}

// The only row is soft-deleted and the backup leaves it out, so the list is empty and
// total_records is 0. The checksum is the digest of exactly this text, so any change to key order,
// spacing or app_version changes it as well.
TEST(LocalBackup, EmptyStoreGivesTheBareDocument) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    // The UPDATE has no WHERE clause and marks every row, here only the one just inserted.
    testing::exec_sql("UPDATE fit_tests SET deleted_at = '2024-01-01 00:00:00', sync_id = 's1'");
    auto r = backup::create_local_backup(at(2024, 3, 5, 7, 8, 9));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Keys come out in a fixed order with no whitespace between tokens; the tests below compare
    // documents as whole strings and depend on that.
    EXPECT_EQ(r->json_string,
              R"({"backup_version":"1.0","backup_timestamp":"2024-03-05T07:08:09+00:00","app_version":"0.6.6",)"
              R"("data":{"fit_tests":[]},"metadata":{"total_records":0}})");
    // record_count counts only the records written, not the soft-deleted row.
    EXPECT_EQ(r->record_count, 0u);
    EXPECT_EQ(r->checksum, "078d4501ecfccb80a62fe2017264a63b397a75ffc154acda0c7682edc87eb758");
}

// Every column is written for each record: unset sync fields as null, unset text fields as empty
// strings, is_synced as 0, and id as the value the store assigned, 1 for the first row of a fresh
// store.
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
    // Pins created_at to a fixed text; left to the store it would differ from run to run and the
    // golden text could not match.
    testing::exec_sql("UPDATE fit_tests SET created_at = '2024-01-02 03:04:05'");

    // The nanosecond part 120000000 makes the timestamp end in ".120+00:00" in the golden text.
    auto r = backup::create_local_backup(at(2024, 3, 5, 7, 8, 9, 120000000));
    ASSERT_TRUE(r.has_value()) << r.error();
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
    EXPECT_EQ(r->json_string, golden);
    EXPECT_EQ(r->record_count, 1u);
    // This digest belongs to the golden text, so changing any character of the expected document
    // also needs a new digest.
    EXPECT_EQ(r->checksum, "f1a081bd064820435deecbcd250926692d2572b60d697dd56e5a517962ed74c8");

    // The command answers the same three values, the document as one JSON string.
    auto doc = backup::read_backup_data(golden);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->data.fit_tests.at(0).last_name, "Lee");
    // The result object writes json_string as a JSON string with its inner quotes escaped,
    // followed by record_count and checksum; rfind with position 0 tests that the output starts
    // with the given prefix.
    EXPECT_EQ(backup::to_json(*r).rfind(R"({"json_string":"{\"backup_version\":\"1.0\",)", 0), 0u);
    // The closing braces here end the embedded document, and the quote after them closes the
    // string value that holds it.
    EXPECT_NE(backup::to_json(*r).find(R"(}}","record_count":1,"checksum":"f1a081bd)"), std::string::npos);
}

// The soft-deleted record is left out, and the other three appear in reverse order of insertion.
TEST(LocalBackup, LiveRecordsNewestFirstWithTheirTextEscapedOnce) {
    TempStore store;
    FitTestRecord odd = testing::sample_record(1);
    // The note mixes a quote, a backslash followed by the letter n, a real newline, a tab,
    // non-ASCII UTF-8 letters, the control byte 0x1f, a slash and the byte 0x7f, to check which of
    // them the writer escapes.
    odd.note = std::string("q\"b\\n\nt\té ü\x1f/\x7f");
    testing::insert(odd);
    testing::insert(testing::sample_record(2));
    testing::insert(testing::sample_record(3));
    auto deleted = testing::insert(testing::sample_record(4));
    testing::exec_sql("UPDATE fit_tests SET sync_id = 's', deleted_at = '2024-01-01' WHERE id = " +
                      std::to_string(deleted));

    auto first = backup::create_local_backup(at(2024, 3, 5, 7, 8, 9));
    auto second = backup::create_local_backup(at(2024, 3, 5, 7, 8, 10));
    ASSERT_TRUE(first.has_value() && second.has_value());
    const std::string& text = first->json_string;
    // Three of the four rows are live, and the metadata count agrees with the list.
    EXPECT_EQ(first->record_count, 3u);
    EXPECT_NE(text.find(R"("metadata":{"total_records":3}})"), std::string::npos);
    EXPECT_NE(text.find(R"("note":"q\"b\\n\nt\té ü\u001f/)" "\x7f\""), std::string::npos);
    EXPECT_EQ(text.find("Smith4"), std::string::npos);
    // A missing name would give npos, the largest position, and the ordering check would then
    // fail.
    auto p3 = text.find("Smith3"), p2 = text.find("Smith2"), p1 = text.find("Smith1");
    EXPECT_TRUE(p3 < p2 && p2 < p1);
    // The checksum is computed over json_string exactly as answered.
    EXPECT_EQ(backup::calculate_checksum(text), first->checksum);

    // Only the timestamp tells the two builds apart.
    std::string a = text, b = second->json_string;
    // Replacing the eight-character time of day with the same marker in both texts hides the only
    // part a one-second clock difference can change. The texts must then be equal, while the
    // differing timestamps alone make the checksums differ.
    a.replace(a.find("07:08:09"), 8, "XX");
    b.replace(b.find("07:08:10"), 8, "XX");
    EXPECT_EQ(a, b);
    EXPECT_NE(first->checksum, second->checksum);
}

// No TempStore is created, so no store is open. The core call and the command handler both fail,
// and the handler passes the core's text on unchanged.
TEST(LocalBackup, StoreNotOpenIsReported) {
    auto r = backup::create_local_backup();
    EXPECT_EQ(r.error(), "Failed to get records: Database error: Query is not read-only");
    auto cmd = commands::handlers::create_local_backup();
    EXPECT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error_text(), r.error());
}

// The reader accepts keys in any order, unknown keys at the top level and inside data, any text
// for version and timestamp, a total_records that disagrees with the list, and whitespace before
// and after the document. It also accepts a positional array whose five elements stand for
// backup_version, backup_timestamp, app_version, data and metadata in that order, with data and
// metadata each given as an object or an array.
TEST(BackupReader, AcceptsKeysInAnyOrderExtraKeysAndThePositionalForm) {
    std::string rec = database::models::to_json(testing::sample_record(1));
    // 18446744073709551615 is the largest 64-bit unsigned value and is still accepted as
    // total_records; the trailing space, CR, LF and tab are skipped.
    const std::string accepted[] = {
        R"({"metadata":{"total_records":999},"comment":{"x":[1,{"y":null}]},"data":{"extra":true,"fit_tests":[)" + rec +
            "," + rec + R"(]},"app_version":"x","backup_timestamp":"not a date","backup_version":"9.9"})",
        head() + R"("data":{"fit_tests":[]},"metadata":{"total_records":18446744073709551615}})" + "\n   \r\n\t",
        R"(["1.0","t","0.6.6",[[]],[0]])",
        R"( ["1.0","t","0.6.6",{"fit_tests":[]},[7]])",
    };
    // gtest evaluates the streamed message only when the expectation fails, so error() is called
    // only on a result that holds an error.
    for (const auto& text : accepted) EXPECT_TRUE(backup::read_backup_data(text).has_value())
        << text.substr(0, 80) << " -> " << backup::read_backup_data(text).error();

    // Both identical records are kept, and the fields come back exactly as written, including the
    // mismatched total of 999.
    auto doc = backup::read_backup_data(accepted[0]);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->backup_version, "9.9");
    EXPECT_EQ(doc->backup_timestamp, "not a date");
    EXPECT_EQ(doc->metadata.total_records, 999u);
    ASSERT_EQ(doc->data.fit_tests.size(), 2u);
    // Writing a record with the models' to_json and reading it back inside a document gives a
    // record equal to the original.
    EXPECT_EQ(doc->data.fit_tests[1], testing::sample_record(1));
}

TEST(BackupReader, ErrorsNameTheFailureAndWhereReadingStopped) {
    const std::string data = R"("data":{"fit_tests":[]},)";
    // The outer object plus 126 arrays gives 127 open levels, which the reader still accepts. The
    // 127-bracket case below opens a 128th level and fails at column 138: the 11 characters of the
    // comment key with its brace and colon, plus 127 brackets.
    std::string nested_ok = R"({"comment":)" + std::string(126, '[') + std::string(126, ']') + "," + head().substr(1) +
                            data + R"("metadata":{"total_records":0}})";
    ASSERT_TRUE(backup::read_backup_data(nested_ok).has_value()) << backup::read_backup_data(nested_ok).error();

    // Counting from head()'s 69 characters, the data key ends with its closing brace at column 93,
    // and the total_records value starts at column 122. A missing field is reported at the closing
    // brace of the object that lacks it, and a type or value error at the last character of the
    // offending value. A length error is reported at the closing bracket, and trailing characters
    // at the first non-space character the struct does not take.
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
    // Every case must fail with exactly the expected text.
    for (const auto& c : cases) {
        auto r = backup::read_backup_data(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A record of the list that cannot be read fails the whole document with the record reader's text.
    auto bad = backup::read_backup_data(head() + R"("data":{"fit_tests":[{"id":"7"}]},"metadata":{"total_records":1}})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().rfind("invalid type: string \"7\", expected i64 at line 1 column ", 0), 0u) << bad.error();
}

// ---- Restore ------------------------------------------------------------------------------------

TEST(Restore, MergeSkipsDuplicatesOfLiveAndSoftDeletedRows) {
    // The store starts with sample 1 live and sample 2 soft-deleted. In the list, sample 1 matches
    // the live row and sample 2 the soft-deleted one, so both are skipped. The second copy of
    // sample 4 matches the row its first copy just inserted and is skipped too. That leaves 2
    // restored and 3 skipped, and total_count 5 counts the list, not the declared 10.
    TempStore store;
    testing::insert(testing::sample_record(1));
    auto gone = testing::insert(testing::sample_record(2));
    testing::exec_sql("UPDATE fit_tests SET sync_id = 'x', deleted_at = '2024-01-01' WHERE id = " +
                      std::to_string(gone));

    // The carried record differs from sample 3 only in its id and sync fields, all of which the
    // restore replaces with the store's own values.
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
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->restored_count, 2u);
    EXPECT_EQ(r->skipped_count, 3u);
    EXPECT_EQ(r->total_count, 5u);
    EXPECT_EQ(backup::to_json(*r), R"({"restored_count":2,"skipped_count":3,"total_count":5})");

    // By id the rows are sample 1, the soft-deleted sample 2, the restored carried record, then
    // sample 4.
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 4u);
    const FitTestRecord& restored = rows[2];
    EXPECT_EQ(restored.last_name, "Smith3");
    // The store assigns a new id and creation time instead of taking the document's, sync_id,
    // updated_at and deleted_at become null, and is_synced becomes 0.
    EXPECT_NE(restored.id, std::optional<std::int64_t>(99));
    EXPECT_NE(restored.created_at, carried.created_at);
    EXPECT_EQ(restored.sync_id, std::nullopt);
    EXPECT_EQ(restored.updated_at, std::nullopt);
    EXPECT_EQ(restored.deleted_at, std::nullopt);
    EXPECT_EQ(restored.is_synced, std::optional<std::int32_t>(0));
    // DATA_FIELDS holds member pointers to the record's data fields, so this checks that each one
    // was copied unchanged without naming them one by one.
    for (const auto& f : database::models::DATA_FIELDS) EXPECT_EQ(restored.*f.member, carried.*f.member);
    EXPECT_EQ(rows[3].last_name, "Smith4");

    // Restoring the same document again inserts nothing.
    auto again = backup::restore_backup(document(in), true);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(backup::to_json(*again), R"({"restored_count":0,"skipped_count":5,"total_count":5})");
}

// Replace removes every row, the synced one included, then inserts each record with no duplicate
// check, so both identical copies of sample 7 become rows.
TEST(Restore, ReplaceDeletesEveryRowAndKeepsRepeatedRecords) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    auto synced = testing::insert(testing::sample_record(2));
    testing::exec_sql("UPDATE fit_tests SET sync_id = 'x', is_synced = 1 WHERE id = " + std::to_string(synced));
    auto r = backup::restore_backup(document({testing::sample_record(7), testing::sample_record(7)}), false);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(backup::to_json(*r), R"({"restored_count":2,"skipped_count":0,"total_count":2})");
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].last_name, "Smith7");
    EXPECT_EQ(rows[1].last_name, "Smith7");
}

// An empty list leaves the store as it was in merge mode and empties it in replace mode, and both
// modes report zero counts.
TEST(Restore, EmptyDocuments) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    auto merged = backup::restore_backup(document({}), true);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(backup::to_json(*merged), R"({"restored_count":0,"skipped_count":0,"total_count":0})");
    // The merge left the existing row in place.
    EXPECT_EQ(all_rows().size(), 1u);
    auto replaced = backup::restore_backup(document({}), false);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(backup::to_json(*replaced), R"({"restored_count":0,"skipped_count":0,"total_count":0})");
    EXPECT_TRUE(all_rows().empty());
}

// The document is read before anything is deleted or inserted, so a reader failure, prefixed with
// "Invalid backup format: ", leaves the single row in place in both modes. The "not json" input
// fails at its second character.
TEST(Restore, UnreadableDocumentLeavesTheStoreUntouched) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    for (bool merge : {true, false}) {
        auto r = backup::restore_backup("not json", merge);
        EXPECT_EQ(r.error(), "Invalid backup format: expected ident at line 1 column 2");
        auto m = backup::restore_backup(head() + R"("data":{"fit_tests":[]}})", merge);
        EXPECT_EQ(m.error(), "Invalid backup format: missing field `metadata` at line 1 column 93");
        EXPECT_EQ(all_rows().size(), 1u);
    }
}

TEST(Restore, FailureOnOneRecordRollsEverythingBack) {
    TempStore store;
    testing::insert(testing::sample_record(1));
    testing::insert(testing::sample_record(2));
    auto before = all_rows();
    // The trigger aborts any insert whose last_name is "Bad" with the message "bad record", and
    // the restore error carries that message after its prefixes.
    testing::exec_sql(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON fit_tests WHEN NEW.last_name = 'Bad' "
        "BEGIN SELECT RAISE(ABORT, 'bad record'); END");
    FitTestRecord bad = testing::sample_record(9);
    bad.last_name = "Bad";
    // The bad record comes third, after two that insert successfully. Finding the store equal to
    // before shows that those two inserts were undone, and in replace mode the deletion of the
    // existing rows as well.
    std::vector<FitTestRecord> in = {testing::sample_record(5), testing::sample_record(6), bad,
                                     testing::sample_record(8)};
    for (bool merge : {false, true}) {
        auto r = backup::restore_backup(document(in), merge);
        // Both modes fail with the same text and leave every row, ids included, exactly as it was.
        EXPECT_EQ(r.error(), "Failed to restore backup: Database error: bad record");
        EXPECT_EQ(all_rows(), before);
    }
    // The store stays usable afterwards.
    in.erase(in.begin() + 2);
    auto r = backup::restore_backup(document(in), true);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(all_rows().size(), 5u);
}

TEST(Restore, RoundTripOfALocalBackup) {
    TempStore store;
    for (int n = 1; n <= 3; ++n) testing::insert(testing::sample_record(n));
    // Called without a clock argument, as a caller would call it.
    auto made = backup::create_local_backup();
    ASSERT_TRUE(made.has_value());
    // The handler answers the restore counts as the same JSON object that to_json gives for the
    // core result.
    auto cmd = commands::handlers::restore_backup(made->json_string, false);
    ASSERT_TRUE(cmd.ok()) << cmd.error_text();
    EXPECT_EQ(cmd.json(), R"({"restored_count":3,"skipped_count":0,"total_count":3})");
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 3u);
    // Newest first in the document, so the oldest record now has the highest id.
    EXPECT_EQ(rows[0].last_name, "Smith3");
    EXPECT_EQ(rows[2].last_name, "Smith1");
}

// With no store open, restore reports the database error under its own prefix.
TEST(Restore, StoreNotOpenIsReported) {
    auto r = backup::restore_backup(document({testing::sample_record(1)}), true);
    EXPECT_EQ(r.error(), "Failed to restore backup: Database error: Query is not read-only");
}

// ---- Cloud backups against the fake account service --------------------------------------------

using testing::AccountEnv;
using testing::ScriptedReply;

// Text answered when a reply with a success status does not decode into the shape a command
// expects.
constexpr const char* kParseError = "Failed to parse response: error decoding response body";
// One backup entry with its keys in the order to_json writes them, so a decoded reply can be
// compared with this text directly.
const std::string kInfo =
    R"({"id":4,"filename":"b.json","file_size":10,"record_count":2,"checksum":"c","backup_type":"manual",)"
    R"("created_at":"2024-01-01T00:00:00Z"})";

// An error page that is not JSON, served as text/html, used to check each command's fallback
// message when no error field can be read.
ScriptedReply html(int status) {
    ScriptedReply r(status, "<html><body>Error</body></html>");
    r.content_type = "text/html";
    return r;
}

// upload_backup builds a local backup of the store and posts it as multipart form data with the
// session's bearer token. As the fake records the body, the parts come in the order backup_type,
// platform, app_version, then the document as backup.json. The answered entry matches what the
// fake stored. The stored document carries no checksum key, while the answered checksum equals the
// digest of the stored content.
TEST(CloudBackup, UploadSendsTheFourPartsInOrderAndAnswersTheEntry) {
    AccountEnv env;
    std::int64_t uid = 0;
    auto tokens = env.sign_in("ann@example.com", &uid);
    testing::insert(testing::sample_record(1));
    testing::insert(testing::sample_record(2));

    auto r = backup::upload_backup("manual");
    ASSERT_TRUE(r.has_value()) << r.error();
    // backups(uid) lists what the fake stored for this account.
    auto stored = env.api.backups().backups(uid);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(r->id, stored[0].id);
    EXPECT_EQ(r->record_count, 2);
    EXPECT_EQ(r->backup_type, "manual");
    EXPECT_EQ(r->file_size, static_cast<std::int64_t>(stored[0].content.size()));
    EXPECT_EQ(r->checksum, backup::calculate_checksum(stored[0].content));
    EXPECT_EQ(backup::to_json(*r),
              R"({"id":)" + std::to_string(stored[0].id) + R"(,"filename":")" + stored[0].filename +
                  R"(","file_size":)" + std::to_string(stored[0].content.size()) + R"(,"record_count":2,"checksum":")" +
                  stored[0].checksum + R"(","backup_type":"manual","created_at":")" + stored[0].created_at + R"("})");

    auto sent = env.api.requests("POST", "/api/backup/upload");
    ASSERT_EQ(sent.size(), 1u);
    // The access token from sign-in goes out as a bearer token.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + tokens.access_token);
    EXPECT_EQ(sent[0].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(sent[0].body, "--backup_type\nmanual\n--platform\nlinux\n--app_version\n0.6.6\n"
                            "--backup; filename=backup.json; type=application/json\n" +
                                stored[0].content + "\n");
    auto doc = backup::read_backup_data(stored[0].content);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->data.fit_tests.size(), 2u);
    EXPECT_EQ(stored[0].content.find("checksum"), std::string::npos);

    // Any type text is sent unchanged; the command answers the same entry as JSON.
    auto cmd = commands::handlers::upload_backup("");
    ASSERT_TRUE(cmd.ok()) << cmd.error_text();
    EXPECT_NE(cmd.json().find(R"("backup_type":"","created_at")"), std::string::npos);
}

// With the access token expired, the first upload gets 401, the token is refreshed once and saved
// under auth_access_token, and the upload is retried with the new token. The retry's body has a
// later timestamp, so the document is built again rather than resent, and the fake ends up with
// one backup.
TEST(CloudBackup, UploadAfter401RebuildsTheDocumentAndSendsTheNewToken) {
    AccountEnv env;
    std::int64_t uid = 0;
    auto old = env.sign_in("ann@example.com", &uid);
    testing::insert(testing::sample_record(1));
    env.api.expire_access_tokens();

    auto r = backup::upload_backup("scheduled");
    ASSERT_TRUE(r.has_value()) << r.error();
    auto sent = env.api.requests("POST", "/api/backup/upload");
    ASSERT_EQ(sent.size(), 2u);
    // A single refresh request covers the whole upload.
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);
    auto fresh = env.item("auth_access_token");
    ASSERT_TRUE(fresh && *fresh != old.access_token);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + old.access_token);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + *fresh);
    // 20 is the length of the quoted key backup_timestamp with its colon and the opening quote of
    // the value, so the lambda returns the timestamp text between the quotes.
    auto stamp = [](const std::string& body) {
        auto at = body.find("\"backup_timestamp\":\"");
        return body.substr(at + 20, body.find('"', at + 20) - at - 20);
    };
    EXPECT_LT(stamp(sent[0].body), stamp(sent[1].body));
    EXPECT_EQ(env.api.backups().backups(uid).size(), 1u);

    // A second 401 after a successful refresh ends with its error text; nothing refreshes twice.
    env.api.clear_requests();
    // The count 2 makes both the upload and its retry get 401. The first 401 triggers the only
    // refresh, and the second ends the call with the reply's error text.
    env.api.script("POST", "/api/backup/upload", ScriptedReply(401, R"({"error":"Token revoked"})"), 2);
    EXPECT_EQ(backup::upload_backup("manual").error(), "Token revoked");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);
    // A 401 with an empty body has no error text to pass on, so the fallback "Upload failed" is
    // answered.
    env.api.script("POST", "/api/backup/upload", ScriptedReply(401, ""), 2);
    EXPECT_EQ(backup::upload_backup("manual").error(), "Upload failed");
}

// The success flag's value is not checked, 201 counts as success, unknown keys are skipped,
// deleted_old_backups may be null, and the reply may be an array of success, backup and
// deleted_old_backups. The success key and the entry's created_at must be present, and created_at
// must be a string. On an error status the reply's error field is answered if present, otherwise
// "Upload failed".
TEST(CloudBackup, UploadRepliesAreReadFieldByField) {
    AccountEnv env;
    env.sign_in();
    const std::string info_no_created =
        R"({"id":4,"filename":"b.json","file_size":10,"record_count":2,"checksum":"c","backup_type":"manual"})";
    struct Case {
        ScriptedReply reply;
        std::string error;  // empty: answers kInfo
    } cases[] = {
        {ScriptedReply(200, R"({"success":false,"backup":)" + kInfo + "}"), ""},
        {ScriptedReply(201, R"({"success":true,"backup":)" + kInfo + R"(,"deleted_old_backups":null})"), ""},
        {ScriptedReply(200, R"({"deleted_old_backups":3,"x":[{}],"backup":)" + kInfo + R"(,"success":true})"), ""},
        {ScriptedReply(200, "[true," + kInfo + ",null]"), ""},
        {ScriptedReply(200, R"({"success":true,"backup":)" + info_no_created + "}"), kParseError},
        {ScriptedReply(200, R"({"success":true,"backup":)" + info_no_created.substr(0, info_no_created.size() - 1) +
                                R"(,"created_at":null}})"),
         kParseError},
        {ScriptedReply(200, R"({"backup":)" + kInfo + "}"), kParseError},
        {ScriptedReply(200, ""), kParseError},
        {html(413), "Upload failed"},
        {ScriptedReply(500, R"({"error":"Quota exceeded","code":7})"), "Quota exceeded"},
        {ScriptedReply(500, R"({"message":"no"})"), "Upload failed"},
    };
    // Each scripted reply answers the next upload; an empty expected error means the entry must
    // serialise to kInfo exactly.
    for (const auto& c : cases) {
        env.api.script("POST", "/api/backup/upload", c.reply);
        auto r = backup::upload_backup("manual");
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.reply.body << " -> " << r.error();
            EXPECT_EQ(backup::to_json(*r), kInfo);
        } else {
            EXPECT_EQ(r.error(), c.error) << c.reply.body;
        }
    }
}

// Each cloud call checks for a stored session before building a request, so without one no request
// reaches the fake.
TEST(CloudBackup, NothingIsSentWithoutASession) {
    AccountEnv env;
    EXPECT_EQ(backup::upload_backup("manual").error(), "Not logged in");
    EXPECT_EQ(backup::list_backups().error(), "Not logged in");
    EXPECT_EQ(backup::download_backup(1).error(), "Not logged in");
    EXPECT_EQ(backup::delete_backup(1).error(), "Not logged in");
    EXPECT_EQ(backup::get_backup_schedule().error(), "Not logged in");
    EXPECT_EQ(backup::update_backup_schedule(true, "weekly").error(), "Not logged in");
    EXPECT_EQ(backup::check_backup_status().error(), "Not logged in");
    EXPECT_TRUE(env.api.requests().empty());
}

// With no store and no session, the upload reads the records before it checks the session, so the
// store error is the one reported.
TEST(CloudBackup, UploadReportsAStoreFailureBeforeTheMissingSession) {
    EXPECT_EQ(backup::upload_backup("manual").error(), "Failed to get records: Database error: Query is not read-only");
}

TEST(CloudBackup, TransportAndRefreshFailures) {
    AccountEnv env;
    env.sign_in();
    // The API base URL is taken from VELNOR_API_BASE_URL for each call, so pointing it at a
    // refused address makes every call fail with the connection message. It is set back to the
    // fake's URL before the next steps.
    const char* unreachable = "Unable to connect to server. Please check your internet connection.";
    ::setenv("VELNOR_API_BASE_URL", testing::refused_base_url().c_str(), 1);
    EXPECT_EQ(backup::upload_backup("manual").error(), unreachable);
    EXPECT_EQ(backup::list_backups().error(), unreachable);
    EXPECT_EQ(backup::download_backup(1).error(), unreachable);
    EXPECT_EQ(backup::delete_backup(1).error(), unreachable);
    EXPECT_EQ(backup::get_backup_schedule().error(), unreachable);
    EXPECT_EQ(backup::update_backup_schedule(false, "daily").error(), unreachable);
    EXPECT_EQ(backup::check_backup_status().error(), unreachable);
    ::setenv("VELNOR_API_BASE_URL", env.api.base_url().c_str(), 1);

    // A connection cut before any answer is a send failure.
    env.api.script("GET", "/api/backup/list", [] {
        ScriptedReply r;
        // A connection closed before any answer counts as a failure to send, with its own message.
        r.cut = ScriptedReply::Cut::BeforeAnswer;
        return r;
    }());
    EXPECT_EQ(backup::list_backups().error(), "Failed to send request. Please check your internet connection.");

    // Without a device id the refresh stops before sending.
    env.api.expire_access_tokens();
    // With the device id removed, the refresh after a 401 stops before sending anything and
    // answers "No device ID".
    testing::exec_sql("DELETE FROM settings WHERE key = 'auth_device_id'");
    EXPECT_EQ(backup::check_backup_status().error(), "No device ID");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 0u);

    // A refused refresh ends the session.
    env.set_row("auth_device_id", "11111111-2222-4333-8444-555555555555");
    // When the refresh itself is refused, the stored access token is cleared, so the next call
    // finds no session and answers "Not logged in".
    env.api.expire_all_tokens();
    EXPECT_EQ(backup::delete_backup(3).error(), "Session expired, please login again");
    // value_or("") treats a missing setting and an empty one alike.
    EXPECT_EQ(env.item("auth_access_token").value_or(""), "");
    EXPECT_EQ(backup::list_backups().error(), "Not logged in");
}

TEST(CloudBackup, ListAnswersTheEntriesAsReceived) {
    AccountEnv env;
    std::int64_t uid = 0;
    env.sign_in("ann@example.com", &uid);
    // With no backups stored, the handler answers an empty JSON array.
    auto empty = commands::handlers::list_backups();
    ASSERT_TRUE(empty.ok()) << empty.error_text();
    EXPECT_EQ(empty.json(), "[]");

    auto first = env.api.backups().add(uid, "manual", document({testing::sample_record(1)}));
    auto second = env.api.backups().add(uid, "scheduled", document({}));
    // Entries come back in the order the fake lists them, the later addition first.
    auto listed = backup::list_backups();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, second);
    EXPECT_EQ((*listed)[0].backup_type, "scheduled");
    EXPECT_EQ((*listed)[1].id, first);
    EXPECT_EQ((*listed)[1].record_count, 1);

    // total is required although its value is not used. The reply may also be an array holding the
    // entries, each itself an array, followed by total. An entry missing fields, or a repeated
    // key, fails decoding. On an error status the error field is passed on even when it is empty;
    // an HTML body, or an error body with a repeated key, falls back to "Request failed".
    struct Case {
        ScriptedReply reply;
        std::string result;  // JSON answered, or the error text
        bool ok;
    } cases[] = {
        {ScriptedReply(200, R"({"backups":[],"total":9})"), "[]", true},
        {ScriptedReply(200, R"({"total":5,"backups":[)" + kInfo + "," + kInfo + "," + kInfo + "]}"),
         "[" + kInfo + "," + kInfo + "," + kInfo + "]", true},
        {ScriptedReply(200, R"([[[4,"b.json",10,2,"c","manual","2024-01-01T00:00:00Z"]],1])"), "[" + kInfo + "]", true},
        {ScriptedReply(200, R"({"backups":[]})"), kParseError, false},
        {ScriptedReply(200, R"({"backups":[{"id":1}],"total":1})"), kParseError, false},
        {ScriptedReply(200, R"({"backups":[],"total":1,"total":2})"), kParseError, false},
        {ScriptedReply(200, "not json"), kParseError, false},
        {html(500), "Request failed", false},
        {ScriptedReply(503, R"({"error":""})"), "", false},
        {ScriptedReply(404, R"({"error":"Not found","error":"twice"})"), "Request failed", false},
    };
    for (const auto& c : cases) {
        env.api.script("GET", "/api/backup/list", c.reply);
        auto r = commands::handlers::list_backups();
        EXPECT_EQ(r.ok(), c.ok) << c.reply.body;
        // One comparison covers both outcomes: the answered JSON on success, the error text on
        // failure.
        EXPECT_EQ(r.ok() ? r.json() : r.error_text(), c.result) << c.reply.body;
    }

    // 401, refresh, then the second answer decides.
    env.api.script("GET", "/api/backup/list", ScriptedReply(401, R"({"error":"expired"})"));
    auto after = backup::list_backups();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->size(), 2u);
    env.api.script("GET", "/api/backup/list", ScriptedReply(401, R"({"error":"expired"})"), 2);
    EXPECT_EQ(backup::list_backups().error(), "expired");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 2u);
}

TEST(CloudBackup, DownloadAnswersTheBodyAsText) {
    AccountEnv env;
    std::int64_t uid = 0;
    env.sign_in("ann@example.com", &uid);
    testing::insert(testing::sample_record(1));
    auto up = backup::upload_backup("manual");
    ASSERT_TRUE(up.has_value()) << up.error();
    std::string stored = env.api.backups().backups(uid).at(0).content;

    // The handler answers the downloaded body as a JSON string.
    auto cmd = commands::handlers::download_backup(up->id);
    ASSERT_TRUE(cmd.ok()) << cmd.error_text();
    // append_string adds the surrounding quotes and the escapes to the initially empty string, as
    // the handler's output is expected to have them.
    std::string quoted;
    json::append_string(quoted, stored);
    EXPECT_EQ(cmd.json(), quoted);
    EXPECT_EQ(env.api.requests("GET", "/api/backup/download/" + std::to_string(up->id)).size(), 1u);
    // The downloaded text restores.
    auto restored = backup::restore_backup(*backup::download_backup(up->id), false);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(restored->restored_count, 1u);

    // Ids are not checked locally: -3 is sent, and the error status is answered with the fixed
    // message.
    EXPECT_EQ(backup::download_backup(-3).error(), "Failed to download backup");
    EXPECT_EQ(env.api.count("GET", "/api/backup/download/-3"), 1u);

    const std::string path = "/api/backup/download/7";
    struct Case {
        ScriptedReply reply;
        std::string result;
        bool ok;
    } cases[] = {
        {ScriptedReply(200, ""), "", true},
        {ScriptedReply(200, "ok \xff\xfe then \xe2\x82 end"), "ok \xEF\xBF\xBD\xEF\xBF\xBD then \xEF\xBF\xBD end", true},
        {ScriptedReply(200, std::string(1024, 'x')), std::string(1024, 'x'), true},
        {ScriptedReply(200, std::string(1025, 'x')), "Failed to download backup", false},
        {ScriptedReply(404, R"({"error":"Backup not found"})"), "Failed to download backup", false},
        {ScriptedReply(500, std::string(4096, 'y')), "Failed to download backup", false},
        {[] {
             ScriptedReply r(200, std::string(600, 'z'));
             r.cut = ScriptedReply::Cut::MidBody;
             return r;
         }(),
         "Failed to read response: request or response body error", false},
    };
    // The second argument caps the body at 1024 bytes, so exactly 1024 passes and 1025 fails. Any
    // error status answers "Failed to download backup" whatever the body says. Invalid UTF-8 is
    // replaced with one replacement character per bad sequence: 0xff, 0xfe and the truncated pair
    // 0xe2 0x82 give three. A connection cut mid-body reports a read failure.
    for (const auto& c : cases) {
        env.api.script("GET", path, c.reply);
        auto r = backup::download_backup(7, 1024);
        EXPECT_EQ(r.has_value(), c.ok) << c.reply.body.substr(0, 40);
        EXPECT_EQ(r.has_value() ? *r : r.error(), c.result) << c.reply.body.substr(0, 40);
    }
    // Two 401s cause one refresh, and the retry's 401 also gets the fixed message rather than the
    // reply's error text.
    env.api.script("GET", path, ScriptedReply(401, R"({"error":"expired"})"), 2);
    EXPECT_EQ(backup::download_backup(7).error(), "Failed to download backup");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);
}

TEST(CloudBackup, DeleteAnswersNull) {
    AccountEnv env;
    std::int64_t uid = 0;
    env.sign_in("ann@example.com", &uid);
    auto id = env.api.backups().add(uid, "manual", document({}));
    // The handler answers JSON null on success; once the entry is gone, the fake's "Backup not
    // found" is passed on, and -3 is sent without a local check.
    auto cmd = commands::handlers::delete_backup(id);
    ASSERT_TRUE(cmd.ok()) << cmd.error_text();
    EXPECT_EQ(cmd.json(), "null");
    EXPECT_TRUE(env.api.backups().backups(uid).empty());
    EXPECT_EQ(backup::delete_backup(id).error(), "Backup not found");
    EXPECT_EQ(backup::delete_backup(-3).error(), "Backup not found");
    EXPECT_EQ(env.api.count("DELETE", "/api/backup/-3"), 1u);

    // A success status is enough: an empty 204 and a non-JSON 200 body both succeed. An error
    // status answers the error field if present, otherwise "Delete failed".
    struct Case {
        ScriptedReply reply;
        std::string error;  // empty: null
    } cases[] = {
        {ScriptedReply(204, ""), ""},
        {ScriptedReply(200, "whatever <b>"), ""},
        {html(500), "Delete failed"},
        {ScriptedReply(403, R"({"error":"Forbidden"})"), "Forbidden"},
    };
    for (const auto& c : cases) {
        env.api.script("DELETE", "/api/backup/9", c.reply);
        auto r = backup::delete_backup(9);
        EXPECT_EQ(r.has_value(), c.error.empty()) << c.reply.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(CloudBackup, ScheduleIsReadAndWrittenWithAllFiveKeys) {
    AccountEnv env;
    std::int64_t uid = 0;
    auto tokens = env.sign_in("ann@example.com", &uid);
    // A fresh account's schedule from the fake is disabled and weekly, and the answer lists all
    // five keys, with the missing times as null.
    auto got = commands::handlers::get_backup_schedule();
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(got.json(),
              R"({"enabled":false,"frequency":"weekly","last_backup_at":null,"next_backup_at":null,"backup_pending":false})");

    // The PUT body carries only enabled and frequency as JSON, sent with the bearer token, and the
    // answer is the schedule taken from the reply.
    auto set = commands::handlers::update_backup_schedule(false, "monthly");
    ASSERT_TRUE(set.ok()) << set.error_text();
    EXPECT_EQ(set.json(),
              R"({"enabled":false,"frequency":"monthly","last_backup_at":null,"next_backup_at":null,"backup_pending":false})");
    auto put = env.api.requests("PUT", "/api/backup/schedule");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].body, R"({"enabled":false,"frequency":"monthly"})");
    EXPECT_EQ(put[0].header("Content-Type"), "application/json");
    EXPECT_EQ(put[0].header("Authorization"), "Bearer " + tokens.access_token);
    EXPECT_EQ(env.api.backups().schedule(uid).frequency, "monthly");

    // The core sends any frequency; the service decides.
    EXPECT_EQ(backup::update_backup_schedule(true, "").error(), "Invalid frequency");
    EXPECT_EQ(env.api.requests("PUT", "/api/backup/schedule").back().body, R"({"enabled":true,"frequency":""})");

    // last_backup_at and next_backup_at may be absent or null and come out as null. enabled,
    // frequency and backup_pending are required, and a repeated key or a non-string time fails
    // decoding.
    struct Case {
        ScriptedReply reply;
        std::string result;
        bool ok;
    } reads[] = {
        {ScriptedReply(200, R"({"enabled":true,"frequency":"weekly","backup_pending":false})"),
         R"({"enabled":true,"frequency":"weekly","last_backup_at":null,"next_backup_at":null,"backup_pending":false})",
         true},
        {ScriptedReply(200, R"({"user_id":3,"backup_pending":true,"next_backup_at":"n","last_backup_at":null,)"
                            R"("frequency":"daily","enabled":true})"),
         R"({"enabled":true,"frequency":"daily","last_backup_at":null,"next_backup_at":"n","backup_pending":true})", true},
        {ScriptedReply(200, R"({"enabled":true,"frequency":"weekly"})"), kParseError, false},
        {ScriptedReply(200, R"({"enabled":true,"enabled":true,"frequency":"weekly","backup_pending":false})"),
         kParseError, false},
        {ScriptedReply(200, R"({"enabled":true,"frequency":"weekly","backup_pending":false,"last_backup_at":5})"),
         kParseError, false},
        {html(500), "Request failed", false},
        {ScriptedReply(500, R"({"error":"Schedule unavailable"})"), "Schedule unavailable", false},
    };
    for (const auto& c : reads) {
        env.api.script("GET", "/api/backup/schedule", c.reply);
        auto r = commands::handlers::get_backup_schedule();
        EXPECT_EQ(r.ok(), c.ok) << c.reply.body;
        EXPECT_EQ(r.ok() ? r.json() : r.error_text(), c.result) << c.reply.body;
    }

    const std::string sched = R"({"enabled":true,"frequency":"daily","backup_pending":false})";
    // The reply must wrap the schedule under "schedule" and also include success, whose value is
    // not checked. An error status answers the error field if present, otherwise "Update failed".
    Case writes[] = {
        {ScriptedReply(200, R"({"success":false,"schedule":)" + sched + "}"),
         R"({"enabled":true,"frequency":"daily","last_backup_at":null,"next_backup_at":null,"backup_pending":false})",
         true},
        {ScriptedReply(200, R"({"schedule":)" + sched + "}"), kParseError, false},
        {ScriptedReply(200, R"({"success":true})"), kParseError, false},
        {ScriptedReply(400, R"({"error":"Invalid frequency"})"), "Invalid frequency", false},
        {html(400), "Update failed", false},
    };
    for (const auto& c : writes) {
        env.api.script("PUT", "/api/backup/schedule", c.reply);
        auto r = commands::handlers::update_backup_schedule(true, "daily");
        EXPECT_EQ(r.ok(), c.ok) << c.reply.body;
        EXPECT_EQ(r.ok() ? r.json() : r.error_text(), c.result) << c.reply.body;
    }

    // After 401 the same body goes out again with the new token; a second 401 without JSON fails.
    env.api.clear_requests();
    // Without a count, only the first PUT gets 401, so the retry after the refresh succeeds.
    env.api.script("PUT", "/api/backup/schedule", ScriptedReply(401, ""));
    ASSERT_TRUE(backup::update_backup_schedule(true, "weekly").has_value());
    auto again = env.api.requests("PUT", "/api/backup/schedule");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].body, again[1].body);
    EXPECT_EQ(again[1].header("Authorization"), "Bearer " + env.item("auth_access_token").value_or("?"));
    EXPECT_NE(again[0].header("Authorization"), again[1].header("Authorization"));
    env.api.script("PUT", "/api/backup/schedule", ScriptedReply(401, ""), 2);
    EXPECT_EQ(backup::update_backup_schedule(true, "weekly").error(), "Update failed");
    // Since the requests were cleared, each of the two updates refreshed once.
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 2u);
}

TEST(CloudBackup, StatusPassesTheFourValuesOn) {
    AccountEnv env;
    std::int64_t uid = 0;
    env.sign_in("ann@example.com", &uid);
    // Enabling a daily schedule with no backups yet makes the fake report a backup as pending.
    ASSERT_TRUE(backup::update_backup_schedule(true, "daily").has_value());
    auto due = commands::handlers::check_backup_status();
    ASSERT_TRUE(due.ok()) << due.error_text();
    EXPECT_EQ(due.json(), R"({"backup_pending":true,"schedule_enabled":true,"last_backup_at":null,"total_backups":0})");
    // After a scheduled upload, pending clears and last_backup_at equals the stored entry's
    // creation time.
    ASSERT_TRUE(backup::upload_backup("scheduled").has_value());
    auto done = backup::check_backup_status();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_FALSE(done->backup_pending);
    EXPECT_EQ(done->total_backups, 1);
    EXPECT_EQ(done->last_backup_at, env.api.backups().backups(uid).at(0).created_at);

    // Values pass through unchecked, even a negative total, and an absent last_backup_at comes out
    // as null. The array form lists backup_pending, schedule_enabled, last_backup_at and
    // total_backups in that order. total_backups is required and must be an integer, so 1.0 fails,
    // and backup_pending must be a boolean.
    struct Case {
        ScriptedReply reply;
        std::string result;
        bool ok;
    } cases[] = {
        {ScriptedReply(200, R"({"backup_pending":false,"schedule_enabled":true,"total_backups":0})"),
         R"({"backup_pending":false,"schedule_enabled":true,"last_backup_at":null,"total_backups":0})", true},
        {ScriptedReply(200, R"({"extra":{"a":[]},"total_backups":-4,"last_backup_at":null,"schedule_enabled":false,)"
                            R"("backup_pending":true})"),
         R"({"backup_pending":true,"schedule_enabled":false,"last_backup_at":null,"total_backups":-4})", true},
        {ScriptedReply(200, R"([true,true,"2024-05-01",2])"),
         R"({"backup_pending":true,"schedule_enabled":true,"last_backup_at":"2024-05-01","total_backups":2})", true},
        {ScriptedReply(200, R"({"backup_pending":false,"schedule_enabled":true})"), kParseError, false},
        {ScriptedReply(200, R"({"backup_pending":"no","schedule_enabled":true,"total_backups":0})"), kParseError, false},
        {ScriptedReply(200, R"({"backup_pending":false,"schedule_enabled":true,"total_backups":1.0})"), kParseError,
         false},
        {ScriptedReply(500, R"({"error":"Status unavailable"})"), "Status unavailable", false},
        {html(500), "Request failed", false},
    };
    for (const auto& c : cases) {
        env.api.script("GET", "/api/backup/status", c.reply);
        auto r = commands::handlers::check_backup_status();
        EXPECT_EQ(r.ok(), c.ok) << c.reply.body;
        EXPECT_EQ(r.ok() ? r.json() : r.error_text(), c.result) << c.reply.body;
    }

    env.api.clear_requests();
    // Expiring the access token makes the first status request get 401, so after the refresh two
    // GETs reach the fake.
    env.api.expire_access_tokens();
    auto refreshed = backup::check_backup_status();
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    EXPECT_EQ(env.api.count("GET", "/api/backup/status"), 2u);
    // An HTML 401 twice has no error field to pass on, so the call ends with "Request failed", and
    // its single refresh brings the count to two.
    env.api.script("GET", "/api/backup/status", ScriptedReply(401, "<html/>"), 2);
    EXPECT_EQ(backup::check_backup_status().error(), "Request failed");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 2u);
}

}  // namespace
}  // namespace velnor
