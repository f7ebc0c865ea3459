#pragma once
// AppError: the one error type of the core; CommandResult: what every command answers.
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// An error value of the SQLite library: its result codes and message.
struct SqliteError {
    int code = 1;           // primary result code
    int extended_code = 1;  // extended result code
    std::string message;
};

// An error value of the operating system's I/O: errno when there is one, and its message.
struct IoError {
    std::optional<int> os_code;
    std::string message;  // without the "(os error N)" suffix
};

class AppError {
public:
    enum class Kind { PdfExtraction, PdfValidation, PdfParsing, Database, Io, Duplicate, NotFound, Auth, Http };

    static AppError pdf_extraction(std::string text) { return AppError(Kind::PdfExtraction, std::move(text)); }
    static AppError pdf_validation(std::string text) { return AppError(Kind::PdfValidation, std::move(text)); }
    static AppError pdf_parsing(std::string text) { return AppError(Kind::PdfParsing, std::move(text)); }
    static AppError duplicate(std::string text) { return AppError(Kind::Duplicate, std::move(text)); }
    static AppError not_found(std::string text) { return AppError(Kind::NotFound, std::move(text)); }
    static AppError auth(std::string text) { return AppError(Kind::Auth, std::move(text)); }
    static AppError http(std::string text) { return AppError(Kind::Http, std::move(text)); }
    static AppError database(SqliteError e);
    // A Database error carrying only a message (no engine result code), e.g. the connection guard's.
    static AppError database(std::string message);
    static AppError io(IoError e);
    // An Io error from an errno value.
    static AppError io_errno(int err);

    Kind kind() const { return kind_; }
    // The payload's own text: the text itself, SQLite's message, or the system's message.
    std::string payload_text() const;
    // The user text, e.g. "Database error: no such table: fit_tests".
    std::string to_string() const;
    // The debug form, e.g. PdfExtraction("no text"), used by the fatal start-up message.
    std::string debug() const;

    const SqliteError* sqlite() const { return kind_ == Kind::Database ? &sqlite_ : nullptr; }
    const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }

private:
    AppError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    SqliteError sqlite_;
    IoError io_;
};

std::string_view kind_name(AppError::Kind k);

// A text in the debug form of a string: double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s);

// The answer of a command: its value as JSON text (null for none), or one error text.
class CommandResult {
public:
    static CommandResult value(std::string json) { return CommandResult(true, std::move(json)); }
    static CommandResult null() { return CommandResult(true, "null"); }
    static CommandResult error(std::string text) { return CommandResult(false, std::move(text)); }
    static CommandResult error(const AppError& e) { return CommandResult(false, e.to_string()); }

    bool ok() const { return ok_; }
    // The JSON text of the value (when ok) or the error text (when not).
    const std::string& json() const { return body_; }
    const std::string& error_text() const { return body_; }
    // The text, moved out: the answer is handed on without a copy.
    std::string take_text() && { return std::move(body_); }

private:
    CommandResult(bool ok, std::string body) : ok_(ok), body_(std::move(body)) {}
    bool ok_;
    std::string body_;
};

}  // namespace velnor
