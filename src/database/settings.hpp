#pragma once
// The settings and sync-state stores: opaque text values under exact text keys in tables settings and
// sync_state, all written with one upsert; and the two session tokens, which live in the credential
// store and never as readable settings rows.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "platform/credential_store.hpp"

namespace velnor::database::keys {

// Held in the credential store; rows of these names come only from earlier versions.
inline constexpr std::string_view AUTH_ACCESS_TOKEN = "auth_access_token";
inline constexpr std::string_view AUTH_REFRESH_TOKEN = "auth_refresh_token";
// settings: the signed-in user (empty after sign-out) and this installation's device id.
inline constexpr std::string_view AUTH_USER_ID = "auth_user_id";
inline constexpr std::string_view AUTH_USER_EMAIL = "auth_user_email";
inline constexpr std::string_view AUTH_EMAIL_VERIFIED = "auth_email_verified";
inline constexpr std::string_view AUTH_DEVICE_ID = "auth_device_id";
// sync_state
inline constexpr std::string_view LAST_SYNC_TIME = "last_sync_time";
inline constexpr std::string_view SYNC_ENABLED = "sync_enabled";  // "true"/"false"; no row = enabled
inline constexpr std::string_view SYNC_CURSOR = "sync_cursor";
inline constexpr std::string_view DEFAULT_SYNC_CURSOR = "1970-01-01T00:00:00.000Z";

constexpr bool is_session_token(std::string_view key) { return key == AUTH_ACCESS_TOKEN || key == AUTH_REFRESH_TOKEN; }

}  // namespace velnor::database::keys

namespace velnor::database::queries {

// The value of a settings row, or none; always none for the two session-token keys.
Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key);
// Inserts the row or replaces its value, stamping updated_at.
Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value);
// Every settings row but the two session-token keys.
Result<std::map<std::string, std::string>> get_all_settings(Connection& conn);

Result<std::optional<std::string>> get_sync_state(Connection& conn, std::string_view key);
Result<void> set_sync_state(Connection& conn, std::string_view key, std::string_view value);
// Removes the row; none there counts as removed.
Result<void> remove_sync_state(Connection& conn, std::string_view key);
// The keys of the sync_state rows that begin with `prefix` (a non-empty text).
Result<std::vector<std::string>> sync_state_keys(Connection& conn, std::string_view prefix);
// Of the sync_state rows whose keys begin with `prefix`, keeps the `keep` written last and removes the others.
Result<void> keep_latest_sync_state(Connection& conn, std::string_view prefix, std::size_t keep);
// sync_cursor, or "1970-01-01T00:00:00.000Z" when there is no row.
Result<std::string> get_sync_cursor(Connection& conn);

// One session token (keys::AUTH_ACCESS_TOKEN or keys::AUTH_REFRESH_TOKEN), or none when missing or empty.
// A non-empty settings row of that key, left by an earlier version, is moved first: into the credential
// item when that is missing or empty, and the row is then emptied. A failed item write leaves the row.
Result<std::optional<std::string>> read_session_token(Connection& conn, platform::CredentialStore& store,
                                                      std::string_view key);
// Writes the access token, then the refresh token; the first failure stops.
Result<void> store_session_tokens(platform::CredentialStore& store, std::string_view access_token,
                                  std::string_view refresh_token);
// Removes both token items; a missing item counts as removed.
Result<void> clear_session_tokens(platform::CredentialStore& store);

// Removes every row of settings in one statement, then the session tokens; sync_state stays. A
// credential-store failure is answered after the rows are gone.
Result<void> reset_settings(Connection& conn, platform::CredentialStore& store);

}  // namespace velnor::database::queries
