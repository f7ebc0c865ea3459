/*
 * Tests the sync queries directly against a fresh temporary store. Each test inserts rows with the
 * shared fixture, then forces sync_id, is_synced, updated_at and deleted_at with raw SQL. The
 * states covered are a new local row, a synchronised row, a soft deletion awaiting push, a soft
 * deletion the service already took, and a row whose is_synced is NULL. The assertions pin which
 * states each count and list includes, the order of pending records, and how inserts, updates and
 * deletes keyed by sync id treat duplicates, unknown ids and clashes.
 */
#include <gtest/gtest.h>

#include <set>

#include "database/connection.hpp"
#include "database/queries.hpp"
#include "support/store_fixtures.hpp"

using velnor::Result;
using velnor::database::Connection;
using velnor::database::models::FitTestRecord;
using velnor::testing::exec_sql;
using velnor::testing::sample_record;
using velnor::testing::TempStore;
namespace q = velnor::database::queries;
namespace conn = velnor::database::connection;

namespace {

// Runs f on the store's connection and returns its Result unchanged.
template <class F>
auto db(F&& f) {
    return conn::with_connection(std::forward<F>(f));
}

// Maps records to their ids, with -1 for a record without one. A failed query is flagged and an
// empty list returned, so the comparison that follows also fails.
std::vector<std::int64_t> ids_of(const Result<std::vector<FitTestRecord>>& r) {
    EXPECT_TRUE(r.has_value());
    std::vector<std::int64_t> out;
    if (r) {
        for (const auto& rec : *r) out.push_back(rec.id.value_or(-1));
    }
    return out;
}

// where is appended as raw SQL, so an empty string counts every row, soft deletions included.
std::int64_t count(const std::string& where) {
    return *db([&](Connection& c) { return velnor::database::query_int64(c, "SELECT COUNT(*) FROM fit_tests " + where); });
}

// Five rows, one in each state the store knows.
//   1 new local            2 synchronised live        3 soft-deleted, not pushed
//   4 soft-deleted, taken  5 is_synced NULL (written by an older version)
void seed_states() {
    // Rows get ids 1 to 5 in insertion order, which the state table above depends on.
    for (int i = 1; i <= 5; ++i) velnor::testing::insert(sample_record(i));
    exec_sql("UPDATE fit_tests SET sync_id = 'S2', is_synced = 1, updated_at = '2024-02-01T00:00:00Z' WHERE id = 2");
    exec_sql("UPDATE fit_tests SET sync_id = 'S3', is_synced = 0, updated_at = '2024-01-01 00:00:00', "
             "deleted_at = '2024-01-01 00:00:00' WHERE id = 3");
    exec_sql("UPDATE fit_tests SET sync_id = 'S4', is_synced = 1, updated_at = '2024-01-02 00:00:00', "
             "deleted_at = '2024-01-02 00:00:00' WHERE id = 4");
    // Row 5 shows up in the live count below but in neither the synced count nor the pending
    // count.
    exec_sql("UPDATE fit_tests SET is_synced = NULL WHERE id = 5");
}

TEST(SyncQueries, CountsAndListsOverTheRowStates) {
    TempStore store;
    seed_states();
    EXPECT_EQ(*db([](Connection& c) { return q::get_record_count(c); }), 3);          // 1, 2, 5
    EXPECT_EQ(*db([](Connection& c) { return q::get_synced_count(c); }), 1);          // 2
    EXPECT_EQ(*db([](Connection& c) { return q::get_pending_sync_count(c); }), 2);    // 1, 3
    EXPECT_EQ(ids_of(db([](Connection& c) { return q::get_records_pending_sync(c); })),
              (std::vector<std::int64_t>{1, 3}));  // NULL updated_at first
    EXPECT_EQ(ids_of(db([](Connection& c) { return q::get_soft_deleted_records(c); })), (std::vector<std::int64_t>{3}));
    // Only a soft deletion already marked synced is purged. Row 3 waits for its push, and a second
    // purge finds nothing.
    EXPECT_EQ(*db([](Connection& c) { return q::purge_synced_deletions(c); }), 1u);  // 4
    EXPECT_EQ(count("WHERE id = 4"), 0);
    EXPECT_EQ(count("WHERE id = 3"), 1);
    EXPECT_EQ(*db([](Connection& c) { return q::purge_synced_deletions(c); }), 0u);
}

TEST(SyncQueries, PendingOrderIsByUpdatedAtThenId) {
    TempStore store;
    for (int i = 1; i <= 5; ++i) velnor::testing::insert(sample_record(i));
    // Rows 3 and 5 keep a NULL updated_at and sort first, by id. Row 2 comes next with the earlier
    // time. Rows 1 and 4 tie on time and are ordered by id.
    exec_sql("UPDATE fit_tests SET updated_at = '2024-03-01 00:00:00' WHERE id IN (1, 4)");
    exec_sql("UPDATE fit_tests SET updated_at = '2024-01-01 00:00:00' WHERE id = 2");
    EXPECT_EQ(ids_of(db([](Connection& c) { return q::get_records_pending_sync(c); })),
              (std::vector<std::int64_t>{3, 5, 2, 1, 4}));
}

TEST(SyncQueries, MarkingAPushedRow) {
    TempStore store;
    seed_states();
    ASSERT_TRUE(db([](Connection& c) { return q::mark_record_synced(c, 1, "S1"); }).has_value());
    // Marking also stamps updated_at, which the fresh row lacked.
    EXPECT_EQ(count("WHERE id = 1 AND sync_id = 'S1' AND is_synced = 1 AND updated_at IS NOT NULL AND "
                    "deleted_at IS NULL"),
              1);
    // A pushed deletion keeps its deleted_at.
    ASSERT_TRUE(db([](Connection& c) { return q::mark_record_synced(c, 3, "S3"); }).has_value());
    EXPECT_EQ(count("WHERE id = 3 AND is_synced = 1 AND deleted_at = '2024-01-01 00:00:00'"), 1);
    // A missing id changes nothing; a sync id another row holds is refused by the unique index.
    EXPECT_TRUE(db([](Connection& c) { return q::mark_record_synced(c, 99, "S99"); }).has_value());
    auto clash = db([](Connection& c) { return q::mark_record_synced(c, 5, "S2"); });
    ASSERT_FALSE(clash.has_value());
    // The error text is SQLite's constraint message behind the "Database error: " prefix.
    EXPECT_EQ(clash.error().to_string(), "Database error: UNIQUE constraint failed: fit_tests.sync_id");
    // The refused update leaves row 5 untouched.
    EXPECT_EQ(count("WHERE id = 5 AND sync_id IS NULL"), 1);
}

TEST(SyncQueries, ApplyingPulledRecords) {
    TempStore store;
    seed_states();
    const auto total = count("");

    // An exact duplicate of a stored row (soft-deleted ones included) is not inserted.
    for (int n : {1, 3}) {
        // A pulled record equal in data to a stored one returns 0 instead of a new id. The stored
        // row keeps its own sync state, as the checks after the loop show.
        auto r = db([&](Connection& c) { return q::insert_record_from_server(c, sample_record(n), "NEW", "t"); });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, 0) << n;
    }
    EXPECT_EQ(count(""), total);
    EXPECT_EQ(count("WHERE id = 1 AND sync_id IS NULL AND is_synced = 0"), 1);

    // The pulled id, created_at and deleted_at are all ignored. The row gets a new local id and
    // created_at, is stored live and synced, and takes the updated_at passed in.
    auto pulled = sample_record(10);
    pulled.id = 777;
    pulled.created_at = "2000-01-01 00:00:00";
    pulled.deleted_at = "gone";
    auto id = db([&](Connection& c) { return q::insert_record_from_server(c, pulled, "S10", "2024-06-01T10:00:00Z"); });
    ASSERT_TRUE(id.has_value());
    EXPECT_GT(*id, 5);
    auto stored = db([&](Connection& c) { return q::get_record_by_sync_id(c, "S10"); });
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->id, *id);
    EXPECT_EQ((*stored)->is_synced, 1);
    EXPECT_EQ((*stored)->updated_at, "2024-06-01T10:00:00Z");
    EXPECT_EQ((*stored)->deleted_at, std::nullopt);
    EXPECT_NE((*stored)->created_at, "2000-01-01 00:00:00");
    EXPECT_EQ((*stored)->last_name, pulled.last_name);

    // A sync id already in the table: refused, nothing inserted.
    auto clash = db([&](Connection& c) { return q::insert_record_from_server(c, sample_record(11), "S2", "t"); });
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error().kind(), velnor::AppError::Kind::Database);
    // The +1 is only the S10 insert; the clashing insert added nothing.
    EXPECT_EQ(count(""), total + 1);
}

TEST(SyncQueries, UpdatingAndRemovingBySyncId) {
    TempStore store;
    seed_states();
    auto changed = sample_record(20);
    // Updating by sync id rewrites row 3's data fields, clears its soft deletion, and marks it
    // synced with the given time.
    ASSERT_TRUE(db([&](Connection& c) { return q::update_record_from_server(c, "S3", changed, "2024-07-07T00:00:00Z"); }).has_value());
    auto r = *db([](Connection& c) { return q::get_record_by_sync_id(c, "S3"); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, 3);                 // same row
    EXPECT_EQ(r->deleted_at, std::nullopt);  // brought back to life
    EXPECT_EQ(r->is_synced, 1);
    EXPECT_EQ(r->updated_at, "2024-07-07T00:00:00Z");
    EXPECT_EQ(r->last_name, changed.last_name);
    EXPECT_EQ(r->overall_fit_factor, changed.overall_fit_factor);

    const auto total = count("");
    // An unknown sync id is not an error and inserts nothing, so Smith20 still matches only row 3.
    EXPECT_TRUE(db([&](Connection& c) { return q::update_record_from_server(c, "nobody", changed, "t"); }).has_value());
    EXPECT_EQ(count("WHERE last_name = 'Smith20'"), 1);

    // A soft-deleted row answers with deleted_at set; an unknown id answers none.
    auto soft = *db([](Connection& c) { return q::get_record_by_sync_id(c, "S4"); });
    ASSERT_TRUE(soft.has_value());
    EXPECT_EQ(soft->deleted_at, "2024-01-02 00:00:00");
    EXPECT_FALSE(db([](Connection& c) { return q::get_record_by_sync_id(c, "nobody"); })->has_value());

    // Deleting by sync id removes the live S2 and the soft-deleted S4 alike. The unknown id
    // succeeds without effect, hence two fewer rows.
    for (const char* sid : {"S2", "S4", "nobody"}) {
        EXPECT_TRUE(db([&](Connection& c) { return q::delete_record_by_sync_id(c, sid); }).has_value()) << sid;
    }
    EXPECT_EQ(count(""), total - 2);
}

}  // namespace
