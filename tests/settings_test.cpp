/*
 * Tests the key-value settings queries, the separate sync-state table, resetting, and the move of
 * session tokens from legacy settings rows into a credential store. Small helpers wrap
 * conn::with_connection so that each check is one query on a connection. setting and raw_row
 * dereference the Result, so they assume the call succeeded. raw_row reads the settings table
 * directly, so tests can see rows the query layer hides. Every database test creates a TempStore
 * first and keeps it alive for the whole test.
 */
#include "database/settings.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/store_fixtures.hpp"

using velnor::Result;
using velnor::database::Connection;
using velnor::platform::MemoryCredentialStore;
using velnor::testing::exec_sql;
using velnor::testing::TempStore;
namespace q = velnor::database::queries;
namespace keys = velnor::database::keys;
namespace conn = velnor::database::connection;

namespace {

// Forwards the callable to with_connection, so lambdas that capture by reference run inside it and
// return whatever Result that call yields.
template <class F>
auto db(F&& f) {
    return conn::with_connection(std::forward<F>(f));
}

std::optional<std::string> setting(std::string_view key) {
    return *db([&](Connection& c) { return q::get_setting(c, key); });
}

void set(std::string_view key, std::string_view value) {
    // ASSERT_TRUE inside a void helper returns only from this helper, so the calling test carries
    // on after a failed write.
    ASSERT_TRUE(db([&](Connection& c) { return q::set_setting(c, key, value); }).has_value());
}

std::optional<std::string> raw_row(std::string_view key) {
    return *db([&](Connection& c) -> Result<std::optional<std::string>> {
        auto stmt = c.prepare("SELECT value FROM settings WHERE key = ?");
        if (!stmt) return std::unexpected(std::move(stmt).error());
        VELNOR_TRY(stmt->bind_text(1, key));
        // step() yields a Result of bool; false means no row matched, which becomes an empty
        // optional rather than an error.
        if (!*stmt->step()) return std::optional<std::string>();
        return std::optional<std::string>(std::string(stmt->column_text(0)));
    });
}

TEST(Settings, ReadWriteAndUpsert) {
    TempStore store;
    EXPECT_EQ(setting("theme"), std::nullopt);
    set("theme", "");
    EXPECT_EQ(setting("theme"), "");
    // Backdates the stamp so the next set can be shown to refresh updated_at in place rather than
    // insert a second row.
    exec_sql("UPDATE settings SET updated_at = '2000-01-01 00:00:00'");
    set("theme", "{\"mode\":\"dark\"}");
    EXPECT_EQ(setting("theme"), "{\"mode\":\"dark\"}");
    // Only a theme row stamped after the backdated time is counted, so 1 means the upsert kept a
    // single row and rewrote its time.
    auto rows = db([](Connection& c) {
        return velnor::database::query_int64(
            c, "SELECT COUNT(*) FROM settings WHERE key = 'theme' AND updated_at > '2000-01-01 00:00:00'");
    });
    EXPECT_EQ(*rows, 1);  // one row, restamped
    set("Theme", "other");
    EXPECT_EQ(setting("theme"), "{\"mode\":\"dark\"}");  // letter case makes another key
    EXPECT_EQ(setting("Theme"), "other");
}

TEST(Settings, TokenKeysNeverComeBackFromTheSettingsReads) {
    TempStore store;
    EXPECT_TRUE(db([](Connection& c) { return q::get_all_settings(c); })->empty());
    // The rows bypass set_setting. The two token keys must be hidden by both get_all_settings and
    // get_setting, while auth_user_email and the other keys still come back.
    exec_sql("INSERT INTO settings (key, value) VALUES ('auth_access_token', 'A'), ('auth_refresh_token', 'R'), "
             "('auth_user_email', 'a@b.c'), ('showDeleteButton', 'true')");
    auto all = *db([](Connection& c) { return q::get_all_settings(c); });
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"auth_user_email", "a@b.c"}, {"showDeleteButton", "true"}}));
    EXPECT_EQ(setting(keys::AUTH_ACCESS_TOKEN), std::nullopt);
    EXPECT_EQ(setting(keys::AUTH_REFRESH_TOKEN), std::nullopt);
}

TEST(Settings, UnreadableValueFailsTheRead) {
    TempStore store;
    // x'00ff' is stored as a blob, which the text read rejects; both the single read and the full
    // read fail with a Database error instead of skipping the row.
    exec_sql("INSERT INTO settings (key, value) VALUES ('blob', x'00ff')");
    auto one = db([](Connection& c) { return q::get_setting(c, "blob"); });
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().to_string(), "Database error: Invalid column type Blob at index: 0, name: value");
    auto all = db([](Connection& c) { return q::get_all_settings(c); });
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind(), velnor::AppError::Kind::Database);
}

TEST(SyncState, CursorDefaultAndRawValues) {
    TempStore store;
    // With no stored cursor the epoch string is returned; once a cursor is set, even an empty
    // string comes back as it is.
    EXPECT_EQ(*db([](Connection& c) { return q::get_sync_cursor(c); }), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(*db([](Connection& c) { return q::get_sync_state(c, keys::SYNC_ENABLED); }), std::nullopt);
    ASSERT_TRUE(db([](Connection& c) { return q::set_sync_state(c, keys::SYNC_CURSOR, ""); }).has_value());
    EXPECT_EQ(*db([](Connection& c) { return q::get_sync_cursor(c); }), "");
    ASSERT_TRUE(db([](Connection& c) { return q::set_sync_state(c, keys::SYNC_CURSOR, "2024-05-01T00:00:00Z"); }).has_value());
    EXPECT_EQ(*db([](Connection& c) { return q::get_sync_cursor(c); }), "2024-05-01T00:00:00Z");
    // The two tables are separate.
    EXPECT_EQ(setting(keys::SYNC_CURSOR), std::nullopt);
}

TEST(ResetSettings, RemovesRowsAndTokensButNotSyncState) {
    TempStore store;
    MemoryCredentialStore creds;
    ASSERT_TRUE(q::store_session_tokens(creds, "A", "R").has_value());
    set("theme", "dark");
    set(keys::AUTH_DEVICE_ID, "d");
    ASSERT_TRUE(db([](Connection& c) { return q::set_sync_state(c, keys::LAST_SYNC_TIME, "t"); }).has_value());

    // A credential-store failure is answered after the rows are already reset.
    creds.fail_with("keyring locked");
    auto failed = db([&](Connection& c) { return q::reset_settings(c, creds); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "Authentication error: keyring locked");
    // The settings rows are already gone even though the call reported the credential failure.
    EXPECT_EQ(setting("theme"), std::nullopt);
    creds.fail_with(std::nullopt);
    set("theme", "dark");

    // With the failure cleared, reset removes every settings row, the device id included, and both
    // token items, while the sync_state row written earlier survives.
    ASSERT_TRUE(db([&](Connection& c) { return q::reset_settings(c, creds); }).has_value());
    EXPECT_TRUE(db([](Connection& c) { return q::get_all_settings(c); })->empty());
    EXPECT_EQ(setting(keys::AUTH_DEVICE_ID), std::nullopt);
    EXPECT_TRUE(creds.items().empty());
    for (auto key : {keys::AUTH_ACCESS_TOKEN, keys::AUTH_REFRESH_TOKEN}) {
        EXPECT_EQ(*db([&](Connection& c) { return q::read_session_token(c, creds, key); }), std::nullopt);
    }
    EXPECT_EQ(*db([](Connection& c) { return q::get_sync_state(c, keys::LAST_SYNC_TIME); }), "t");
}

TEST(SessionTokens, ReadingMovesLegacyRows) {
    struct Case {
        const char* what;
        std::string_view key;
        std::optional<std::string> item_before, row_before;
        std::optional<std::string> answer, item_after, row_after;
    };
    // Each case gives the credential item and legacy row before the read, then the answer and both
    // states after it. Traced for "legacy row, no item": the read returns OLD, writes OLD to the
    // item and empties the row to "". An empty item counts as absent, and an emptied row is not
    // moved again.
    const Case cases[] = {
        {"nothing anywhere", keys::AUTH_ACCESS_TOKEN, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {"empty item", keys::AUTH_ACCESS_TOKEN, "", std::nullopt, std::nullopt, "", std::nullopt},
        {"item only", keys::AUTH_REFRESH_TOKEN, "R1", std::nullopt, "R1", "R1", std::nullopt},
        {"legacy row, no item", keys::AUTH_REFRESH_TOKEN, std::nullopt, "OLD", "OLD", "OLD", ""},
        {"legacy row, empty item", keys::AUTH_ACCESS_TOKEN, "", "OLD", "OLD", "OLD", ""},
        {"legacy row and item", keys::AUTH_ACCESS_TOKEN, "NEW", "OLD", "NEW", "NEW", ""},
        {"emptied row", keys::AUTH_ACCESS_TOKEN, std::nullopt, "", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // A fresh store and credential store per case keep one case's rows and items from reaching
        // the next.
        TempStore store;
        MemoryCredentialStore creds;
        if (c.item_before) {
            ASSERT_TRUE(creds.write(c.key, *c.item_before).has_value());
        }
        if (c.row_before) set(c.key, *c.row_before);
        // The second round checks that reading again changes nothing: the row stays "" and the
        // same answer comes from the item.
        for (int round = 0; round < 2; ++round) {  // the second read answers the same from the item
            auto r = db([&](Connection& x) { return q::read_session_token(x, creds, c.key); });
            ASSERT_TRUE(r.has_value()) << c.what;
            EXPECT_EQ(*r, c.answer) << c.what << " round " << round;
            EXPECT_EQ(*creds.read(c.key), c.item_after) << c.what;
            EXPECT_EQ(raw_row(c.key), c.row_after) << c.what;
        }
        // The other token is never touched.
        const auto other = c.key == keys::AUTH_ACCESS_TOKEN ? keys::AUTH_REFRESH_TOKEN : keys::AUTH_ACCESS_TOKEN;
        EXPECT_EQ(*creds.read(other), std::nullopt) << c.what;
    }
}

TEST(SessionTokens, FailedItemWriteLeavesTheLegacyRow) {
    TempStore store;
    MemoryCredentialStore creds;
    set(keys::AUTH_ACCESS_TOKEN, "OLD");
    creds.fail_with("no keyring");
    // The item write fails, so the read reports an Authentication error and the legacy row must
    // stay as it was.
    auto r = db([&](Connection& x) { return q::read_session_token(x, creds, keys::AUTH_ACCESS_TOKEN); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Authentication error: no keyring");
    EXPECT_EQ(raw_row(keys::AUTH_ACCESS_TOKEN), "OLD");
}

TEST(SessionTokens, StoreAndClear) {
    MemoryCredentialStore creds;
    ASSERT_TRUE(q::clear_session_tokens(creds).has_value());  // nothing to remove is fine
    ASSERT_TRUE(q::store_session_tokens(creds, "A1", "R1").has_value());
    // A second store overwrites both items instead of adding to them, so only A2 and R2 remain.
    ASSERT_TRUE(q::store_session_tokens(creds, "A2", "R2").has_value());
    EXPECT_EQ(creds.items(), (std::map<std::string, std::string, std::less<>>{{"auth_access_token", "A2"},
                                                                               {"auth_refresh_token", "R2"}}));
    ASSERT_TRUE(q::clear_session_tokens(creds).has_value());
    EXPECT_TRUE(creds.items().empty());
    creds.fail_with("down");
    // With the store failing, store_session_tokens returns the failure text as an Authentication
    // error.
    EXPECT_EQ(q::store_session_tokens(creds, "A", "R").error().to_string(), "Authentication error: down");
}

}  // namespace
