/*
 * Wraps the SQLite handle, its statements and transactions in move-only owners that release their
 * resources in destructors. A Connection owns the sqlite3 handle and a map of idle prepared
 * statements keyed by SQL text. prepare_cached takes a statement out of that map, and the
 * CachedStatement destructor resets it and puts it back. Every failing result code goes through
 * Connection::error, which builds the Database AppError from the handle's extended code and
 * message. The cache must be emptied before the handle closes, which close() ensures.
 */
#include "database/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <map>
#include <utility>

namespace velnor::database {
namespace {

// A Database error with a plain message and no SQLite result code.
AppError invalid_query(std::string message) { return AppError::database(std::move(message)); }

// SQLITE_ROW and SQLITE_DONE count as success so that step results pass through check too.
bool is_success(int rc) { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE; }

}  // namespace

// One idle statement per SQL text; a borrowed statement is absent from the map. std::less<> lets
// find take a string_view without building a string.
struct StatementCache {
    std::map<std::string, Statement, std::less<>> idle;
};

// ---- Connection ----

Connection::Connection() = default;

// Only this constructor creates the cache; a default-constructed Connection has no handle and no
// cache.
Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

void Connection::close() {
    cache_.reset();  // finalise cached statements before the handle closes
    // sqlite3_close_v2 leaves the handle as a zombie until any statements still held elsewhere are
    // finalised, instead of failing.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The primary code is the low byte of the extended code. SQLite may hand back a handle
        // even when opening fails, so its message is used and it is closed; sqlite3_close of null
        // does nothing.
        SqliteError e{rc & 0xff, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        if (db) e.extended_code = sqlite3_extended_errcode(db);
        sqlite3_close(db);
        return std::unexpected(AppError::database(std::move(e)));
    }
    Connection conn(db);
    // conn owns the handle from here, so a failing setting call closes it through the destructor
    // on return.
    VELNOR_TRY(conn.check(sqlite3_extended_result_codes(db, 1)));
    VELNOR_TRY(conn.check(sqlite3_busy_timeout(db, 5000)));
    return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

// Extracting the node moves the key string out without a copy. While one borrower holds a
// statement, a second request for the same text finds no idle entry and prepares a fresh one.
Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    if (cache_) {
        if (auto it = cache_->idle.find(sql); it != cache_->idle.end()) {
            auto node = cache_->idle.extract(it);
            return CachedStatement(this, std::move(node.key()), std::move(node.mapped()));
        }
    }
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return CachedStatement(this, std::string(sql), std::move(*stmt));
}

// Without a handle the extended code is rc itself and the message comes from sqlite3_errstr.
AppError Connection::error(sqlite3* db, int rc) {
    if (!db) return AppError::database(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
    return AppError::database(SqliteError{rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

AppError Connection::error(int rc) const { return error(db_, rc); }

Result<void> Connection::check(int rc) const {
    if (is_success(rc)) return {};
    return std::unexpected(error(rc));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (!db_) return std::unexpected(invalid_query("Query is not read-only"));
    // sqlite3_prepare_v2 takes the length as an int, so longer text is refused before the cast.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(invalid_query("SQL statement too long"));
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        // On failure stmt is null and finalising it does nothing.
        sqlite3_finalize(stmt);
        return std::unexpected(error(rc));
    }
    // Wrapping at once means the refusal below finalises the prepared statement on return. Text
    // holding only blanks or comments prepares to a null statement, hence the check after.
    // Example: "SELECT 1;;\n" passes, "SELECT 1; SELECT 2" is refused, and a trailing comment is
    // refused as well.
    Statement s(stmt);
    if (!stmt) return std::unexpected(invalid_query("SQL statement is empty"));
    // Only blanks and semicolons may follow the statement.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
            return std::unexpected(invalid_query("Multiple statements provided"));
        }
    }
    return s;
}

Result<void> Connection::execute(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return stmt->run();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalised before taking the other's.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check(int rc) const {
    if (is_success(rc)) return {};
    return std::unexpected(Connection::error(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    // The 64-bit length call takes the size_t length without an int cast.
    return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                            SQLITE_UTF8));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Connection::error(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(std::move(r).error());
        if (!*r) return {};
    }
}

Result<void> Statement::reset() { return check(sqlite3_reset(stmt_)); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int column) const {
    // SQLite answers null for a column out of range, which becomes an empty view.
    const char* n = sqlite3_column_name(stmt_, column);
    return n ? std::string_view(n) : std::string_view();
}

int Statement::column_index(std::string_view name) const {
    const int n = column_count();
    // A linear search; with duplicate names the first match wins.
    for (int i = 0; i < n; ++i) {
        if (column_name(i) == name) return i;
    }
    return -1;
}

ValueType Statement::column_type(int column) const {
    // The cast holds because ValueType's values equal SQLITE_INTEGER through SQLITE_NULL, 1 to 5.
    return static_cast<ValueType>(sqlite3_column_type(stmt_, column));
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::column_text(int column) const {
    // Text is fetched before the byte count so the count matches the converted text; a NULL value
    // gives an empty view.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(Connection* conn, std::string sql, Statement stmt)
    : conn_(conn), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : conn_(other.conn_), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {
    // A moved-from optional stays engaged with an empty Statement; disengaging it makes other's
    // destructor return early instead of returning that empty statement to the cache.
    other.stmt_.reset();
}

CachedStatement::~CachedStatement() {
    if (!stmt_ || !conn_->cache_) return;
    // Reset and cleared bindings give the next borrower a statement as if freshly prepared.
    sqlite3_reset(stmt_->handle());
    sqlite3_clear_bindings(stmt_->handle());
    conn_->cache_->idle.try_emplace(std::move(sql_), std::move(*stmt_));  // a second copy is finalised
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
    // IMMEDIATE takes the write lock at the start, so a busy database fails here, after the busy
    // timeout, and not at a later write.
    VELNOR_TRY(conn.execute("BEGIN IMMEDIATE"));
    return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
    // When SQLite has already left the transaction, autocommit is back on and no ROLLBACK is sent;
    // its result is ignored.
    if (conn_ && conn_->is_open() && !sqlite3_get_autocommit(conn_->handle())) {
        sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

Result<void> Transaction::commit() {
    // A second commit after a successful one lands here.
    if (!conn_) return std::unexpected(invalid_query("Transaction already finished"));
    auto r = conn_->execute("COMMIT");
    if (r) conn_ = nullptr;  // on failure the destructor rolls back
    return r;
}

// ---- helpers ----

Result<std::int64_t> query_int64(Statement& stmt, std::initializer_list<std::string_view> params) {
    int i = 1;
    // Every parameter is bound as text, numbered from 1 in list order.
    for (auto p : params) VELNOR_TRY(stmt.bind_text(i++, p));
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::unexpected(invalid_query("Query returned no rows"));
    // A NULL or real first column fails too; for example SUM over no rows yields NULL. The
    // statement is left on its first row.
    if (stmt.column_type(0) != ValueType::Integer) {
        return std::unexpected(invalid_query("Invalid column type at index: 0, name: " + std::string(stmt.column_name(0))));
    }
    return stmt.column_int64(0);
}

Result<std::int64_t> query_int64(Connection& conn, std::string_view sql,
                                 std::initializer_list<std::string_view> params) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return query_int64(*stmt, params);
}

}  // namespace velnor::database
