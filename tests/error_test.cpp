/*
 * Checks the two textual forms of each AppError kind: the user text, a prefix naming the kind
 * followed by the detail, and the debug form, in which strings are escaped. It also checks that
 * CommandResult carries either a JSON value or an error's user text.
 */
#include <gtest/gtest.h>

#include "error.hpp"

using velnor::AppError;

TEST(AppError, UserTextAndDebugForm) {
    struct Case {
        AppError e;
        const char* text;
        const char* debug;
    };
    // In the debug column, quotes, backslashes and newlines in the detail are escaped, while the
    // user text keeps them raw. The two database cases show the SQLite-error form and the
    // plain-string form.
    const Case cases[] = {
        {AppError::pdf_extraction("no text"), "PDF extraction failed: no text", "PdfExtraction(\"no text\")"},
        {AppError::pdf_validation("bad \"x\""), "PDF validation failed: bad \"x\"", "PdfValidation(\"bad \\\"x\\\"\")"},
        {AppError::pdf_parsing("a\\b\n"), "PDF parsing failed: a\\b\n", "PdfParsing(\"a\\\\b\\n\")"},
        {AppError::database(velnor::SqliteError{14, 14, "unable to open database file"}),
         "Database error: unable to open database file",
         "Database(SqliteFailure(Error { code: CannotOpen, extended_code: 14 }, Some(\"unable to open database file\")))"},
        {AppError::database(std::string("Query is not read-only")), "Database error: Query is not read-only",
         "Database(InvalidQuery(\"Query is not read-only\"))"},
        {AppError::io_errno(EACCES), "IO error: Permission denied (os error 13)",
         "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })"},
        {AppError::duplicate("Record for A (1) on d at t already exists"),
         "Duplicate record: Record for A (1) on d at t already exists",
         "Duplicate(\"Record for A (1) on d at t already exists\")"},
        {AppError::not_found("Record 7 not found"), "Record not found: Record 7 not found", "NotFound(\"Record 7 not found\")"},
        {AppError::auth("Not logged in"), "Authentication error: Not logged in", "Auth(\"Not logged in\")"},
        {AppError::http("timeout"), "HTTP request failed: timeout", "Http(\"timeout\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

// The null result serialises as JSON null, and an error result is not ok and carries the
// AppError's user text.
TEST(CommandResult, CarriesValueOrErrorText) {
    EXPECT_EQ(velnor::CommandResult::null().json(), "null");
    auto e = velnor::CommandResult::error(AppError::not_found("Record 3 not found"));
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.error_text(), "Record not found: Record 3 not found");
}
