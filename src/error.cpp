/*
 * Builds the two text forms of AppError: a user message made of a prefix for each kind plus the
 * payload text, and a debug form that wraps the payload in "Kind(...)" with quoted strings.
 * Database and Io errors carry structured payloads (SqliteError, IoError) set by their own
 * factories, while every other kind carries plain text in text_. The anonymous-namespace tables
 * turn SQLite result codes and errno values into category names, and only the debug form uses
 * them.
 */
#include "error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velnor {
namespace {

// Masking with 0xff keeps the primary code inside an extended code, e.g. 1555 (0x613) becomes 0x13
// = 19 and gives "ConstraintViolation". Codes missing from the switch, such as 0 and 1, give
// "Unknown".
const char* sqlite_code_name(int code) {
    switch (code & 0xff) {
        case 2: return "InternalMalfunction";
        case 3: return "PermissionDenied";
        case 4: return "OperationAborted";
        case 5: return "DatabaseBusy";
        case 6: return "DatabaseLocked";
        case 7: return "OutOfMemory";
        case 8: return "ReadOnly";
        case 9: return "OperationInterrupted";
        case 10: return "SystemIoFailure";
        case 11: return "DatabaseCorrupt";
        case 12: return "NotFound";
        case 13: return "DiskFull";
        case 14: return "CannotOpen";
        case 15: return "FileLockingProtocolFailed";
        case 17: return "SchemaChanged";
        case 18: return "TooBig";
        case 19: return "ConstraintViolation";
        case 20: return "TypeMismatch";
        case 21: return "ApiMisuse";
        case 22: return "NoLargeFileSupport";
        case 23: return "AuthorizationForStatementDenied";
        case 25: return "ParameterOutOfRange";
        case 26: return "NotADatabase";
        default: return "Unknown";
    }
}

// EACCES and EPERM share one name; any errno not listed gives "Uncategorized".
const char* io_kind_name(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case EINVAL: return "InvalidInput";
        case EINTR: return "Interrupted";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EBUSY: return "ResourceBusy";
        case EXDEV: return "CrossesDevices";
        case ENAMETOOLONG: return "InvalidFilename";
        default: return "Uncategorized";
    }
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// text_ stays empty; to_string and debug read sqlite_ instead because the kind is Database.
AppError AppError::database(SqliteError e) {
    AppError a(Kind::Database, {});
    a.sqlite_ = std::move(e);
    return a;
}

AppError AppError::database(std::string message) {
    AppError a(Kind::Database, {});
    // Code 0 marks a message-only error, and debug() tests for it to print InvalidQuery("...")
    // instead of SqliteFailure.
    a.sqlite_ = SqliteError{0, 0, std::move(message)};
    return a;
}

AppError AppError::io(IoError e) {
    AppError a(Kind::Io, {});
    a.io_ = std::move(e);
    return a;
}

// os_code is set to err, so payload_text appends the number, e.g. err 2 gives the strerror text
// followed by " (os error 2)".
AppError AppError::io_errno(int err) { return io(IoError{err, std::strerror(err)}); }

// The trailing empty return is reached only for a value outside the listed enumerators.
std::string_view kind_name(AppError::Kind k) {
    switch (k) {
        case AppError::Kind::PdfExtraction: return "PdfExtraction";
        case AppError::Kind::PdfValidation: return "PdfValidation";
        case AppError::Kind::PdfParsing: return "PdfParsing";
        case AppError::Kind::Database: return "Database";
        case AppError::Kind::Io: return "Io";
        case AppError::Kind::Duplicate: return "Duplicate";
        case AppError::Kind::NotFound: return "NotFound";
        case AppError::Kind::Auth: return "Auth";
        case AppError::Kind::Http: return "Http";
    }
    return "";
}

// Only Database and Io read their structured payloads; the other kinds return text_ as it was
// given.
std::string AppError::payload_text() const {
    switch (kind_) {
        case Kind::Database: return sqlite_.message;
        case Kind::Io:
            if (io_.os_code) return io_.message + " (os error " + std::to_string(*io_.os_code) + ")";
            return io_.message;
        default: return text_;
    }
}

// The prefix is chosen by kind and the payload follows it, e.g. NotFound with text "id 7" gives
// "Record not found: id 7".
std::string AppError::to_string() const {
    std::string_view prefix;
    switch (kind_) {
        case Kind::PdfExtraction: prefix = "PDF extraction failed: "; break;
        case Kind::PdfValidation: prefix = "PDF validation failed: "; break;
        case Kind::PdfParsing: prefix = "PDF parsing failed: "; break;
        case Kind::Database: prefix = "Database error: "; break;
        case Kind::Io: prefix = "IO error: "; break;
        case Kind::Duplicate: prefix = "Duplicate record: "; break;
        case Kind::NotFound: prefix = "Record not found: "; break;
        case Kind::Auth: prefix = "Authentication error: "; break;
        case Kind::Http: prefix = "HTTP request failed: "; break;
    }
    return std::string(prefix) + payload_text();
}

// Example: an Io error without os_code and message "x" gives Io(Custom { kind: Other, error: "x"
// }); a Database error with code 0 gives Database(InvalidQuery("...")).
std::string AppError::debug() const {
    std::string inner;
    switch (kind_) {
        case Kind::Database:
            if (sqlite_.code == 0) {
                inner = "InvalidQuery(" + debug_quote(sqlite_.message) + ")";
            } else {
                inner = std::string("SqliteFailure(Error { code: ") + sqlite_code_name(sqlite_.code) +
                        ", extended_code: " + std::to_string(sqlite_.extended_code) + " }, Some(" +
                        debug_quote(sqlite_.message) + "))";
            }
            break;
        case Kind::Io:
            if (io_.os_code) {
                inner = "Os { code: " + std::to_string(*io_.os_code) + ", kind: " + io_kind_name(*io_.os_code) +
                        ", message: " + debug_quote(io_.message) + " }";
            } else {
                inner = "Custom { kind: Other, error: " + debug_quote(io_.message) + " }";
            }
            break;
        default: inner = debug_quote(text_);
    }
    return std::string(kind_name(kind_)) + "(" + inner + ")";
}

}  // namespace velnor
