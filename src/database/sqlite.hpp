#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements with bound parameters,
// and a transaction that commits explicitly and rolls back when dropped. Every library call is checked
// and a failure becomes the Database AppError carrying SQLite's own message.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velnor::database {

class Statement;
class CachedStatement;
struct StatementCache;

// The storage classes of a SQLite value.
enum class ValueType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Connection {
public:
    // Opens (creating if missing) the file read-write, URI names allowed, without SQLite's own mutex;
    // extended result codes on and a busy timeout of 5000 ms.
    static Result<Connection> open(const std::filesystem::path& path);

    Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Prepares one statement. Text after the first statement is refused.
    Result<Statement> prepare(std::string_view sql);
    // The same from the connection's cache of prepared statements, for statements of fixed text that run
    // often (the import path). The statement comes back reset and without bindings.
    Result<CachedStatement> prepare_cached(std::string_view sql);
    // Prepares, runs and finalises one statement that yields no rows to the caller.
    Result<void> execute(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    // The Database error for a failed call with result code rc.
    AppError error(int rc) const;
    static AppError error(sqlite3* db, int rc);
    // Ok for SQLITE_OK, SQLITE_ROW and SQLITE_DONE; the Database error otherwise.
    Result<void> check(int rc) const;

private:
    friend class CachedStatement;
    explicit Connection(sqlite3* db);
    void close();
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. Text is copied by SQLite.
    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_int64(int index, std::int64_t value);
    Result<void> bind_null(int index);
    int parameter_count() const;

    // Advances to the next row: true when a row is ready, false when the statement has finished.
    Result<bool> step();
    // Steps until the statement has finished, ignoring any rows.
    Result<void> run();
    Result<void> reset();

    // Columns of the current row, numbered from 0.
    int column_count() const;
    std::string_view column_name(int column) const;
    // The column with that name in the result, or -1.
    int column_index(std::string_view name) const;
    ValueType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    // The bytes of a text value (valid until the next step, reset or column call on that column).
    std::string_view column_text(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Result<void> check(int rc) const;
    sqlite3_stmt* stmt_;
};

// A statement borrowed from its connection's cache; reset and handed back when dropped. It must not
// outlive the connection.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() { return *stmt_; }
    Statement* operator->() { return &*stmt_; }

private:
    friend class Connection;
    CachedStatement(Connection* conn, std::string sql, Statement stmt);
    Connection* conn_;
    std::string sql_;
    std::optional<Statement> stmt_;
};

// An all-or-nothing unit of work: BEGIN IMMEDIATE on creation, COMMIT by commit(); dropped without a
// commit it rolls back. The destructor never throws.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;  // null once committed or rolled back
};

// Runs one statement with text parameters and reads the first column of its first row as a 64-bit
// integer (COUNT(*) and the like). No row fails with "Query returned no rows".
Result<std::int64_t> query_int64(Connection& conn, std::string_view sql,
                                 std::initializer_list<std::string_view> params = {});
// The same on a prepared statement, binding params from 1.
Result<std::int64_t> query_int64(Statement& stmt, std::initializer_list<std::string_view> params);

}  // namespace velnor::database
