/*
 * Reads and writes text values in tables settings and sync_state, and keeps the two session tokens
 * in the credential store. Both tables are read through read_value and written through upsert,
 * each choosing between two fixed statement texts. read_value fails on a stored value that is not
 * valid UTF-8 text. Prefix queries on sync_state turn the prefix into a key range with
 * after_prefix. read_session_token moves a token row left in settings into the credential store
 * and empties the row, while get_setting and get_all_settings hide those rows.
 */
#include "database/settings.hpp"

#include "database/row_reader.hpp"
#include "util/text.hpp"

namespace velnor::database::queries {
namespace {

// Selects one of two complete SQL texts, so a table name is never assembled from caller input.
enum class Table { Settings, SyncState };

Result<std::optional<std::string>> read_value(Connection& conn, Table t, std::string_view key) {
    auto stmt = conn.prepare(t == Table::Settings ? "SELECT value FROM settings WHERE key = ?"
                                                  : "SELECT value FROM sync_state WHERE key = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_text(1, key));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<std::string>();
    const auto type = stmt->column_type(0);
    // A NULL, number or blob value, or text that is not valid UTF-8, is an error rather than a
    // missing row; only the absence of a row gives none.
    if (type != ValueType::Text || !util::is_valid_utf8(stmt->column_text(0))) {
        return std::unexpected(AppError::database("Invalid column type " + std::string(detail::value_type_name(type)) +
                                  " at index: 0, name: value"));
    }
    return std::optional<std::string>(std::string(stmt->column_text(0)));
}

Result<void> upsert(Connection& conn, Table t, std::string_view key, std::string_view value) {
    // ON CONFLICT(key) needs a unique constraint on key; on an existing key only value and
    // updated_at change, so the row keeps its rowid.
    auto stmt = conn.prepare(t == Table::Settings
                                 ? "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))\n"
                                   "         ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                   "updated_at = datetime('now')"
                                 : "INSERT INTO sync_state (key, value, updated_at) VALUES (?, ?, datetime('now'))\n"
                                   "         ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                   "updated_at = datetime('now')");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_text(1, key));
    VELNOR_TRY(stmt->bind_text(2, value));
    return stmt->run();
}

// The settings row of a key as stored, token keys included.
Result<std::optional<std::string>> raw_setting(Connection& conn, std::string_view key) {
    return read_value(conn, Table::Settings, key);
}

}  // namespace

Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key) {
    // Token rows are answered as none without a query; read_session_token reaches them through
    // raw_setting instead.
    if (keys::is_session_token(key)) return std::optional<std::string>();
    return raw_setting(conn, key);
}

Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value) {
    return upsert(conn, Table::Settings, key, value);
}

Result<std::map<std::string, std::string>> get_all_settings(Connection& conn) {
    auto stmt = conn.prepare("SELECT key, value FROM settings");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    std::map<std::string, std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return out;
        // Both columns are checked before the token filter below, so a token row holding a
        // non-text value still fails the whole call.
        for (int c = 0; c < 2; ++c) {
            if (stmt->column_type(c) != ValueType::Text || !util::is_valid_utf8(stmt->column_text(c))) {
                return std::unexpected(AppError::database("Invalid column type " +
                                          std::string(detail::value_type_name(stmt->column_type(c))) +
                                          " at index: " + std::to_string(c) + ", name: " +
                                          std::string(stmt->column_name(c))));
            }
        }
        std::string key(stmt->column_text(0));
        if (keys::is_session_token(key)) continue;
        out.insert_or_assign(std::move(key), std::string(stmt->column_text(1)));
    }
}

Result<std::optional<std::string>> get_sync_state(Connection& conn, std::string_view key) {
    return read_value(conn, Table::SyncState, key);
}

Result<void> set_sync_state(Connection& conn, std::string_view key, std::string_view value) {
    return upsert(conn, Table::SyncState, key, value);
}

Result<void> remove_sync_state(Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("DELETE FROM sync_state WHERE key = ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    VELNOR_TRY(stmt->bind_text(1, key));
    return stmt->run();
}

namespace {

// The keys that begin with `prefix` are those from it up to, not including, the prefix with its last byte one
// higher: a range the key's index answers, whatever the prefix holds.
std::string after_prefix(std::string_view prefix) {
    // Example: prefix "x:" gives the end "x;", since ':' plus one is ';'. Trailing 0xFF bytes
    // cannot grow, so they are dropped before the increment: "a" followed by 0xFF gives "b".
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

}  // namespace

Result<std::vector<std::string>> sync_state_keys(Connection& conn, std::string_view prefix) {
    auto stmt = conn.prepare("SELECT key FROM sync_state WHERE key >= ? AND key < ?");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    const std::string end = after_prefix(prefix);
    VELNOR_TRY(stmt->bind_text(1, prefix));
    VELNOR_TRY(stmt->bind_text(2, end));
    std::vector<std::string> keys;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return keys;
        keys.emplace_back(stmt->column_text(0));
    }
}

Result<void> keep_latest_sync_state(Connection& conn, std::string_view prefix, std::size_t keep) {
    // ?1 and ?2 are bound once and used by both the outer filter and the subquery. The subquery
    // picks the `keep` newest rows by updated_at, which has whole-second resolution; rows stamped
    // in the same second fall back to rowid, larger first. A keep of 0 removes every row in the
    // range.
    auto stmt = conn.prepare(
        "DELETE FROM sync_state WHERE key >= ?1 AND key < ?2 AND rowid NOT IN (SELECT rowid FROM sync_state "
        "WHERE key >= ?1 AND key < ?2 ORDER BY updated_at DESC, rowid DESC LIMIT ?3)");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    const std::string end = after_prefix(prefix);
    VELNOR_TRY(stmt->bind_text(1, prefix));
    VELNOR_TRY(stmt->bind_text(2, end));
    VELNOR_TRY(stmt->bind_int64(3, static_cast<std::int64_t>(keep)));
    return stmt->run();
}

Result<std::string> get_sync_cursor(Connection& conn) {
    auto v = get_sync_state(conn, keys::SYNC_CURSOR);
    if (!v) return std::unexpected(std::move(v).error());
    // Only a missing row gives the default; a stored empty text is returned as it is.
    return v->value_or(std::string(keys::DEFAULT_SYNC_CURSOR));
}

Result<std::optional<std::string>> read_session_token(Connection& conn, platform::CredentialStore& store,
                                                      std::string_view key) {
    // The credential item is read before the settings row, so a store failure ends the call before
    // any row is touched.
    auto item = store.read(key);
    if (!item) return std::unexpected(std::move(item).error());
    auto row = raw_setting(conn, key);
    if (!row) return std::unexpected(std::move(row).error());
    // Example: item missing and row "abc": the row is written to the store, adopted as the answer,
    // then emptied. Item "xyz" and row "abc": the row is emptied, the store is not overwritten and
    // "xyz" is answered.
    if (*row && !(*row)->empty()) {
        // Without a keyring the token stays where an earlier version left it: moved into process memory it
        // would be lost when the application ends.
        if (store.session_only()) return (*item && !(*item)->empty()) ? std::move(*item) : std::move(*row);
        if (!*item || (*item)->empty()) {
            VELNOR_TRY(store.write(key, **row));
            *item = std::move(*row);
        }
        // Emptying comes only after a successful store write, because VELNOR_TRY returns first on
        // failure; the token is then still held in the row or the item.
        VELNOR_TRY(set_setting(conn, key, ""));
    }
    // An empty item counts as no token, just like a missing one.
    if (!*item || (*item)->empty()) return std::optional<std::string>();
    return std::move(*item);
}

Result<void> store_session_tokens(platform::CredentialStore& store, std::string_view access_token,
                                  std::string_view refresh_token) {
    // When this write fails, the refresh item is left as it was.
    VELNOR_TRY(store.write(keys::AUTH_ACCESS_TOKEN, access_token));
    return store.write(keys::AUTH_REFRESH_TOKEN, refresh_token);
}

Result<void> clear_session_tokens(platform::CredentialStore& store) {
    VELNOR_TRY(store.remove(keys::AUTH_ACCESS_TOKEN));
    return store.remove(keys::AUTH_REFRESH_TOKEN);
}

Result<void> reset_settings(Connection& conn, platform::CredentialStore& store) {
    // The credential items are cleared only after the DELETE succeeds; the two steps share no
    // transaction.
    VELNOR_TRY(conn.execute("DELETE FROM settings"));
    return clear_session_tokens(store);
}

}  // namespace velnor::database::queries
