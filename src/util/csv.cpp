#include "util/csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "util/text.hpp"

namespace velnor::util::csv {

// ---------------------------------------------------------------------------------------------------- reading

struct Reader::Impl {
    static constexpr std::size_t CHUNK = 64 * 1024;

    int fd = -1;             // -1: the text is all in `data`
    std::string chunk;       // file bytes read so far and not yet consumed
    std::string_view data;   // bytes available
    std::size_t pos = 0;     // next byte in data
    bool eof = false;        // the source has nothing more
    bool failed = false;     // a file read failed: nothing more is delivered
    std::string read_error;  // its text, pending when set
    std::uint64_t record_no = 0;  // records delivered, 1-based for the one being read
    std::uint64_t line = 1;       // line of the next byte
    std::size_t record_bytes = 0;  // bytes kept of the record being read, one more per field
    bool overlong = false;         // the record being read has passed MAX_RECORD_BYTES
    std::uint64_t chunk_start = 0;  // offset in the source of data[0]

    // Why a record's quotes make it fail.
    enum class Failure { None, Unclosed, TextAfterQuote };
    // A record failed for its quotes: still open at the end of the source, or closed at `fails_before` and followed
    // by text. That scan was inside quotes at every line break between its start and there, so any later record that
    // meets a line break inside quotes before that offset would run on the same way and fail alike: such a record
    // fails as `fails_as` at that line break, without being read on again.
    std::uint64_t fails_before = 0;
    Failure fails_as = Failure::None;
    // Fields a record starting before `fails_before` must have (it starts on a line read again); 0: any number.
    std::size_t reread_fields = 0;
    // How a record ended: `known` when the failure came from an earlier scan (reading stands after the record's
    // first line), `quote_at` the offset of a closing quote followed by text.
    struct Ending {
        Failure failure = Failure::None;
        bool known = false;
        std::uint64_t quote_at = 0;
    };

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    // Makes at least one byte available; false at the end of the source or after a failed read.
    bool fill() {
        if (pos < data.size()) return true;
        if (fd < 0 || eof || failed) return false;
        chunk_start += data.size();
        chunk.resize(CHUNK);
        for (;;) {
            ssize_t n = ::read(fd, chunk.data(), CHUNK);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fail_read(errno);
                return false;
            }
            if (n == 0) eof = true;
            chunk.resize(static_cast<std::size_t>(n));
            data = chunk;
            pos = 0;
            return n > 0;
        }
    }

    int peek() { return fill() ? static_cast<unsigned char>(data[pos]) : -1; }
    std::uint64_t offset() const { return chunk_start + pos; }
    // True at a line break inside quotes that an earlier scan has shown to fail.
    bool break_fails() const { return offset() < fails_before; }
    static bool is_line_end(int c) { return c == '\r' || c == '\n'; }
    void take() {
        if (data[pos] == '\n') ++line;
        ++pos;
    }
    // Consumes a line end whose first byte (CR or LF) is next.
    void take_line_end() {
        char c = data[pos++];
        if (c == '\r') {
            if (peek() == '\n') ++pos;
        }
        ++line;
    }

    // Appends bytes up to (not including) the next byte of `stops` or the end of the source. Where the record
    // would pass MAX_RECORD_BYTES it stops instead, with `overlong` set.
    template <class Stop>
    void append_until(std::string& out, Stop stop) {
        while (!overlong && fill()) {
            std::size_t start = pos;
            std::size_t lines = 0;
            const std::size_t room = record_bytes < MAX_RECORD_BYTES ? MAX_RECORD_BYTES - record_bytes : 0;
            const std::size_t end = std::min(data.size(), pos + room);
            while (pos < end && !stop(data[pos])) {
                if (data[pos] == '\n') ++lines;
                ++pos;
            }
            out.append(data.data() + start, pos - start);
            record_bytes += pos - start;
            line += lines;
            if (pos < data.size()) {
                if (!stop(data[pos])) overlong = true;
                return;
            }
        }
    }

    // Where in a record the reading stood when the record passed MAX_RECORD_BYTES.
    enum class Where { FieldStart, Quoted, AfterQuote, Unquoted };
    Where overlong_at = Where::FieldStart;

    // Drops the rest of an overlong record, reading it as next() would but keeping nothing: quotes still count,
    // so the record ends at the first line break outside them (or at the end of the source), and a closing quote
    // followed by text, quotes open at the end of the source or a line break inside quotes that is known to fail
    // end it as next() would.
    Ending skip_record(Where where) {
        std::uint64_t quote_at = 0;
        while (fill()) {
            const char* begin = data.data() + pos;
            const char* end = data.data() + data.size();
            switch (where) {
                case Where::FieldStart:
                    if (*begin == '"') {
                        ++pos;
                        where = Where::Quoted;
                    } else {
                        where = Where::Unquoted;
                    }
                    break;
                case Where::AfterQuote:
                    // The second of a doubled quote, the field's end, or text after a closing quote.
                    if (*begin == '"') {
                        ++pos;
                        where = Where::Quoted;
                    } else if (*begin == ',') {
                        ++pos;
                        where = Where::FieldStart;
                    } else if (is_line_end(*begin)) {
                        take_line_end();
                        return {};
                    } else {
                        return {Failure::TextAfterQuote, false, quote_at};
                    }
                    break;
                case Where::Quoted: {
                    const char* at = break_fails() ? std::find_if(begin, end, [](char ch) { return ch == '"' || is_line_end(ch); })
                                                   : std::find(begin, end, '"');
                    line += static_cast<std::uint64_t>(std::count(begin, at, '\n'));
                    pos += static_cast<std::size_t>(at - begin);
                    if (at == end) break;
                    if (*at != '"') {
                        if (break_fails()) {
                            take_line_end();
                            return {fails_as, true, 0};
                        }
                        take();  // past the known part: the break belongs to the field
                        break;
                    }
                    quote_at = offset();
                    ++pos;
                    where = Where::AfterQuote;
                    break;
                }
                case Where::Unquoted: {
                    const char* at = std::find_if(begin, end, [](char ch) { return ch == ',' || ch == '\r' || ch == '\n'; });
                    pos += static_cast<std::size_t>(at - begin);
                    if (at == end) break;
                    if (*at != ',') {
                        take_line_end();
                        return {};
                    }
                    ++pos;
                    where = Where::FieldStart;
                    break;
                }
            }
        }
        if (where == Where::Quoted && !failed) return {Failure::Unclosed, false, 0};
        return {};
    }

    // Goes back to just after the first line break at or after `offset` (the end of the source when there is
    // none), which starts line `at_line`. Bytes still in the buffer are not read again.
    void resume_after_line(std::uint64_t offset, std::uint64_t at_line) {
        line = at_line;
        if (offset >= chunk_start && offset - chunk_start <= data.size()) {
            pos = static_cast<std::size_t>(offset - chunk_start);
        } else {
            chunk.clear();
            data = {};
            pos = 0;
            eof = false;
            chunk_start = offset;
            if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail_read(errno);
        }
        while (fill()) {
            std::size_t at = data.find_first_of("\r\n", pos);
            if (at == std::string_view::npos) {
                pos = data.size();
                continue;
            }
            pos = at;
            take_line_end();
            line = at_line;
            return;
        }
    }

    void fail_read(int err) {
        failed = true;
        read_error = AppError::io_errno(err).payload_text();
        chunk.clear();
        data = {};
        pos = 0;
    }

    Status next(std::vector<std::string>& fields, std::string& error) {
        if (failed) return take_read_error(error);
        // Skip empty lines.
        for (;;) {
            int c = peek();
            if (c < 0) return failed ? take_read_error(error) : Status::End;
            if (c != '\r' && c != '\n') break;
            take_line_end();
        }
        ++record_no;
        const std::uint64_t start_line = line;
        const std::uint64_t start_offset = offset();
        const bool read_again = start_offset < fails_before;
        std::size_t n = 0;
        record_bytes = 0;
        overlong = false;
        Ending ending;
        for (;;) {
            if (++record_bytes > MAX_RECORD_BYTES) {
                overlong = true;
                overlong_at = Where::FieldStart;
                break;
            }
            if (n == fields.size()) fields.emplace_back();
            std::string& field = fields[n++];
            field.clear();
            if (record_no == 1 && n == 1 && starts_with_bom_quote()) {
                // A byte-order mark before a quoted first field: the mark stays, the quotes still count.
                field.append(BOM);
                pos += BOM.size();
            }
            if (peek() == '"') {
                take();
                bool stop_at_breaks = break_fails();
                // Keeps the byte at pos in the field; false once that makes the record overlong.
                auto keep_quoted = [&] {
                    field += data[pos];
                    take();
                    if (++record_bytes <= MAX_RECORD_BYTES) return true;
                    overlong = true;
                    overlong_at = Where::Quoted;
                    return false;
                };
                for (;;) {
                    append_until(field, [&stop_at_breaks](char ch) { return ch == '"' || (stop_at_breaks && is_line_end(ch)); });
                    if (overlong) {
                        overlong_at = Where::Quoted;
                        break;
                    }
                    if (peek() < 0) {
                        if (!failed) ending.failure = Failure::Unclosed;
                        break;
                    }
                    if (data[pos] != '"') {  // a line break, where an earlier scan failed
                        if (break_fails()) {
                            take_line_end();
                            ending = {fails_as, true, 0};
                            break;
                        }
                        stop_at_breaks = false;  // past where it failed: the break belongs to the field
                        if (!keep_quoted()) break;
                        continue;
                    }
                    const std::uint64_t quote_at = offset();
                    take();
                    if (peek() == '"') {  // a doubled quote: one is kept
                        if (!keep_quoted()) break;
                        continue;
                    }
                    // A closing quote ends the field: only a separator, a line end or the end may follow.
                    if (const int c = peek(); c >= 0 && c != ',' && !is_line_end(c)) ending = {Failure::TextAfterQuote, false, quote_at};
                    break;
                }
                if (overlong || ending.failure != Failure::None) break;
            }
            // Unquoted bytes up to the field's end.
            append_until(field, [](char ch) { return ch == ',' || ch == '\r' || ch == '\n'; });
            if (overlong) {
                overlong_at = Where::Unquoted;
                break;
            }
            int c = peek();
            if (c == ',') {
                take();
                continue;
            }
            if (c == '\r' || c == '\n') take_line_end();
            break;
        }
        fields.resize(n);
        if (overlong) ending = skip_record(overlong_at);
        if (ending.failure != Failure::None) {
            fields.clear();
            error = "record " + std::to_string(record_no) + " (line " + std::to_string(start_line) +
                    (ending.failure == Failure::Unclosed ? ") has a quote that is not closed by the end of the file"
                                                         : ") has text after a closing quote");
            if (!ending.known) {
                // Its lines after the first are read again as records of their own.
                const std::uint64_t until =
                    ending.failure == Failure::Unclosed ? std::numeric_limits<std::uint64_t>::max() : ending.quote_at;
                if (until > fails_before) {
                    fails_before = until;
                    fails_as = ending.failure;
                }
                resume_after_line(start_offset, start_line + 1);  // a failed read is told next
            }
            return Status::Error;
        }
        if (overlong) {
            if (failed) return take_read_error(error);
            fields.clear();
            error = "record " + std::to_string(record_no) + " (line " + std::to_string(start_line) + ") is longer than " +
                    std::to_string(MAX_RECORD_BYTES / (1024 * 1024)) + " MiB";
            return Status::Error;
        }
        if (failed) return take_read_error(error);
        if (read_again && reread_fields != 0 && n != reread_fields) {
            // Maybe the rest of the failed record: its fields do not line up with the header's.
            fields.clear();
            error = "record " + std::to_string(record_no) + " (line " + std::to_string(start_line) +
                    ") may be the rest of a broken record: it has " + std::to_string(n) + (n == 1 ? " field" : " fields") +
                    " where the header has " + std::to_string(reread_fields);
            return Status::Error;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_valid_utf8(fields[i])) {
                error = "invalid UTF-8 in field " + std::to_string(i + 1) + " of record " + std::to_string(record_no) +
                        " (line " + std::to_string(start_line) + ")";
                return Status::Error;
            }
        }
        return Status::Record;
    }

    static constexpr std::string_view BOM = "\xEF\xBB\xBF";

    bool starts_with_bom_quote() {
        if (!fill()) return false;
        std::string_view rest = data.substr(pos);
        return rest.size() > BOM.size() && rest.substr(0, BOM.size()) == BOM && rest[BOM.size()] == '"';
    }

    Status take_read_error(std::string& error) {
        if (read_error.empty()) return Status::End;
        error = std::move(read_error);
        read_error.clear();
        return Status::Error;
    }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    return Reader(std::move(impl));
}

Reader Reader::from_text(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    impl->data = text;
    impl->eof = true;
    return Reader(std::move(impl));
}

Reader::Status Reader::next(std::vector<std::string>& fields, std::string& error) { return impl_->next(fields, error); }

void Reader::set_reread_fields(std::size_t count) { impl_->reread_fields = count; }

// ---------------------------------------------------------------------------------------------------- writing

bool needs_quotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

void append_record(std::string& out, std::span<const std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) out += ',';
        first = false;
        if (!needs_quotes(f)) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += '\n';
}

Writer::Writer(int fd) : fd_(fd) { buf_.reserve(BUFFER_SIZE * 2); }

Writer::Writer(Writer&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

Writer& Writer::operator=(Writer&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        buf_ = std::move(o.buf_);
        o.fd_ = -1;
    }
    return *this;
}

Writer::~Writer() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Writer> Writer::create(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    return Writer(fd);
}

Result<void> Writer::drain(bool all) {
    std::size_t done = 0;
    // Whole buffers only, unless everything is asked for.
    std::size_t goal = all ? buf_.size() : buf_.size() - buf_.size() % BUFFER_SIZE;
    while (done < goal) {
        ssize_t n = ::write(fd_, buf_.data() + done, goal - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            buf_.erase(0, done);
            return std::unexpected(AppError::io_errno(err));
        }
        done += static_cast<std::size_t>(n);
    }
    buf_.erase(0, done);
    return {};
}

Result<void> Writer::write_record(std::span<const std::string_view> fields) {
    append_record(buf_, fields);
    if (buf_.size() >= BUFFER_SIZE) return drain(false);
    return {};
}

Result<void> Writer::write_record(const std::vector<std::string>& fields) {
    std::vector<std::string_view> views(fields.begin(), fields.end());
    return write_record(views);
}

Result<void> Writer::flush() { return drain(true); }

Result<void> Writer::close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(AppError::io_errno(errno));
    return {};
}

}  // namespace velnor::util::csv
