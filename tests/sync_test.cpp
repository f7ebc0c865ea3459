/*
 * Tests the sync commands from their wire format up to whole syncs against a fake account service.
 * The first group checks record text, hashes, payloads, request and reply JSON, and sync time
 * stamps without any network. The second applies parsed replies straight to a temporary store.
 * Later groups run push, pull, full sync and sync_now through AccountEnv, whose fake service
 * records every request and can be scripted to fail. TwoDevices then swaps between two stores and
 * credential sets on one account to follow records and deletions across installations.
 * Process-wide hooks such as the batch size, page limit, credential store and base URL are set and
 * reset inside the tests that use them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/handlers.hpp"
#include "commands/sync.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/settings.hpp"
#include "platform/credential_store.hpp"
#include "support/account_env.hpp"
#include "support/dispatch_calls.hpp"
#include "support/fake_api_sync.hpp"
#include "support/store_fixtures.hpp"
#include "util/json_writer.hpp"

using velnor::database::Connection;
using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;
using velnor::testing::exec_sql;
using velnor::testing::sample_record;
using velnor::testing::TempStore;
namespace cs = velnor::commands::sync;
namespace q = velnor::database::queries;
namespace conn = velnor::database::connection;

namespace {

template <class F>
auto db(F&& f) {
    // Runs f on the current store's connection and returns its Result.
    return conn::with_connection(std::forward<F>(f));
}

std::int64_t count(const std::string& where) {
    return *db([&](Connection& c) {
        return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests " + where);
    });
}

// Gives nullopt when the key was never written to the sync state.
std::optional<std::string> sync_state(std::string_view key) {
    return *db([&](Connection& c) { return q::get_sync_state(c, key); });
}

// Loads one row by local id. A failed lookup is reported and a default record returned, so the
// test can go on to its other checks.
FitTestRecord row(std::int64_t id) {
    auto r = db([&](Connection& c) { return q::get_record_by_id(c, id); });
    EXPECT_TRUE(r.has_value()) << id;
    return r ? *r : FitTestRecord{};
}

// Builds one pull-reply record by hand. record_data is the record's JSON escaped into a string,
// and deleted adds a fixed deleted_at.
std::string server_record(const std::string& sync_id, const FitTestRecord& rec, const std::string& updated_at,
                          bool deleted = false) {
    std::string out = "{\"sync_id\":\"" + sync_id + "\",\"record_data\":";
    velnor::json::append_string(out, cs::record_to_json(rec));
    out += ",\"updated_at\":\"" + updated_at + "\"";
    if (deleted) out += ",\"deleted_at\":\"2024-06-01T00:00:00Z\"";
    return out + "}";
}

// Parses a pull body, reporting the body on failure and falling back to an empty reply.
cs::SyncPullResponse pull_reply(const std::string& body) {
    auto r = cs::read_pull_response(body);
    EXPECT_TRUE(r.has_value()) << body;
    return r ? *r : cs::SyncPullResponse{};
}

// Checks the lowercase 8-4-4-4-12 layout with dashes at 8, 13, 18 and 23, and the version digit 4
// at index 14. The variant digit is not checked.
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36 || s[14] != '4') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---- Records on the wire ------------------------------------------------------------------------

TEST(SyncWire, RecordTextAndItsHashAreExact) {
    // Only the first three data fields are set. They include a UTF-8 name, embedded quotes and a
    // newline, to show the escaping.
    FitTestRecord r;
    r.id = 7;
    r.created_at = "2024-05-01 10:00:00";
    r.is_synced = 0;
    r.id_number = "A-1";
    r.last_name = "M\xc3\xbcller \"Jr\"";
    r.first_name = "Ann\nB";
    // Keys come in a fixed order: bookkeeping fields first, then each data field in DATA_FIELDS
    // order. Unset optionals are written as null and unset strings as empty strings.
    std::string expected = "{\"id\":7,\"created_at\":\"2024-05-01 10:00:00\",\"sync_id\":null,\"updated_at\":null,"
                           "\"deleted_at\":null,\"is_synced\":0,\"id_number\":\"A-1\",\"last_name\":\"M\xc3\xbcller "
                           "\\\"Jr\\\"\",\"first_name\":\"Ann\\nB\"";
    for (std::size_t i = 3; i < DATA_FIELDS.size(); ++i) expected += ",\"" + std::string(DATA_FIELDS[i].name) + "\":\"\"";
    expected += "}";
    EXPECT_EQ(cs::record_to_json(r), expected);
    // Fixed hashes pin the exact bytes, so any change to key order, escaping or the hash function
    // fails here.
    EXPECT_EQ(cs::calculate_hash(cs::record_to_json(r)),
              "969c4e98fc23661e025a874b5a418776b4e4ad2a3ecf9d27308b07bfccbc8d3d");
    EXPECT_EQ(cs::calculate_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(cs::calculate_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Every field, the bookkeeping ones included, changes the hash.
    auto base = cs::calculate_hash(cs::record_to_json(r));
    FitTestRecord changed = r;
    changed.is_synced = 1;
    EXPECT_NE(cs::calculate_hash(cs::record_to_json(changed)), base);
    changed = r;
    changed.overall_pass = "PASS";
    EXPECT_NE(cs::calculate_hash(cs::record_to_json(changed)), base);
}

TEST(SyncWire, PayloadFollowsTheStoredRecord) {
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1714552200));  // 2024-05-01T08:30:00Z
    FitTestRecord fresh = sample_record(1);
    fresh.id = 12;
    fresh.last_name = "O\"Brien\n";
    // The record text in a payload is the stored record as it is, so its sync_id field stays null
    // even though the payload carries a fresh one.
    auto a = cs::make_payload(fresh, now);
    auto b = cs::make_payload(fresh, now);
    ASSERT_TRUE(a.sync_id && b.sync_id);
    EXPECT_TRUE(is_uuid_v4(*a.sync_id)) << *a.sync_id;
    EXPECT_NE(*a.sync_id, *b.sync_id);  // a fresh id per payload, not stored
    EXPECT_EQ(a.record_data, b.record_data);
    EXPECT_NE(a.record_data.find("\"sync_id\":null"), std::string::npos);
    EXPECT_EQ(a.record_hash, cs::calculate_hash(a.record_data));
    // With no updated_at on the record, the payload takes now, written with a +00:00 offset and no
    // fraction for a whole second.
    EXPECT_EQ(a.updated_at, "2024-05-01T08:30:00+00:00");
    EXPECT_EQ(a.local_id, 12);

    // A record with a sync id and updated_at sends both unchanged, and a missing local id goes out
    // as 0.
    FitTestRecord known = fresh;
    known.id.reset();
    known.sync_id = "8d1c1f4e-0000-4000-8000-000000000001";
    known.updated_at = "2024-04-01 09:00:00";
    auto c = cs::make_payload(known, now);
    EXPECT_EQ(c.sync_id, known.sync_id);
    EXPECT_EQ(c.updated_at, "2024-04-01 09:00:00");
    EXPECT_EQ(c.local_id, 0);

    // The record text is escaped once more inside the payload.
    std::string out;
    cs::write_json(out, c);
    std::string data;
    velnor::json::append_string(data, c.record_data);
    EXPECT_EQ(out, "{\"sync_id\":\"8d1c1f4e-0000-4000-8000-000000000001\",\"local_id\":0,\"record_data\":" + data +
                       ",\"record_hash\":\"" + c.record_hash + "\",\"updated_at\":\"2024-04-01 09:00:00\"}");
    // The search looks for the quote and newline after both rounds of escaping, because every
    // backslash from the first round is escaped again in the second.
    EXPECT_NE(out.find("O\\\\\\\"Brien\\\\n"), std::string::npos);
}

TEST(SyncWire, RequestsAreCompactWithEveryKey) {
    // Empty lists are still written, so each request always has all its keys.
    EXPECT_EQ(cs::to_json(cs::SyncPushRequest{}), "{\"records\":[],\"deleted\":[]}");
    EXPECT_EQ(cs::to_json(cs::SyncFullRequest{}), "{\"records\":[]}");
    cs::SyncPushRequest r;
    // A null sync id is written as null, and a negative local id passes through unchanged.
    r.records.push_back({std::nullopt, -3, "{}", "h", "t"});
    r.deleted = {"a", "b\"c"};
    EXPECT_EQ(cs::to_json(r),
              "{\"records\":[{\"sync_id\":null,\"local_id\":-3,\"record_data\":\"{}\",\"record_hash\":\"h\","
              "\"updated_at\":\"t\"}],\"deleted\":[\"a\",\"b\\\"c\"]}");
}

TEST(SyncWire, RepliesAreReadStrictly) {
    struct Case {
        const char* body;
        bool ok;
    };
    // A pull reply is accepted either as an object with exactly records, deleted, cursor and
    // has_more in any order, with unknown keys ignored, or as a four-element array in that order.
    // Missing or repeated keys, wrong types, a null cursor, other casing, trailing text and
    // non-object bodies are all refused. Surrounding whitespace is allowed.
    const Case pulls[] = {
        {R"({"records":[],"deleted":[],"cursor":"c","has_more":false})", true},
        {" \t\r\n{\"has_more\":true,\"cursor\":\"c\",\"deleted\":[\"x\"],\"records\":[]} \n", true},
        {R"({"records":[],"deleted":[],"cursor":"c","has_more":false,"extra":{"a":[1,{"b":null}]}})", true},
        {R"([[],[],"c",false])", true},
        {R"([[],[]])", false},
        {R"([[],[],"c",false,1])", false},
        {R"({"records":[],"deleted":[],"cursor":"c"})", false},          // has_more missing
        {R"({"records":[],"cursor":"c","has_more":false})", false},      // deleted missing
        {R"({"records":[],"deleted":[],"cursor":"c","cursor":"d","has_more":false})", false},
        {R"({"records":[],"deleted":[],"cursor":"c","has_more":"false"})", false},
        {R"({"records":[],"deleted":[],"cursor":null,"has_more":false})", false},
        {R"({"Records":[],"deleted":[],"cursor":"c","has_more":false})", false},
        {R"({"records":[],"deleted":[],"cursor":"c","has_more":false} x)", false},
        {R"({"records":[{"sync_id":"s","record_data":"{}","updated_at":"u","deleted_at":null}],"deleted":[],"cursor":"c","has_more":false})", true},
        {R"({"records":[{"sync_id":"s","record_data":"{}","updated_at":"u","deleted_at":5}],"deleted":[],"cursor":"c","has_more":false})", false},
        {R"({"records":[{"sync_id":"s","record_data":{},"updated_at":"u"}],"deleted":[],"cursor":"c","has_more":false})", false},
        {R"({"records":[],"deleted":[1],"cursor":"c","has_more":false})", false},
        {"", false},
        {"   ", false},
        {"null", false},
        {"\"text\"", false},
    };
    for (const auto& c : pulls) EXPECT_EQ(cs::read_pull_response(c.body).has_value(), c.ok) << c.body;

    // deleted_count must be an integer that fits a signed 64-bit value. Negative values pass,
    // while one past the maximum and any float spelling fail. In synced items local_id may be
    // absent or null but status is required, and the array form orders them sync_id, local_id,
    // status.
    const Case pushes[] = {
        {R"({"synced":[],"deleted_count":2})", true},
        {R"({"synced":[],"deleted_count":-1})", true},
        {R"({"synced":[],"deleted_count":9223372036854775807})", true},
        {R"({"synced":[],"deleted_count":9223372036854775808})", false},
        {R"({"synced":[],"deleted_count":2.0})", false},
        {R"({"synced":[],"deleted_count":2e0})", false},
        {R"({"synced":[{"sync_id":"s","status":"created"}],"deleted_count":0})", true},
        {R"({"synced":[{"sync_id":"s","local_id":null,"status":"created"}],"deleted_count":0})", true},
        {R"({"synced":[["s",-3,"updated"]],"deleted_count":0})", true},
        {R"({"synced":[["s","updated"]],"deleted_count":0})", false},
        {R"({"synced":[{"sync_id":"s","local_id":1.5,"status":"created"}],"deleted_count":0})", false},
        {R"({"synced":[{"sync_id":"s","local_id":1}],"deleted_count":0})", false},
    };
    for (const auto& c : pushes) EXPECT_EQ(cs::read_push_response(c.body).has_value(), c.ok) << c.body;

    // A full reply needs only records and cursor, with no deleted or has_more.
    const Case fulls[] = {
        {R"({"records":[],"cursor":"c"})", true},
        {R"([[],"c"])", true},
        {R"({"records":[]})", false},
    };
    for (const auto& c : fulls) EXPECT_EQ(cs::read_full_response(c.body).has_value(), c.ok) << c.body;

    // Keys in any order and a mix of object and array items decode to the same structs.
    auto push = cs::read_push_response(
        R"({"deleted_count":-1,"synced":[{"status":"conflict","local_id":-3,"sync_id":"s1"},["s2",null,"x"]]})");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->deleted_count, -1);
    ASSERT_EQ(push->synced.size(), 2u);
    EXPECT_EQ(push->synced[0], (cs::SyncedResultItem{"s1", -3, "conflict"}));
    EXPECT_EQ(push->synced[1], (cs::SyncedResultItem{"s2", std::nullopt, "x"}));

    auto pull = cs::read_pull_response(
        R"({"records":[{"sync_id":"a","record_data":"{}","updated_at":"u"},["b","{}","v","gone"]],"deleted":["z"],"cursor":"c9","has_more":true})");
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->records[0], (cs::ServerSyncedRecord{"a", "{}", "u", std::nullopt}));
    EXPECT_EQ(pull->records[1], (cs::ServerSyncedRecord{"b", "{}", "v", "gone"}));
    EXPECT_EQ(pull->deleted, std::vector<std::string>{"z"});
    EXPECT_EQ(pull->cursor, "c9");
    EXPECT_TRUE(pull->has_more);
}

TEST(SyncWire, RecordDataIsReadWhole) {
    // record_data is read as one whole document. Whitespace around it and unknown keys are
    // allowed, and missing fields take defaults. A second value after the first, or a repeated
    // field, fails with the prefixed message.
    auto ok = cs::json_to_record(" {\"last_name\":\"Lee\",\"unknown\":[1]}\n");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->last_name, "Lee");
    EXPECT_EQ(ok->first_name, "");
    EXPECT_FALSE(ok->sync_id);
    auto trailing = cs::json_to_record("{} {}");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().rfind("Failed to parse record: trailing characters", 0), 0u) << trailing.error();
    auto repeated = cs::json_to_record(R"({"note":"a","note":"b"})");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().rfind("Failed to parse record: duplicate field `note`", 0), 0u) << repeated.error();
}

TEST(SyncWire, ResultsAreWrittenInTheirKeyOrder) {
    // Each result is written with its fields in declaration order, and the cursor text is escaped.
    EXPECT_EQ(cs::to_json(cs::SyncPushResult{5, 1, 2, 1, 3}),
              "{\"pushed_count\":5,\"created_count\":1,\"updated_count\":2,\"conflict_count\":1,\"deleted_count\":3}");
    EXPECT_EQ(cs::to_json(cs::SyncPullResult{1, 2, 3, "c\"1", true}),
              "{\"pulled_count\":1,\"updated_count\":2,\"deleted_count\":3,\"cursor\":\"c\\\"1\",\"has_more\":true}");
    EXPECT_EQ(cs::to_json(cs::SyncStatusInfo{true, std::nullopt, 1, 2, 3}),
              "{\"enabled\":true,\"last_sync_time\":null,\"pending_changes\":1,\"synced_count\":2,\"total_count\":3}");
}

TEST(SyncTime, FractionUsesTheFewestExactDigits) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2024} / 5 / 1} + hours{8} + minutes{30};
    struct Case {
        nanoseconds frac;
        const char* text;
    };
    // The fraction gets 0, 3, 6 or 9 digits, the fewest that hold it exactly. For example, 250 ms
    // gives .250, 250001 µs needs six digits, 1 ns needs nine, and a whole second gets none.
    const Case cases[] = {
        {nanoseconds{0}, "2024-05-01T08:30:00+00:00"},
        {milliseconds{250}, "2024-05-01T08:30:00.250+00:00"},
        {milliseconds{1}, "2024-05-01T08:30:00.001+00:00"},
        {microseconds{250001}, "2024-05-01T08:30:00.250001+00:00"},
        {microseconds{10}, "2024-05-01T08:30:00.000010+00:00"},
        {nanoseconds{1}, "2024-05-01T08:30:00.000000001+00:00"},
        {nanoseconds{999999999}, "2024-05-01T08:30:00.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // format_sync_time takes a system_clock time point, hence the cast from the nanosecond
        // sum.
        auto t = time_point_cast<system_clock::duration>(base + c.frac);
        EXPECT_EQ(cs::format_sync_time(t), c.text);
    }
}

// ---- Applying replies ---------------------------------------------------------------------------

TEST(SyncApply, PushMarksAcknowledgedRowsAndPurgesTakenDeletions) {
    TempStore store;
    for (int i = 1; i <= 4; ++i) velnor::testing::insert(sample_record(i));
    // 3: a local deletion waiting for its push; 4: one already marked (taken).
    exec_sql("UPDATE fit_tests SET sync_id = 'S3', deleted_at = '2024-01-01 00:00:00' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET sync_id = 'S4', is_synced = 1, deleted_at = '2024-01-01 00:00:00' WHERE id = 4");

    // The reply mixes five cases: a created row, a conflict, an update for a local id that does
    // not exist, an item with no local id whose status differs only in case, and the pending
    // deletion S3.
    auto reply = cs::read_push_response(R"({"synced":[
        {"sync_id":"N1","local_id":1,"status":"created"},
        {"sync_id":"N2","local_id":2,"status":"conflict"},
        {"sync_id":"N9","local_id":99,"status":"updated"},
        {"sync_id":"N0","status":"Created"},
        {"sync_id":"S3","local_id":3,"status":"deleted"}],"deleted_count":1})");
    ASSERT_TRUE(reply);
    // pushed_count counts all five items. created counts only the exact "created", updated counts
    // N9 even though row 99 is missing, and conflict counts N2.
    auto r = cs::apply_push_response(*reply);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The purge removes 3 (now marked) and 4, so 1 + 2.
    EXPECT_EQ(*r, (cs::SyncPushResult{5, 1, 1, 1, 3}));
    EXPECT_EQ(row(1).sync_id, "N1");
    EXPECT_EQ(row(1).is_synced, 1);
    EXPECT_TRUE(row(1).updated_at.has_value());
    EXPECT_EQ(row(2).sync_id, "N2");  // a conflict still marks the row
    EXPECT_EQ(row(2).is_synced, 1);
    EXPECT_EQ(count(""), 2);
    auto stamp = sync_state(velnor::database::keys::LAST_SYNC_TIME);
    ASSERT_TRUE(stamp);
    // The stamp is written in the sync time format, ending in +00:00.
    EXPECT_EQ(stamp->substr(stamp->size() - 6), "+00:00");

    // A negative count from the service adds nothing.
    auto odd = cs::apply_push_response(cs::SyncPushResponse{{}, -1});
    ASSERT_TRUE(odd.has_value());
    // A negative deleted_count from the service is taken as zero in the unsigned result.
    EXPECT_EQ(odd->deleted_count, 0u);
}

TEST(SyncApply, PushStopsAtAFailedMarkKeepingTheMarksBeforeIt) {
    TempStore store;
    for (int i = 1; i <= 4; ++i) velnor::testing::insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET sync_id = 'TAKEN', is_synced = 1 WHERE id = 2");
    // Marks are applied in reply order, and the first failure ends the apply with the database
    // error. Row 3's mark stays. TAKEN clashes on row 1's mark, row 4 is never reached, and no
    // sync time is stamped.
    auto r = cs::apply_push_response(
        cs::SyncPushResponse{{{"S3", 3, "created"}, {"TAKEN", 1, "created"}, {"S4", 4, "created"}}, 0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Database error: ", 0), 0u) << r.error();
    EXPECT_EQ(row(3).sync_id, "S3");
    EXPECT_EQ(row(3).is_synced, 1);
    EXPECT_EQ(row(1).is_synced, 0);
    EXPECT_EQ(row(4).is_synced, 0);
    EXPECT_FALSE(sync_state(velnor::database::keys::LAST_SYNC_TIME));
}

TEST(SyncApply, PullStoresRecordsBySyncIdAndCarriesOutDeletions) {
    TempStore store;
    // 1: synced copy of S1; 2: a local deletion of S2 not yet pushed; 3: synced S3; 4: local only.
    for (int i = 1; i <= 4; ++i) velnor::testing::insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET sync_id = 'S1', is_synced = 1, updated_at = '2024-01-01 00:00:00' WHERE id = 1");
    exec_sql("UPDATE fit_tests SET sync_id = 'S2', is_synced = 0, deleted_at = '2024-01-02 00:00:00' WHERE id = 2");
    exec_sql("UPDATE fit_tests SET sync_id = 'S3', is_synced = 1 WHERE id = 3");

    // new5 carries a server-side id and created_at that the insert must ignore. copy_of_4 holds
    // local row 4's data under a new sync id.
    FitTestRecord changed1 = sample_record(1);
    changed1.note = "changed on the server";
    FitTestRecord new5 = sample_record(5);
    new5.id = 777;
    new5.created_at = "1999-01-01 00:00:00";
    FitTestRecord copy_of_4 = sample_record(4);  // the server's copy of the local-only row
    // S6 has record_data that is not JSON. S7 appears both as a record and in the deleted list of
    // the same page.
    std::string body = "{\"records\":[" + server_record("S1", changed1, "2024-06-01T10:00:00Z") + "," +
                       server_record("S2", sample_record(2), "2024-06-02T10:00:00Z") + "," +
                       server_record("S5", new5, "2024-06-03T10:00:00Z") + "," +
                       server_record("S4x", copy_of_4, "2024-06-04T10:00:00Z") + "," +
                       "{\"sync_id\":\"S6\",\"record_data\":\"not json\",\"updated_at\":\"u\",\"deleted_at\":\"d\"}," +
                       server_record("S7", sample_record(7), "2024-06-05T10:00:00Z") +
                       "],\"deleted\":[\"S3\",\"S7\",\"NOPE\"],\"cursor\":\"c-42\",\"has_more\":true}";
    // deleted_count counts each id in the deleted list, NOPE included though it matches no row.
    // S7's insert and its deletion together leave no row.
    auto r = cs::apply_pull_response(pull_reply(body));
    ASSERT_TRUE(r.has_value()) << r.error();
    // S5, S4x (taken by the local row) and S7 are new; S1 overwrites; S2 keeps the local deletion;
    // S6 is skipped.
    EXPECT_EQ(*r, (cs::SyncPullResult{3, 1, 3, "c-42", true}));

    EXPECT_EQ(row(1).note, "changed on the server");
    EXPECT_EQ(row(1).updated_at, "2024-06-01T10:00:00Z");
    EXPECT_TRUE(row(2).deleted_at);  // the unpushed deletion stands, for the push to send
    EXPECT_EQ(row(2).is_synced, 0);
    EXPECT_EQ(count("WHERE sync_id = 'S3'"), 0);
    EXPECT_EQ(count("WHERE sync_id = 'S7'"), 0);  // in records and deleted: gone
    EXPECT_EQ(row(4).sync_id, "S4x");  // the local row takes the server's id instead of a second copy
    EXPECT_EQ(row(4).is_synced, 1);
    // Rows 1 to 4 plus S5 make five, and S3 is gone, so four remain.
    EXPECT_EQ(count(""), 4);
    auto s5 = db([](Connection& c) { return q::get_record_by_sync_id(c, "S5"); });
    ASSERT_TRUE(s5 && *s5);
    EXPECT_NE((*s5)->id, 777);
    EXPECT_NE((*s5)->created_at, "1999-01-01 00:00:00");
    EXPECT_EQ((*s5)->is_synced, 1);
    EXPECT_EQ((*s5)->updated_at, "2024-06-03T10:00:00Z");
    // The cursor and sync time are stored only after the whole page has applied.
    EXPECT_EQ(sync_state("sync_cursor"), "c-42");
    EXPECT_TRUE(sync_state("last_sync_time"));
}

TEST(SyncApply, PullFailureKeepsTheOldCursor) {
    TempStore store;
    // S2's record_data gives id a string value, so record parsing fails in the middle of the page.
    std::string body = "{\"records\":[" + server_record("S1", sample_record(1), "u1") +
                       ",{\"sync_id\":\"S2\",\"record_data\":\"{\\\"id\\\":\\\"x\\\"}\",\"updated_at\":\"u\"}," +
                       server_record("S3", sample_record(3), "u3") + "],\"deleted\":[],\"cursor\":\"c2\",\"has_more\":false}";
    auto r = cs::apply_pull_response(pull_reply(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Failed to parse record: invalid type: string \"x\"", 0), 0u) << r.error();
    EXPECT_EQ(count(""), 1);  // S1 stays applied, S3 was never reached
    // The cursor still reads the default starting value because nothing was stored.
    EXPECT_EQ(*cs::get_sync_cursor(), "1970-01-01T00:00:00.000Z");
    EXPECT_FALSE(sync_state("last_sync_time"));

    // Applying the same page again (after a fix on the server) inserts nothing twice.
    std::string fixed = "{\"records\":[" + server_record("S1", sample_record(1), "u1") + "," +
                        server_record("S3", sample_record(3), "u3") + "],\"deleted\":[],\"cursor\":\"c2\",\"has_more\":false}";
    auto again = cs::apply_pull_response(pull_reply(fixed));
    ASSERT_TRUE(again.has_value()) << again.error();
    // S1 matches its stored copy and counts as an update, while S3 is new. Records are keyed by
    // sync id, so the repeated page adds nothing twice.
    EXPECT_EQ(*again, (cs::SyncPullResult{1, 1, 0, "c2", false}));
    EXPECT_EQ(count(""), 2);
}

TEST(SyncApply, FullSyncStoresEveryRecordAsLive) {
    TempStore store;
    velnor::testing::insert(sample_record(1));
    exec_sql("UPDATE fit_tests SET sync_id = 'S1', is_synced = 0, deleted_at = '2024-01-01 00:00:00' WHERE id = 1");
    velnor::testing::insert(sample_record(2));  // local only, unsynced
    // The full reply marks S1 and S9 deleted, yet a full sync stores records live. FRESH carries
    // the data of local unsynced row 2.
    std::string body = "{\"records\":[" + server_record("S1", sample_record(1), "u1", true) + "," +
                       server_record("S9", sample_record(9), "u9", true) + "," +
                       server_record("FRESH", sample_record(2), "u2") + "],\"cursor\":\"full-1\"}";
    auto reply = cs::read_full_response(body);
    ASSERT_TRUE(reply);
    auto r = cs::apply_full_sync_response(*reply);
    ASSERT_TRUE(r.has_value()) << r.error();
    // A full sync never reports updates or deletions and always says has_more is false. Only S9
    // adds a row.
    EXPECT_EQ(*r, (cs::SyncPullResult{2, 0, 0, "full-1", false}));
    EXPECT_TRUE(row(1).deleted_at);  // a local deletion not yet pushed stands
    EXPECT_EQ(count("WHERE sync_id = 'S9' AND deleted_at IS NULL"), 1);
    EXPECT_EQ(row(2).is_synced, 1);  // its copy under the id made for the request is the same test
    EXPECT_EQ(row(2).sync_id, "FRESH");
    EXPECT_EQ(count(""), 3);
    EXPECT_EQ(sync_state("sync_cursor"), "full-1");
}

// ---- Status and switch --------------------------------------------------------------------------

TEST(SyncStatus, CountsAndTheSwitch) {
    TempStore store;
    // A fresh store reports sync enabled, no last sync time, and zero for every count.
    auto fresh = cs::get_sync_status();
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(*fresh, (cs::SyncStatusInfo{true, std::nullopt, 0, 0, 0}));

    for (int i = 1; i <= 4; ++i) velnor::testing::insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET sync_id = 'S2', is_synced = 1 WHERE id IN (2)");
    exec_sql("UPDATE fit_tests SET sync_id = 'S3', is_synced = 0, deleted_at = '2024-01-01' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET sync_id = 'S4', is_synced = 1, deleted_at = '2024-01-01' WHERE id = 4");
    ASSERT_TRUE(cs::set_last_sync_time());
    auto s = cs::get_sync_status();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->pending_changes, 2u);  // 1 and the unpushed deletion 3
    EXPECT_EQ(s->synced_count, 1u);     // 2
    EXPECT_EQ(s->total_count, 2u);      // 1 and 2
    EXPECT_EQ(s->last_sync_time, sync_state("last_sync_time"));

    struct Case {
        const char* stored;
        bool enabled;
    };
    // Only the exact text "true" turns sync on. Other casings, an empty value and "1" all read as
    // off.
    const Case cases[] = {{"true", true}, {"false", false}, {"TRUE", false}, {"True", false}, {"", false}, {"1", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(db([&](Connection& cn) { return q::set_sync_state(cn, "sync_enabled", c.stored); }));
        EXPECT_EQ(cs::get_sync_status()->enabled, c.enabled) << c.stored;
    }
    ASSERT_TRUE(cs::set_sync_enabled(true));
    EXPECT_EQ(sync_state("sync_enabled"), "true");
    ASSERT_TRUE(cs::set_sync_enabled(false));
    EXPECT_EQ(sync_state("sync_enabled"), "false");
    EXPECT_FALSE(cs::get_sync_status()->enabled);
}

TEST(SyncStatus, AClosedStoreFailsWithTheDatabaseText) {
    // reset_for_testing leaves no store open. The status fails with the connection layer's text
    // passed through behind the database prefix.
    conn::reset_for_testing();
    auto s = cs::get_sync_status();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "Database error: Query is not read-only");
}

}  // namespace

// ---- Against the fake account service -----------------------------------------------------------

namespace {

namespace h = velnor::commands::handlers;
using velnor::testing::AccountEnv;
using velnor::testing::ScriptedReply;

// All records the fake service holds for user, deleted ones included.
std::vector<velnor::testing::ServerRecord> server_records(AccountEnv& env, std::int64_t user) {
    return env.api.sync().records(user);
}

// Reads every row, soft deletions included, in id order through row_to_record, stopping at the
// first error.
std::vector<FitTestRecord> all_rows() {
    return *db([](Connection& c) -> velnor::Result<std::vector<FitTestRecord>> {
        std::vector<FitTestRecord> out;
        auto stmt = c.prepare("SELECT * FROM fit_tests ORDER BY id");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        while (true) {
            auto step = stmt->step();
            if (!step) return std::unexpected(std::move(step).error());
            if (!*step) break;
            auto r = q::row_to_record(*stmt);
            if (!r) return std::unexpected(std::move(r).error());
            out.push_back(std::move(*r));
        }
        return out;
    });
}

// nlohmann throws if the recorded body is not valid JSON.
nlohmann::json body_of(const velnor::testing::RecordedRequest& r) { return nlohmann::json::parse(r.body); }

TEST(SyncPush, SendsPendingRecordsAndDeletionsAndAppliesTheAnswer) {
    AccountEnv env;
    std::int64_t user = 0;
    env.sign_in("ann@example.com", &user);
    for (int i = 1; i <= 3; ++i) velnor::testing::insert(sample_record(i));

    // The first push sends all three unsynced rows. Each is created on the service and marked here
    // with the UUID it was sent under.
    auto first = cs::sync_push();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, (cs::SyncPushResult{3, 3, 0, 0, 0}));
    auto sent = env.api.requests("POST", "/api/sync/push");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The bearer token is the access token the sign-in left in the credential store.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *env.item("auth_access_token"));
    auto body = body_of(sent[0]);
    ASSERT_EQ(body["records"].size(), 3u);
    EXPECT_EQ(body["deleted"], nlohmann::json::array());
    auto on_server = server_records(env, user);
    ASSERT_EQ(on_server.size(), 3u);
    for (const auto& r : all_rows()) {
        EXPECT_EQ(r.is_synced, 1);
        ASSERT_TRUE(r.sync_id);
        EXPECT_TRUE(is_uuid_v4(*r.sync_id)) << *r.sync_id;
    }

    // 1 deleted locally (soft, it has a sync id); 2 a deletion already taken; 3 changed on both sides,
    // newer here; a fresh record 4.
    ASSERT_TRUE(h::delete_record(1).ok());
    // Row 2 is made to look like a deletion the service already took: deleted and marked synced.
    // The push purges it here without sending it.
    exec_sql("UPDATE fit_tests SET deleted_at = '2024-01-01 00:00:00', is_synced = 1 WHERE id = 2");
    // The far-future updated_at makes this copy newer than the service's, so it counts as an
    // update and not a conflict.
    exec_sql("UPDATE fit_tests SET note = 'newer here', is_synced = 0, updated_at = '2999-01-01 00:00:00' WHERE id = 3");
    velnor::testing::insert(sample_record(4));
    env.api.clear_requests();
    auto second = cs::sync_push();
    ASSERT_TRUE(second.has_value()) << second.error();
    // 3 updated, 4 created; the service took 1's deletion, and 2 was purged here.
    EXPECT_EQ(*second, (cs::SyncPushResult{2, 1, 1, 0, 2}));
    body = body_of(env.api.requests("POST", "/api/sync/push").at(0));
    ASSERT_EQ(body["records"].size(), 2u);
    EXPECT_EQ(body["records"][0]["local_id"], 4);  // never changed: no updated_at, first
    EXPECT_EQ(body["records"][1]["local_id"], 3);
    EXPECT_EQ(body["records"][1]["updated_at"], "2999-01-01 00:00:00");
    // Only row 1's deletion is sent. Row 2, already marked, is not listed.
    EXPECT_EQ(body["deleted"], nlohmann::json::array({*row(1).sync_id}));
    EXPECT_EQ(count("WHERE id = 2"), 0);
    // The pushed deletion stays pending until a pull lists it.
    EXPECT_TRUE(row(1).deleted_at);
    EXPECT_EQ(row(1).is_synced, 0);
    auto status = cs::get_sync_status();
    // The sent deletion keeps counting as pending until a pull removes the row.
    EXPECT_EQ(status->pending_changes, 1u);

    // A copy older than the service's is a conflict: the service keeps its own, the row is marked.
    exec_sql("UPDATE fit_tests SET note = 'older here', is_synced = 0, updated_at = '2000-01-01 00:00:00' WHERE id = 3");
    auto third = cs::sync_push();
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ(third->conflict_count, 1u);
    EXPECT_EQ(third->pushed_count, 1u);
    // A conflict still marks the row synced, so it stops being pending while the service keeps its
    // newer data.
    EXPECT_EQ(row(3).is_synced, 1);
    for (const auto& r : server_records(env, user))
        if (r.sync_id == *row(3).sync_id) {
            EXPECT_NE(r.record_data.find("newer here"), std::string::npos);
        }
}

TEST(SyncPush, AnUnacknowledgedRecordGetsAFreshIdEachTimeWithTheSameHash) {
    AccountEnv env;
    env.sign_in();
    velnor::testing::insert(sample_record(1));
    // Two scripted empty acknowledgements mean the service takes nothing, so the row is never
    // marked.
    env.api.script("POST", "/api/sync/push", ScriptedReply(200, R"({"synced":[],"deleted_count":0})"), 2);
    ASSERT_TRUE(cs::sync_push().has_value());
    ASSERT_TRUE(cs::sync_push().has_value());
    auto sent = env.api.requests("POST", "/api/sync/push");
    ASSERT_EQ(sent.size(), 2u);
    auto a = body_of(sent[0])["records"][0], b = body_of(sent[1])["records"][0];
    // The sync id is made per push and not stored. record_data and its hash stay the same because
    // the record text still carries a null sync_id.
    EXPECT_NE(a["sync_id"], b["sync_id"]);
    EXPECT_EQ(a["record_data"], b["record_data"]);
    EXPECT_EQ(a["record_hash"], b["record_hash"]);
    EXPECT_EQ(a["record_hash"], cs::calculate_hash(a["record_data"].get<std::string>()));
    EXPECT_EQ(row(1).is_synced, 0);
    EXPECT_FALSE(row(1).sync_id);
}

TEST(SyncAuth, A401IsRefreshedOnceAndTheIdenticalRequestSentAgain) {
    AccountEnv env;
    env.sign_in();
    velnor::testing::insert(sample_record(1));
    std::string old_token = *env.item("auth_access_token");
    // expire_access_tokens makes the next request answer 401 while the refresh token stays valid.
    env.api.expire_access_tokens();
    auto r = cs::sync_push();
    ASSERT_TRUE(r.has_value()) << r.error();
    auto sent = env.api.requests("POST", "/api/sync/push");
    ASSERT_EQ(sent.size(), 2u);
    // The body is built once and resent byte for byte, so both tries carry the same fresh sync id.
    EXPECT_EQ(sent[0].body, sent[1].body);  // the same payloads, fresh sync id included
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + old_token);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + *env.item("auth_access_token"));
    EXPECT_NE(old_token, *env.item("auth_access_token"));
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);
    // The row takes the sync id of the request that succeeded.
    EXPECT_EQ(row(1).sync_id, body_of(sent[1])["records"][0]["sync_id"].get<std::string>());

    // A pull reads the cursor again before its second request.
    ASSERT_TRUE(cs::set_sync_cursor("c 1:2"));
    env.api.expire_access_tokens();
    ASSERT_TRUE(cs::sync_pull().has_value());
    auto pulls = env.api.requests("GET", "/api/sync/pull");
    ASSERT_EQ(pulls.size(), 2u);
    // The cursor's space and colon show the form encoding: the space becomes + and the colon %3A.
    // The limit is 100.
    EXPECT_EQ(pulls[0].query, "cursor=c+1%3A2&limit=100");
    EXPECT_EQ(pulls[1].query, pulls[0].query);

    // A second 401 is not refreshed again.
    env.api.clear_requests();
    // Two scripted 401s: the first triggers one refresh, and the second is returned as a failure
    // with no further refresh.
    env.api.script("POST", "/api/sync/full", ScriptedReply(401, ""), 2);
    auto full = cs::sync_full();
    EXPECT_EQ(full.error(), "Full sync failed");
    EXPECT_EQ(env.api.count("POST", "/api/sync/full"), 2u);
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);

    // A refresh that meets a server fault keeps the session; the next sync tries again.
    env.api.expire_access_tokens();
    // A refresh met by a server fault keeps the tokens, and the error is the generic refresh text.
    env.api.script("POST", "/api/auth/refresh", ScriptedReply(503, "<html>down</html>"));
    EXPECT_EQ(cs::sync_pull().error(), "Token refresh failed");
    EXPECT_TRUE(env.item("auth_access_token").has_value());
    ASSERT_TRUE(cs::sync_pull().has_value());

    // A refused refresh ends the session.
    env.api.expire_all_tokens();
    // expire_all_tokens makes the refresh itself refused. That clears the session, so the later
    // push finds no login.
    auto refused = cs::sync_pull();
    EXPECT_EQ(refused.error(), "Session expired, please login again");
    EXPECT_EQ(cs::sync_push().error(), "Not logged in");
}

TEST(SyncAuth, FailuresGiveOneTextAndChangeNothing) {
    AccountEnv env;
    // Not signed in: nothing is sent.
    EXPECT_EQ(cs::sync_push().error(), "Not logged in");
    EXPECT_EQ(cs::sync_pull().error(), "Not logged in");
    EXPECT_EQ(cs::sync_full().error(), "Not logged in");
    EXPECT_EQ(cs::sync_now().error(), "Not logged in");
    // The login check comes before any request, so the fake service records none.
    EXPECT_TRUE(env.api.requests().empty());

    env.sign_in();
    velnor::testing::insert(sample_record(1));
    struct Case {
        int status;
        const char* body;
        const char* push;
        const char* pull;
        const char* full;
    };
    // A JSON error field becomes the error text. Other failures fall back to a per-command text. A
    // success status whose body does not decode, 204 with an empty body included, gives the decode
    // message.
    const Case cases[] = {
        {500, R"({"error":"Server on fire","code":5})", "Server on fire", "Server on fire", "Server on fire"},
        {500, "<html>oops</html>", "Push failed", "Pull failed", "Full sync failed"},
        {300, R"({"errors":"x"})", "Push failed", "Pull failed", "Full sync failed"},
        {200, "{}", "Failed to parse response: error decoding response body",
         "Failed to parse response: error decoding response body",
         "Failed to parse response: error decoding response body"},
        {204, "", "Failed to parse response: error decoding response body",
         "Failed to parse response: error decoding response body",
         "Failed to parse response: error decoding response body"},
    };
    for (const auto& c : cases) {
        env.api.script("POST", "/api/sync/push", ScriptedReply(c.status, c.body));
        env.api.script("GET", "/api/sync/pull", ScriptedReply(c.status, c.body));
        env.api.script("POST", "/api/sync/full", ScriptedReply(c.status, c.body));
        EXPECT_EQ(cs::sync_push().error(), c.push) << c.body;
        EXPECT_EQ(cs::sync_pull().error(), c.pull) << c.body;
        EXPECT_EQ(cs::sync_full().error(), c.full) << c.body;
    }
    // An answer that is not HTTP at all is a request that failed.
    ScriptedReply not_http{200, "SSH-2.0-OpenSSH_9.2\r\n"};
    // NotHttp makes the fake write bytes that are not an HTTP response, and the client reports
    // that as a failed request.
    not_http.cut = ScriptedReply::Cut::NotHttp;
    env.api.script("GET", "/api/sync/pull", not_http);
    EXPECT_EQ(cs::sync_pull().error(), "Failed to send request. Please check your internet connection.");
    // None of the failures touched the store: the row stays unsynced and no cursor or time was
    // written.
    EXPECT_EQ(row(1).is_synced, 0);
    EXPECT_FALSE(sync_state("sync_cursor"));
    EXPECT_FALSE(sync_state("last_sync_time"));

    ::setenv("VELNOR_API_BASE_URL", velnor::testing::refused_base_url().c_str(), 1);
    // refused_base_url names an address that refuses connections, which maps to the connect
    // failure text.
    EXPECT_EQ(cs::sync_push().error(), "Unable to connect to server. Please check your internet connection.");
}

TEST(SyncNow, PullsEveryPageThenPushesThenAnswersTheStatus) {
    AccountEnv env;
    env.sign_in();
    for (int i = 1; i <= 7; ++i) velnor::testing::insert(sample_record(i));
    // The setup push puts seven records on the service and the eighth is new. The pull therefore
    // sees seven changes and the push sends one record.
    ASSERT_TRUE(cs::sync_push().has_value());
    velnor::testing::insert(sample_record(8));
    env.api.sync().set_page_size(2);
    env.api.clear_requests();

    velnor::testing::NullApp app;
    auto r = h::sync_now(app);
    ASSERT_TRUE(r.ok()) << r.error_text();
    // Seven changes in pages of two: four pulls, then one push of the new record.
    auto pulls = env.api.requests("GET", "/api/sync/pull");
    ASSERT_EQ(pulls.size(), 4u);
    // The first pull sends the default starting cursor, percent-encoded. Seven changes at two per
    // page give cursors 2, 4, 6 and 7, so the fourth pull starts at 6 and the stored cursor ends
    // at 7.
    EXPECT_EQ(pulls[0].query, "cursor=1970-01-01T00%3A00%3A00.000Z&limit=100");
    EXPECT_EQ(pulls[1].query, "cursor=2&limit=100");
    EXPECT_EQ(pulls[3].query, "cursor=6&limit=100");
    ASSERT_EQ(env.api.count("POST", "/api/sync/push"), 1u);
    EXPECT_EQ(env.api.requests().back().path, "/api/sync/push");
    auto last = sync_state("last_sync_time");
    ASSERT_TRUE(last);
    // sync_now answers the status after both phases, so nothing is pending and all eight rows
    // count as synced.
    EXPECT_EQ(r.json(), "{\"enabled\":true,\"last_sync_time\":\"" + *last +
                            "\",\"pending_changes\":0,\"synced_count\":8,\"total_count\":8}");
    EXPECT_EQ(sync_state("sync_cursor"), "7");

    // The switch is only reported: switched off, sync_now still synchronises.
    ASSERT_EQ(h::set_sync_enabled(false).json(), "null");
    auto off = h::sync_now(app);
    ASSERT_TRUE(off.ok()) << off.error_text();
    EXPECT_NE(off.json().find("\"enabled\":false"), std::string::npos);
    // The answer of sync_now equals a separate status query made afterwards.
    EXPECT_EQ(h::get_sync_status().json(), off.json());
}

TEST(SyncNow, StopsWhenTheCursorDoesNotAdvance) {
    AccountEnv env;
    env.sign_in();
    velnor::testing::insert(sample_record(1));
    // The service promises more pages for ever but its cursor stays put.
    env.api.script("GET", "/api/sync/pull",
                   ScriptedReply(200, R"({"records":[],"deleted":[],"cursor":"same","has_more":true})"), 100);
    // With has_more true and an unchanged cursor, the second pull shows no progress and the sync
    // stops before any push. The cursor from the first page stays stored.
    auto r = cs::sync_now();
    EXPECT_EQ(r.error(), "Sync stopped: the server's cursor did not advance");
    EXPECT_EQ(env.api.count("GET", "/api/sync/pull"), 2u);
    EXPECT_EQ(env.api.count("POST", "/api/sync/push"), 0u);
    EXPECT_EQ(sync_state("sync_cursor"), "same");
    env.api.clear_scripts();

    // An advancing cursor that never ends stops at the page limit.
    env.api.sync().set_endless_pages(true);
    // This call gets a page limit of 5, and 0 restores the default afterwards. Reaching the limit
    // gives the same error text as a stuck cursor.
    cs::set_max_pull_pages_for_testing(5);
    env.api.clear_requests();
    auto endless = cs::sync_now();
    cs::set_max_pull_pages_for_testing(0);
    EXPECT_EQ(endless.error(), "Sync stopped: the server's cursor did not advance");
    EXPECT_EQ(env.api.count("GET", "/api/sync/pull"), 5u);
    EXPECT_EQ(env.api.count("POST", "/api/sync/push"), 0u);

    // A failing push after an applied page: the sync did not complete, so no time is stamped.
    env.api.sync().set_endless_pages(false);
    // The pull succeeds and the push fails with the service's error. last_sync_time is written
    // only when both phases complete.
    env.api.script("POST", "/api/sync/push", ScriptedReply(503, R"({"error":"Maintenance"})"));
    auto failed = cs::sync_now();
    EXPECT_EQ(failed.error(), "Maintenance");
    EXPECT_FALSE(sync_state("last_sync_time"));
}

// The records and deletions of each push request, in order.
std::vector<std::pair<std::size_t, std::size_t>> push_sizes(AccountEnv& env) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& p : env.api.requests("POST", "/api/sync/push")) {
        auto body = body_of(p);
        out.emplace_back(body["records"].size(), body["deleted"].size());
    }
    return out;
}

// Sets the push batch size for one test.
struct BatchSize {
    // Zero restores the default. Because the destructor does it, the setting is undone even when
    // an assertion leaves the test early.
    explicit BatchSize(std::size_t n) { cs::set_push_batch_size_for_testing(n); }
    ~BatchSize() { cs::set_push_batch_size_for_testing(0); }
};

using Progress = std::vector<std::tuple<std::string, std::uint64_t, std::optional<std::uint64_t>>>;

// Records each event as its phase, done count and optional total. seen must outlive the returned
// sink.
cs::ProgressSink recorder(Progress& seen) {
    return [&seen](const cs::SyncProgress& p) { seen.emplace_back(std::string(p.phase), p.done, p.total); };
}

TEST(SyncPush, SendsBatchesAndKeepsWhatEachAnswerTook) {
    AccountEnv env;
    std::int64_t user = 0;
    env.sign_in("ann@example.com", &user);
    BatchSize batch(2);
    for (int i = 1; i <= 8; ++i) velnor::testing::insert(sample_record(i));
    // 6 to 8: local deletions of records the service holds under D6 to D8.
    exec_sql("UPDATE fit_tests SET sync_id = 'D' || id, deleted_at = '2024-01-01 00:00:00' WHERE id > 5");

    // The service fails the third batch: the first two stay taken and marked.
    ScriptedReply down(503, R"({"error":"Maintenance"})");
    // after = 2 lets two requests through before the 503.
    down.after = 2;
    env.api.script("POST", "/api/sync/push", down);
    Progress seen;
    auto failed = cs::sync_push(recorder(seen));
    EXPECT_EQ(failed.error(), "Maintenance");
    using Sizes = std::vector<std::pair<std::size_t, std::size_t>>;
    // A batch holds at most two records and two deletions. Records 1 and 2 go with D6 and D7,
    // records 3 and 4 with D8, and record 5 alone meets the failure.
    EXPECT_EQ(push_sizes(env), (Sizes{{2, 2}, {2, 1}, {1, 0}}));
    EXPECT_EQ(count("WHERE is_synced = 1 AND deleted_at IS NULL"), 4);
    EXPECT_EQ(server_records(env, user).size(), 4u);
    // Progress counts records plus deletions, 8 in all: 4 after the first batch and 7 after the
    // second. No event follows the failed batch.
    EXPECT_EQ(seen, (Progress{{"push", 0, 8}, {"push", 4, 8}, {"push", 7, 8}}));
    EXPECT_FALSE(sync_state("last_sync_time"));

    // The retry sends only the record left, with the deletions (sent until a pull lists them).
    env.api.clear_requests();
    seen.clear();
    auto retry = cs::sync_push(recorder(seen));
    ASSERT_TRUE(retry.has_value()) << retry.error();
    EXPECT_EQ(*retry, (cs::SyncPushResult{1, 1, 0, 0, 0}));
    // The retry carries record 5 and the three deletions, still pending because no pull has listed
    // them. With batches of two that makes {1,2} then {0,1}.
    EXPECT_EQ(push_sizes(env), (Sizes{{1, 2}, {0, 1}}));
    EXPECT_EQ(body_of(env.api.requests("POST", "/api/sync/push").at(0))["records"][0]["local_id"], 5);
    EXPECT_EQ(seen, (Progress{{"push", 0, 4}, {"push", 3, 4}, {"push", 4, 4}}));
    EXPECT_EQ(count("WHERE is_synced = 0 AND deleted_at IS NULL"), 0);
    EXPECT_EQ(server_records(env, user).size(), 5u);
    // Every batch got through this time, so the sync time is stamped.
    EXPECT_TRUE(sync_state("last_sync_time"));
}

TEST(SyncNow, ReportsProgressAndStampsTheTimeOnlyWhenAllOfItCompleted) {
    AccountEnv env;
    env.sign_in();
    BatchSize batch(2);
    for (int i = 1; i <= 3; ++i) velnor::testing::insert(sample_record(i));
    ASSERT_TRUE(cs::sync_push().has_value());
    // Removes the stamp left by the setup push, so the test sees whether sync_now writes one.
    exec_sql("DELETE FROM sync_state WHERE key = 'last_sync_time'");
    for (int i = 4; i <= 6; ++i) velnor::testing::insert(sample_record(i));
    env.api.sync().set_page_size(2);

    // Three server changes in two pages, then the push's second batch fails.
    ScriptedReply down(503, R"({"error":"Maintenance"})");
    down.after = 1;
    env.api.script("POST", "/api/sync/push", down);
    Progress seen;
    auto failed = cs::sync_now(recorder(seen));
    EXPECT_EQ(failed.error(), "Maintenance");
    // Pull events carry no total because the pages do not say how much remains. The push knows its
    // three records, and its last event comes after the first batch of two.
    EXPECT_EQ(seen, (Progress{{"pull", 0, std::nullopt}, {"pull", 2, std::nullopt}, {"pull", 3, std::nullopt},
                              {"push", 0, 3}, {"push", 2, 3}}));
    EXPECT_EQ(sync_state("sync_cursor"), "3");  // the pages stay applied
    EXPECT_FALSE(sync_state("last_sync_time"));
    // Record 6 remains unsent.
    EXPECT_EQ(cs::get_sync_status()->pending_changes, 1u);

    seen.clear();
    auto done = cs::sync_now(recorder(seen));
    ASSERT_TRUE(done.has_value()) << done.error();
    // The pull brings back the two records the first batch sent; the push sends the one left.
    EXPECT_EQ(seen, (Progress{{"pull", 0, std::nullopt}, {"pull", 2, std::nullopt}, {"push", 0, 1}, {"push", 1, 1}}));
    EXPECT_EQ(done->pending_changes, 0u);
    ASSERT_TRUE(done->last_sync_time);
    EXPECT_EQ(done->last_sync_time, sync_state("last_sync_time"));

    // The event's payload.
    EXPECT_EQ(cs::to_json(cs::SyncProgress{"pull", 2, std::nullopt}), R"({"phase":"pull","done":2,"total":null})");
    EXPECT_EQ(cs::to_json(cs::SyncProgress{"push", 1, 3}), R"({"phase":"push","done":1,"total":3})");
}

TEST(SyncLock, ConcurrentSyncsSendEachRecordOnce) {
    AccountEnv env;
    std::int64_t user = 0;
    env.sign_in("ann@example.com", &user);
    for (int i = 1; i <= 5; ++i) velnor::testing::insert(sample_record(i));
    std::vector<std::thread> threads;
    std::vector<std::string> errors(4);
    // Two threads run sync_now and two run sync_push at the same time. Syncs are serialised, so
    // each record goes out in exactly one push and the service holds no duplicates.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            if (t % 2) {
                auto r = cs::sync_now();
                if (!r.has_value()) errors[t] = r.error();
            } else {
                auto r = cs::sync_push();
                if (!r.has_value()) errors[t] = r.error();
            }
        });
    }
    for (auto& t : threads) t.join();
    // Waiting syncs do not fail: every thread ends without an error.
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(server_records(env, user).size(), 5u);
    EXPECT_EQ(count("WHERE is_synced = 1"), 5);
    std::size_t sent = 0;
    for (const auto& p : env.api.requests("POST", "/api/sync/push")) sent += body_of(p)["records"].size();
    EXPECT_EQ(sent, 5u);
}

TEST(SyncLock, ADeleteDuringAPushWaitsAndIsPushedNextTime) {
    AccountEnv env;
    std::int64_t user = 0;
    env.sign_in("ann@example.com", &user);
    std::int64_t id = velnor::testing::insert(sample_record(1));

    std::future<velnor::CommandResult> deletion;
    std::future_status while_pushing = std::future_status::ready;
    // on_push runs while the fake handles the push, so the sync is still in progress. It starts a
    // delete on another thread and waits up to 300 ms for it.
    env.api.sync().on_push([&] {
        deletion = std::async(std::launch::async, [id] { return h::delete_record(id); });
        while_pushing = deletion.wait_for(std::chrono::milliseconds(300));
    });
    auto pushed = cs::sync_push();
    env.api.sync().on_push({});
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    ASSERT_TRUE(deletion.valid());
    EXPECT_EQ(while_pushing, std::future_status::timeout);  // the delete waited for the push
    ASSERT_TRUE(deletion.get().ok());

    // The row was marked first, so the delete kept it as a pending deletion.
    FitTestRecord r = row(id);
    ASSERT_TRUE(r.sync_id);
    EXPECT_TRUE(r.deleted_at);
    // A set deleted_at with is_synced 0 is the pending-deletion state that the next push sends.
    EXPECT_EQ(r.is_synced, 0);
    ASSERT_TRUE(cs::sync_push().has_value());
    auto on_server = server_records(env, user);
    ASSERT_EQ(on_server.size(), 1u);
    // The service keeps the record, marked deleted, instead of dropping it.
    EXPECT_TRUE(on_server[0].deleted_at);
    // The next pull lists the deletion and the row goes.
    ASSERT_TRUE(cs::sync_pull().has_value());
    EXPECT_EQ(count(""), 0);
}

TEST(SyncFull, SendsEveryLiveRecordAndStoresTheServiceSet) {
    AccountEnv env;
    std::int64_t user = 0;
    env.sign_in("ann@example.com", &user);
    velnor::testing::insert(sample_record(1));
    velnor::testing::insert(sample_record(2));
    ASSERT_TRUE(cs::sync_push().has_value());
    velnor::testing::insert(sample_record(3));
    ASSERT_TRUE(h::delete_record(1).ok());  // soft-deleted: not sent by a full sync
    env.api.clear_requests();

    auto r = h::sync_full();
    ASSERT_TRUE(r.ok()) << r.error_text();
    auto body = body_of(env.api.requests("POST", "/api/sync/full").at(0));
    // The full request has only the records key.
    ASSERT_EQ(body.size(), 1u);
    ASSERT_EQ(body["records"].size(), 2u);  // 3 and 2, newest first; the service takes both (seq 3, 4)
    // The service answers 1, 2 and 3: 2 overwrites its row, 1 stays deleted (its deletion is not yet
    // pushed), and the unsynced row 3 takes the id made for the request.
    EXPECT_EQ(r.json(), "{\"pulled_count\":1,\"updated_count\":1,\"deleted_count\":0,\"cursor\":\"4\",\"has_more\":false}");
    EXPECT_TRUE(row(1).deleted_at);
    EXPECT_EQ(row(3).is_synced, 1);
    // No row is added: 2 and 3 match their own copies, and 1 remains as a pending deletion.
    EXPECT_EQ(count(""), 3);

    // With no live records an empty list is still sent.
    exec_sql("DELETE FROM fit_tests");
    env.api.clear_requests();
    // The store was emptied with raw SQL, so the full sync brings back the three records the
    // service holds.
    ASSERT_TRUE(cs::sync_full().has_value());
    EXPECT_EQ(env.api.requests("POST", "/api/sync/full").at(0).body, "{\"records\":[]}");
    EXPECT_EQ(count(""), 3);
}

TEST(SyncPush, AHashThatDoesNotMatchIsRefusedByTheService) {
    AccountEnv env;
    std::int64_t user = 0;
    env.sign_in("ann@example.com", &user);
    // The service checks each hash: a well-formed push passes, a tampered one is refused whole.
    velnor::testing::insert(sample_record(1));
    ASSERT_TRUE(cs::sync_push().has_value());
    // serve drives the fake's handler directly with a hash that does not match record_data, and
    // the whole push is refused with 400.
    auto a = env.api.sync().serve(user, "POST", "/api/sync/push", "",
                                  R"({"records":[{"sync_id":null,"local_id":1,"record_data":"{}","record_hash":"00","updated_at":"t"}],"deleted":[]})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"Record hash mismatch"})");
}

}  // namespace

// ---- Two devices, one account -------------------------------------------------------------------

namespace {

// A credential store that lends a device's own items to the process.
class Lent : public velnor::platform::CredentialStore {
public:
    // Forwards each call to a MemoryCredentialStore owned by TwoDevices. The process-wide store
    // can then be swapped per device while each device's items survive the swap.
    explicit Lent(velnor::platform::MemoryCredentialStore& s) : s_(s) {}
    velnor::Result<std::optional<std::string>> read(std::string_view item) override { return s_.read(item); }
    velnor::Result<void> write(std::string_view item, std::string_view secret) override { return s_.write(item, secret); }
    velnor::Result<void> remove(std::string_view item) override { return s_.remove(item); }

private:
    velnor::platform::MemoryCredentialStore& s_;
};

// Two installations signed in to one account of the fake service; one of them at a time is the
// process's store.
class TwoDevices {
public:
    // Points the API at the fake and adds one user. Then, for each device in turn, it stores fresh
    // tokens and a distinct auth_device_id in that device's own store and database.
    TwoDevices() {
        ::setenv("VELNOR_API_BASE_URL", api.base_url().c_str(), 1);
        user = api.add_user("ann@example.com", "password-1");
        for (int d = 0; d < 2; ++d) {
            use(d);
            auto t = api.issue_tokens("ann@example.com");
            EXPECT_TRUE(velnor::commands::api::store_auth_data(t.access_token, t.refresh_token,
                                                                {user, "ann@example.com", true}));
            EXPECT_TRUE(db([&](Connection& c) {
                return q::set_setting(c, "auth_device_id", d == 0 ? "device-a" : "device-b");
            }));
        }
    }
    // Closes the store and clears the credential override and base URL, so later tests start from
    // process defaults.
    ~TwoDevices() {
        conn::reset_for_testing();
        velnor::platform::set_credential_store_for_testing(nullptr);
        ::unsetenv("VELNOR_API_BASE_URL");
    }
    // Closes the open database before pointing credentials and storage at the other device's item
    // set and file.
    void use(int d) {
        conn::reset_for_testing();
        velnor::platform::set_credential_store_for_testing(std::make_unique<Lent>(credentials[d]));
        auto r = conn::init_database_at(dir / (d == 0 ? "a.sqlite" : "b.sqlite"));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Identity numbers of the rows that are not soft-deleted.
    std::set<std::string> live_ids() {
        std::set<std::string> out;
        for (const auto& r : all_rows())
            if (!r.deleted_at) out.insert(r.id_number);
        return out;
    }

    velnor::testing::FakeApi api;
    velnor::testing::TempDir dir{"velnor-devices"};
    velnor::platform::MemoryCredentialStore credentials[2];
    std::int64_t user = 0;
};

constexpr int A = 0, B = 1;

TEST(SyncDevices, RecordsAndDeletionsTravelBetweenTwoDevices) {
    TwoDevices d;
    d.use(A);
    std::int64_t a1 = velnor::testing::insert(sample_record(1));
    velnor::testing::insert(sample_record(2));
    // A syncs its two records. B then pulls them and pushes its own.
    ASSERT_TRUE(cs::sync_now().has_value());

    d.use(B);
    velnor::testing::insert(sample_record(3));
    auto b = cs::sync_now();
    ASSERT_TRUE(b.has_value()) << b.error();
    // B ends with three synced rows and nothing pending.
    EXPECT_EQ(*b, (cs::SyncStatusInfo{true, b->last_sync_time, 0, 3, 3}));
    EXPECT_EQ(d.live_ids(), (std::set<std::string>{"ID1", "ID2", "ID3"}));

    d.use(A);
    ASSERT_TRUE(cs::sync_now().has_value());
    EXPECT_EQ(d.live_ids(), (std::set<std::string>{"ID1", "ID2", "ID3"}));
    EXPECT_EQ(count(""), 3);  // its own records came back under their ids, not as copies
    std::string s1 = *row(a1).sync_id;

    // Deleted on A and pushed: gone on B after its pull, and on A after its next pull.
    ASSERT_TRUE(h::delete_record(a1).ok());
    ASSERT_TRUE(cs::sync_push().has_value());
    EXPECT_EQ(count(""), 3);  // still a pending deletion here

    d.use(B);
    auto pulled = cs::sync_pull();
    ASSERT_TRUE(pulled.has_value()) << pulled.error();
    // B removes the row on pull because the service lists its sync id as deleted.
    EXPECT_EQ(pulled->deleted_count, 1u);
    EXPECT_EQ(d.live_ids(), (std::set<std::string>{"ID2", "ID3"}));
    EXPECT_EQ(count("WHERE sync_id = '" + s1 + "'"), 0);

    d.use(A);
    ASSERT_TRUE(cs::sync_now().has_value());
    // A's own pull now lists the deletion, so its pending row goes.
    EXPECT_EQ(count(""), 2);
    auto status = cs::get_sync_status();
    EXPECT_EQ(status->pending_changes, 0u);
    EXPECT_EQ(status->synced_count, 2u);

    auto on_server = d.api.sync().records(d.user);
    ASSERT_EQ(on_server.size(), 3u);
    // The service keeps the deleted record with deleted_at set, so it still holds three, one of
    // them deleted.
    EXPECT_EQ(std::count_if(on_server.begin(), on_server.end(), [](const auto& r) { return r.deleted_at.has_value(); }),
              1);
}

TEST(SyncDevices, TheSameTestDoesNotPileUpOnTheServer) {
    TwoDevices d;
    d.use(A);
    velnor::testing::insert(sample_record(1));
    ASSERT_TRUE(cs::sync_now().has_value());

    // The same test imported (or restored) on B before B first synchronises: B's row takes the
    // server's record instead of being sent as a second one.
    d.use(B);
    // sample_record(1) has the same data as A's row, so B's pull matches it to the service's
    // record instead of sending a copy.
    velnor::testing::insert(sample_record(1));
    auto b = cs::sync_now();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(d.api.sync().records(d.user).size(), 1u);
    EXPECT_EQ(*b, (cs::SyncStatusInfo{true, b->last_sync_time, 0, 1, 1}));

    // A full sync matches the unsynced row it sent, so the next push has nothing to resend.
    velnor::testing::insert(sample_record(2));
    // The full sync sends the unsynced record 2 under an id made for the request, and the reply's
    // copy is matched back to that row.
    ASSERT_TRUE(cs::sync_full().has_value());
    ASSERT_TRUE(cs::sync_now().has_value());
    EXPECT_EQ(d.api.sync().records(d.user).size(), 2u);
    EXPECT_EQ(count("WHERE is_synced = 1"), 2);
    EXPECT_EQ(count(""), 2);
}

TEST(SyncDevices, ADeletionNotYetPushedSurvivesThePullBeforeThePush) {
    TwoDevices d;
    d.use(A);
    std::int64_t id = velnor::testing::insert(sample_record(1));
    ASSERT_TRUE(cs::sync_push().has_value());  // on the server; A has not pulled it yet
    ASSERT_TRUE(h::delete_record(id).ok());
    auto a = cs::sync_now();  // pulls the record first, then pushes
    ASSERT_TRUE(a.has_value()) << a.error();
    // The pull brought this row's record back, but the unpushed local deletion stands, and the
    // push then sends it.
    EXPECT_TRUE(row(id).deleted_at);
    auto on_server = d.api.sync().records(d.user);
    ASSERT_EQ(on_server.size(), 1u);
    EXPECT_TRUE(on_server[0].deleted_at);

    d.use(B);
    ASSERT_TRUE(cs::sync_now().has_value());
    // B pulls a record the service already holds as deleted and keeps no live row.
    EXPECT_TRUE(d.live_ids().empty());
}

}  // namespace
