#pragma once
// RFC 4180 text tables: a streaming reader and a buffered writer.
//
// Reading: fields separated by ',', a field may be enclosed in '"' (a '"' inside written twice, line breaks kept),
// records end at CR, LF or CRLF, empty lines are skipped, and a record may have any number of fields. Bytes are
// kept as they are: a byte-order mark stays in the first field (and does not hide the quotes that follow it). A record whose bytes are not valid UTF-8 is an
// error for that record only; a failure of the file read itself is reported once and ends the records. A record
// longer than MAX_RECORD_BYTES is an error for that record only: the rest of it is read without being kept, its
// quotes still counting, and reading goes on after its end (the first line break outside quotes), so no input
// makes the reader hold more than that. A record whose quotes are still open at the end of the source ("record N
// (line L) has a quote that is not closed by the end of the file"), or whose closing quote is followed by anything
// but ',', a line end or the end of the source ("record N (line L) has text after a closing quote"), is an error
// for that record only, and the lines after its first line are read again as records; a later record that would
// run on the same way (it meets a line break inside quotes before where that record failed) fails likewise at that
// line break, so no input is read more than twice. A line read again may hold the rest of the failed record (its
// closing quote followed by text on a later line), so once set_reread_fields() gives the header's number of fields,
// a record that starts before where that record failed and has any other number is an error as well ("record N
// (line L) may be the rest of a broken record: it has F fields where the header has H"); records read only once
// keep any number of fields.
//
// Writing: UTF-8 as given, no byte-order mark, ',' between fields, LF after every record; a field is quoted only
// when it holds ',', '"', CR or LF, with inner '"' doubled.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velnor::util::csv {

class Reader {
public:
    enum class Status { Record, Error, End };

    static constexpr std::size_t MAX_RECORD_BYTES = 1024 * 1024;

    // Opens a file for reading; fails with the system's error (an Io AppError).
    static Result<Reader> open(const std::string& path);
    // Reads from text held in memory (tests, fuzzing); `text` must outlive the reader.
    static Reader from_text(std::string_view text);

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // Reads the next record into `fields` (reusing its storage). Record: `fields` holds the record.
    // Error: `error` holds the text; reading may go on after an invalid record, after a failed file read every
    // later call answers End. End: no record is left.
    Status next(std::vector<std::string>& fields, std::string& error);

    // The number of fields (the header's) that a record starting on a line read again after a record failed for
    // its quotes must have; with any other number that record is an error. 0, the default, accepts any number.
    void set_reread_fields(std::size_t count);

private:
    struct Impl;
    explicit Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True when the field must be enclosed in quotes: it holds ',', '"', CR or LF.
bool needs_quotes(std::string_view field);
// Appends one record and its LF to `out`.
void append_record(std::string& out, std::span<const std::string_view> fields);

// Writes records to a file through a buffer of BUFFER_SIZE bytes; the buffer goes to the file whenever it is full.
class Writer {
public:
    static constexpr std::size_t BUFFER_SIZE = 8 * 1024;

    // Creates or truncates the file; fails with the system's error (an Io AppError).
    static Result<Writer> create(const std::string& path);

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();  // closes the file without flushing what is left in the buffer

    // Fails with the system's error when the buffer could not be written out.
    Result<void> write_record(std::span<const std::string_view> fields);
    Result<void> write_record(const std::vector<std::string>& fields);
    // Writes out what the buffer holds.
    Result<void> flush();
    // Flushes nothing; closes the file and reports a failing close.
    Result<void> close();

private:
    explicit Writer(int fd);
    Result<void> drain(bool all);
    int fd_ = -1;
    std::string buf_;
};

}  // namespace velnor::util::csv
