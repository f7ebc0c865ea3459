/*
 * Builds a one-sheet XLSX workbook in which the workbook library writes only the header row and
 * the records' rows are spliced into that sheet here. start has the library write its package to a
 * temporary file, keeps the bytes and splits the inflated sheet XML at the end of the header row.
 * add_row appends each record as inline-string XML and hands every megabyte of it to a parallel
 * deflater that writes into an unnamed temporary file. save copies the package's other entries
 * unchanged and rebuilds the sheet entry as one deflate stream: head, deflated rows, tail. Once a
 * deflate has failed, save refuses.
 */
#include "commands/xlsx_workbook.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "error.hpp"
#include "util/cores.hpp"

namespace velnor::commands::export_::xlsx {
namespace {

constexpr const char* SHEET = "xl/worksheets/sheet1.xml";
constexpr std::size_t DEFLATE_AT = 1 << 20;  // bytes of row text deflated as one piece
constexpr std::size_t MAX_CHARACTERS = 32767;  // the library's limit for a text cell

// The library's text for an error; where the system gave the reason, that reason follows.
std::string library_error(lxw_error e, int err) {
    std::string text = lxw_strerror(e);
    // Only for these codes is the system's reason appended, and only when the caller captured a
    // nonzero errno.
    bool system = e == LXW_ERROR_CREATING_XLSX_FILE || e == LXW_ERROR_CREATING_TMPFILE ||
                  e == LXW_ERROR_READING_TMPFILE || e == LXW_ERROR_ZIP_FILE_OPERATION ||
                  e == LXW_ERROR_ZIP_PARAMETER_ERROR || e == LXW_ERROR_ZIP_BAD_ZIP_FILE ||
                  e == LXW_ERROR_ZIP_INTERNAL_ERROR || e == LXW_ERROR_ZIP_FILE_ADD ||
                  e == LXW_ERROR_ZIP_CLOSE || e == LXW_ERROR_FEATURE_NOT_SUPPORTED;
    if (system && err != 0) text += " (" + AppError::io_errno(err).payload_text() + ")";
    return text;
}

Outcome<void> failed(const char* step, lxw_error e, int err = 0) { return std::unexpected(step + library_error(e, err)); }

constexpr const char* HEADER_FAILURE = "Failed to write header: ";
constexpr const char* CELL_FAILURE = "Failed to write cell: ";
constexpr const char* SAVE_FAILURE = "Failed to save Excel file: ";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Characters of UTF-8 text as the library counts them: every byte that does not continue a sequence.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    // E.g. "é" is the two bytes 0xC3 0xA9; only 0xC3 is not of the form 10xxxxxx, so it counts as
    // one character.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Whether the value, from `at`, reads as a spreadsheet escape "_xHHHH_".
bool escape_at(std::string_view v, std::size_t at) {
    // The bound check keeps every read inside v: at + 6 must be a valid index. E.g. "_x00E9_" at 0
    // in a 7-byte value passes, since 6 < 7.
    return v[at] == '_' && at + 6 < v.size() && v[at + 1] == 'x' && is_hex(v[at + 2]) && is_hex(v[at + 3]) &&
           is_hex(v[at + 4]) && is_hex(v[at + 5]) && v[at + 6] == '_';
}

// The cell's text as the library writes it (a text ends at a NUL, as the library's C string does), with an
// "_xHHHH_" in the value written as "_x005F_xHHHH_" so that the cell reads back exactly as stored. Control
// characters other than tab and line feed become "_xHHHH_"; &, < and > their entities. Answers how many
// characters the library would have been handed.
std::size_t append_cell_text(std::string_view value, std::string& out) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::size_t extra = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const auto u = static_cast<unsigned char>(c);
        // The prefix escapes the leading '_' so that the reader takes the following "_xHHHH_"
        // literally, and its six characters count toward the limit. E.g. "_x0041_" is written as
        // "_x005F_x0041_" and counts 7 + 6 = 13.
        if (escape_at(value, i)) {
            out += "_x005F";
            extra += 6;
        }
        // A control byte becomes its two-digit hex escape, e.g. 0x01 as "_x0001_", yet still
        // counts as one character.
        if (u < 0x20 && c != '\t' && c != '\n') {
            out += "_x00";
            out += HEX[u >> 4];
            out += HEX[u & 15];
            out += '_';
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return characters(value) + extra;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Index 0 to 25 gives A to Z, and from 26 on a pair of TWO is taken: index 26 is "AA", and index
// 47, the last of 48, is "AV" at offset 42.
constexpr std::array<std::string_view, COLUMNS> COLUMN_NAMES = [] {
    std::array<std::string_view, COLUMNS> names{};
    constexpr std::string_view ONE = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr std::string_view TWO = "AAABACADAEAFAGAHAIAJAKALAMANAOAPAQARASATAUAV";
    for (std::size_t i = 0; i < COLUMNS; ++i) names[i] = i < 26 ? ONE.substr(i, 1) : TWO.substr((i - 26) * 2, 2);
    return names;
}();

// Makes the library's workbook of the header row alone into `path`.
Outcome<void> header_workbook(const std::string& path, const std::array<std::string_view, COLUMNS>& header,
                              double width) {
    // Constant-memory mode writes rows as the rows of the records are written here.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    if (!wb) return failed(SAVE_FAILURE, LXW_ERROR_MEMORY_MALLOC_FAILED);
    // Frees the workbook on every early return; it is disarmed just before workbook_close, which
    // frees it.
    struct Closer {
        lxw_workbook* wb;
        ~Closer() {
            if (wb) lxw_workbook_free(wb);  // given up on: freed without writing anything
        }
    } closer{wb};
    // errno is cleared before each library call so that a failure reports only the reason that
    // call left.
    errno = 0;
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    if (!ws) return failed(HEADER_FAILURE, LXW_ERROR_CREATING_TMPFILE, errno);
    lxw_format* bold = workbook_add_format(wb);
    if (!bold) return failed(HEADER_FAILURE, LXW_ERROR_MEMORY_MALLOC_FAILED);
    format_set_bold(bold);
    for (std::size_t col = 0; col < header.size(); ++col) {
        const std::string name(header[col]);
        errno = 0;
        lxw_error e = worksheet_write_string(ws, 0, static_cast<lxw_col_t>(col), name.c_str(), bold);
        if (e != LXW_NO_ERROR) return failed(HEADER_FAILURE, e, errno);
    }
    worksheet_set_column(ws, 0, static_cast<lxw_col_t>(header.size() - 1), width, nullptr);
    closer.wb = nullptr;  // workbook_close frees it, whatever it answers
    errno = 0;
    lxw_error e = workbook_close(wb);
    if (e != LXW_NO_ERROR) return failed(SAVE_FAILURE, e, errno);
    return {};
}

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that fails partway answers no bytes rather than a short package.
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

Outcome<std::unique_ptr<Workbook>> Workbook::start(const std::array<std::string_view, COLUMNS>& header, double width) {
    std::unique_ptr<Workbook> book(new Workbook);
    std::error_code ec;
    // mkstemp replaces the X's inside path's own buffer; the descriptor is closed at once because
    // the library opens the file by name.
    std::string path = (std::filesystem::temp_directory_path(ec) / "velnor-xlsx-XXXXXX").string();
    errno = 0;
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return std::unexpected(HEADER_FAILURE + library_error(LXW_ERROR_CREATING_TMPFILE, errno));
    ::close(fd);
    auto made = header_workbook(path, header, width);
    auto bytes = made ? read_whole(path) : std::nullopt;
    ::unlink(path.c_str());
    if (!made) return std::unexpected(made.error());
    if (!bytes) return std::unexpected(SAVE_FAILURE + library_error(LXW_ERROR_READING_TMPFILE, errno));
    book->package_ = std::move(*bytes);

    // The header row ends where the sheet's data does.
    auto entries = util::zip::read_entries(book->package_);
    std::optional<std::string> sheet;
    if (entries)
        for (const auto& e : *entries)
            if (e.name == SHEET) sheet = util::zip::inflate_entry(e);
    // The head keeps everything up to and including the header row, and the tail keeps
    // "</sheetData>" onward, so the rows later go between them. A package without that sheet or
    // marker fails as a bad zip.
    const std::size_t end = sheet ? sheet->find("</sheetData>") : std::string::npos;
    if (end == std::string::npos) return std::unexpected(SAVE_FAILURE + library_error(LXW_ERROR_ZIP_BAD_ZIP_FILE, 0));
    book->sheet_head_ = sheet->substr(0, end);
    book->sheet_tail_ = sheet->substr(end);

    errno = 0;
    book->rows_file_ = std::tmpfile();
    if (!book->rows_file_) return std::unexpected(HEADER_FAILURE + library_error(LXW_ERROR_CREATING_TMPFILE, errno));
    std::FILE* file = book->rows_file_;
    // Each finished piece goes straight to rows_file_; the callback answers false on a short
    // write.
    book->rows_ = std::make_unique<util::zip::ParallelDeflater>(
        Z_BEST_SPEED, util::usable_cores(),
        [file](const unsigned char* data, std::size_t n) { return std::fwrite(data, 1, n, file) == n; });
    book->xml_.reserve(DEFLATE_AT + (1 << 16));
    return book;
}

Workbook::~Workbook() {
    if (rows_file_) std::fclose(rows_file_);
}

Outcome<void> Workbook::deflate_rows() {
    errno = 0;
    std::string piece;
    piece.reserve(DEFLATE_AT + (1 << 16));
    // After the swap, xml_ holds the freshly reserved buffer, so the next rows append without
    // regrowing while the full text goes to the deflater.
    piece.swap(xml_);
    if (!rows_->write(std::move(piece))) {
        // Once set, save refuses, since rows_file_ no longer holds every row.
        rows_failed_ = true;
        return failed(SAVE_FAILURE, LXW_ERROR_CREATING_TMPFILE, errno);
    }
    return {};
}

Outcome<void> Workbook::add_row(const std::array<std::string_view, COLUMNS>& values) {
    // A record past the sheet's last row fails even when it would write no cell.
    if (row_ >= LXW_ROW_MAX) return failed(CELL_FAILURE, LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    // row_ counts from 0 with the header at 0, so the first record, row_ 1, is written as r="2"
    // with cells A2, B2 and so on.
    const std::string row_number = std::to_string(row_ + 1);
    const std::size_t row_start = xml_.size();
    bool opened = false;
    for (std::size_t col = 0; col < COLUMNS; ++col) {
        std::string_view v = values[col];
        // A value ends at its first NUL; what is left empty writes no cell.
        v = v.substr(0, v.find('\0'));
        if (v.empty()) continue;
        if (!opened) {
            xml_ += "<row r=\"";
            xml_ += row_number;
            xml_ += "\">";
            opened = true;
        }
        xml_ += "<c r=\"";
        xml_ += COLUMN_NAMES[col];
        xml_ += row_number;
        // Leading or trailing blanks need xml:space="preserve" to be kept on reading.
        xml_ += blank(v.front()) || blank(v.back()) ? "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                                                      : "\" t=\"inlineStr\"><is><t>";
        if (append_cell_text(v, xml_) > MAX_CHARACTERS) {
            // Everything this row appended is dropped, so xml_ holds only whole rows; row_ is not
            // advanced, so the next call reuses this row number.
            xml_.resize(row_start);
            return failed(CELL_FAILURE, LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED);
        }
        xml_ += "</t></is></c>";
    }
    if (opened) {
        xml_ += "</row>";
        last_row_ = row_;
    }
    // A row without cells still advances row_ but leaves last_row_ as it was.
    ++row_;
    if (xml_.size() >= DEFLATE_AT) return deflate_rows();
    return {};
}

Outcome<void> Workbook::save(const std::string& path) {
    if (rows_failed_) return failed(SAVE_FAILURE, LXW_ERROR_CREATING_TMPFILE);
    if (!xml_.empty())
        if (auto r = deflate_rows(); !r) return r;
    errno = 0;
    // finish must come before the file is read back, as pieces may still be in the deflater.
    if (!rows_->finish() || std::fflush(rows_file_) != 0 || std::ferror(rows_file_))
        return failed(SAVE_FAILURE, LXW_ERROR_CREATING_TMPFILE, errno);

    // The sheet's extent: the header's row, or the last row that holds a cell.
    std::string head = sheet_head_;
    const std::string marker = "<dimension ref=\"";
    const std::size_t at = head.find(marker);
    // The digits at the end of the ref become last_row_ + 1. E.g. with records in rows_ 1 to 3,
    // last_row_ is 3 and a ref ending in "1" ends in "4"; with no record, last_row_ 0 keeps row 1.
    const std::size_t close = at == std::string::npos ? at : head.find('"', at + marker.size());
    if (close == std::string::npos) return failed(SAVE_FAILURE, LXW_ERROR_ZIP_BAD_ZIP_FILE);
    std::size_t digits = close;
    while (digits > at && head[digits - 1] >= '0' && head[digits - 1] <= '9') --digits;
    head.replace(digits, close - digits, std::to_string(last_row_ + 1));

    auto entries = util::zip::read_entries(package_);
    if (!entries) return failed(SAVE_FAILURE, LXW_ERROR_ZIP_BAD_ZIP_FILE);
    errno = 0;
    // Created with 0666 as narrowed by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failed(SAVE_FAILURE, LXW_ERROR_CREATING_XLSX_FILE, errno);
    util::zip::Writer out(fd);
    std::uint64_t deflated = 0;
    // Every compressed byte of the sheet passes here, so its compressed size is known for out.end.
    auto sink = [&](const unsigned char* data, std::size_t n) {
        deflated += n;
        return out.write_data(data, n);
    };
    bool ok = true;
    int read_error = 0;
    for (const auto& e : *entries) {
        if (e.name != SHEET) {
            ok = ok && out.copy(e);
            continue;
        }
        // One deflate stream of three pieces: the head and header row, the rows, the sheet's end.
        ok = ok && out.begin(e);
        util::zip::Deflater first(Z_BEST_SPEED, sink), last(Z_BEST_SPEED, sink);
        // finish(false) ends the head's data without a final block, so the stream runs on into the
        // rows; only last.finish(true) ends it.
        ok = ok && first.write(head) && first.finish(false);
        // The deflated rows are copied as they are, in 1 MiB chunks; a short read ends the loop,
        // and ferror then tells a failure from end of file.
        std::rewind(rows_file_);
        std::string chunk(1 << 20, '\0');
        while (ok) {
            const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), rows_file_);
            if (n > 0) ok = sink(reinterpret_cast<const unsigned char*>(chunk.data()), n);
            if (n < chunk.size()) break;
        }
        if (std::ferror(rows_file_)) {
            read_error = errno != 0 ? errno : EIO;
            ok = false;
        }
        ok = ok && last.write(sheet_tail_) && last.finish(true);
        // The entry's CRC is that of the three uncompressed parts joined, combined from each
        // part's CRC and length; its uncompressed size is their sum.
        const auto crc = crc32_combine(crc32_combine(first.crc(), rows_->crc(), static_cast<z_off_t>(rows_->size())),
                                       last.crc(), static_cast<z_off_t>(last.size()));
        ok = ok && out.end(static_cast<std::uint32_t>(crc), deflated, first.size() + rows_->size() + last.size());
    }
    ok = ok && out.finish();
    int err = out.error();
    // A close failure counts only when all else succeeded, so it never hides an earlier error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return {};
    // A read failure of the rows file is reported first; otherwise a writer failure with no errno
    // is taken as a package problem.
    if (read_error != 0) return failed(SAVE_FAILURE, LXW_ERROR_READING_TMPFILE, read_error);
    if (err == 0) return failed(SAVE_FAILURE, LXW_ERROR_ZIP_BAD_ZIP_FILE);  // past what the package holds
    return failed(SAVE_FAILURE, LXW_ERROR_ZIP_FILE_OPERATION, err);
}

}  // namespace velnor::commands::export_::xlsx
