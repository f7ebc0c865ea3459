/*
 * Reads a fit-test CSV export, either to preview it or to import its rows into the store. Both
 * paths start in open_csv, which checks the path, opens a csv::Reader and reads the header row.
 * Columns are then found by header name, matched case-insensitively in ASCII. preview_csv counts
 * the non-blank rows and turns the first five into summary records. import_csv locks the store
 * connection for the whole file, and import_rows turns each row into a FitTestRecord via
 * parse_csv_row and saves the rows in groups of GROUP_ROWS through save_group, reporting progress
 * after each group. The handlers at the end wrap both results as JSON and emit the import's
 * progress events.
 */
#include "commands/import_csv.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>

#include <unicode/utf8.h>

#include "commands/handlers.hpp"
#include "commands/import_csv_groups.hpp"
#include "framework/app_handle.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "util/csv.hpp"
#include "util/input_file.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace velnor::commands::import_csv {
namespace {

using database::models::FitTestRecord;

// Only A to Z are folded, so any other byte, including every byte of a multi-byte UTF-8 character,
// must match exactly; names of different byte length never match.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// True when any header equals `name` ignoring ASCII case; a linear scan, so the header order does
// not matter.
bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (ascii_iequal(h, name)) return true;
    return false;
}

// Splits at runs of Unicode White_Space; the text is trimmed already.
std::vector<std::string_view> split_white_space(std::string_view s) {
    // `start` holds the byte offset of the token being read, or -1 between tokens; `at` is where
    // the current code point began. A malformed UTF-8 sequence gives c < 0 and counts as
    // non-space, so it stays inside its token. Example: "3/4/2024 2:30 PM" gives "3/4/2024",
    // "2:30", "PM".
    std::vector<std::string_view> tokens;
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0, start = -1;
    while (i < n) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        bool space = c >= 0 && util::is_white_space(static_cast<char32_t>(c));
        if (space && start >= 0) {
            tokens.push_back(s.substr(start, at - start));
            start = -1;
        } else if (!space && start < 0) {
            start = at;
        }
    }
    if (start >= 0) tokens.push_back(s.substr(start));
    return tokens;
}

// Always answers at least one piece, and each separator adds one: "" gives {""}, and "3//4" gives
// "3", "" and "4".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// Left-pads with '0' to two characters and leaves longer text as it is: "7" gives "07", "" gives
// "00", "123" stays "123".
std::string pad2(std::string_view piece) {
    std::string out(piece.size() < 2 ? 2 - piece.size() : 0, '0');
    out += piece;
    return out;
}

// An hour of 1 to 12 written in ASCII digits; nullopt for anything else.
std::optional<int> twelve_hour(std::string_view s) {
    // At most two digits, so `h` cannot overflow; a sign, a space or "012" is refused.
    if (s.empty() || s.size() > 2) return std::nullopt;
    int h = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        h = h * 10 + (c - '0');
    }
    if (h < 1 || h > 12) return std::nullopt;
    return h;
}

// The custom label words and the field each one fills.
struct CustomField {
    std::string_view label;
    // Points at the record field that the matching CustomValue fills.
    std::string FitTestRecord::*member;
};
// Labels are compared after upper-casing, and three of them fill head_wear; when two custom pairs
// name the same field, the later pair's value wins.
constexpr std::array<CustomField, 6> CUSTOM_FIELDS = {{
    {"SEAL", &FitTestRecord::head_wear},
    {"FACIAL HAIR", &FitTestRecord::head_wear},
    {"FACIAL HAI", &FitTestRecord::head_wear},
    {"FILTER", &FitTestRecord::filter},
    {"EYEWEAR", &FitTestRecord::glasses},
    {"ADJUSTMENT", &FitTestRecord::mask},
}};

// Entry k holds exercise k+1, whose three fields come from the columns MaskSample{k+1}, "Ex.{k+1}
// FitFactor" and "Ex.{k+1} Result".
struct ExerciseFields {
    std::string FitTestRecord::*duration;
    std::string FitTestRecord::*fit_factor;
    std::string FitTestRecord::*pass;
};
constexpr std::array<ExerciseFields, 7> EXERCISE_FIELDS = {{
    {&FitTestRecord::normal_breathing_1_duration, &FitTestRecord::normal_breathing_1_fit_factor,
     &FitTestRecord::normal_breathing_1_pass},
    {&FitTestRecord::deep_breathing_duration, &FitTestRecord::deep_breathing_fit_factor,
     &FitTestRecord::deep_breathing_pass},
    {&FitTestRecord::head_side_to_side_duration, &FitTestRecord::head_side_to_side_fit_factor,
     &FitTestRecord::head_side_to_side_pass},
    {&FitTestRecord::head_up_and_down_duration, &FitTestRecord::head_up_and_down_fit_factor,
     &FitTestRecord::head_up_and_down_pass},
    {&FitTestRecord::talk_out_loud_duration, &FitTestRecord::talk_out_loud_fit_factor,
     &FitTestRecord::talk_out_loud_pass},
    {&FitTestRecord::bending_over_duration, &FitTestRecord::bending_over_fit_factor,
     &FitTestRecord::bending_over_pass},
    {&FitTestRecord::normal_breathing_2_duration, &FitTestRecord::normal_breathing_2_fit_factor,
     &FitTestRecord::normal_breathing_2_pass},
}};

// Writes `items` as a JSON array of strings.
void write_strings(std::string& out, const std::vector<std::string>& items) {
    json::append_list(out, items, [](std::string& o, const std::string& s) { json::append_string(o, s); });
}

}  // namespace

// Trims the cell and then strips any number of leading UTF-8 byte-order marks, which a spreadsheet
// may write before the first header.
std::string clean_header(std::string_view cell) {
    std::string_view s = util::trim(cell);
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (s.substr(0, BOM.size()) == BOM) s.remove_prefix(BOM.size());
    return std::string(s);
}

// Uses the first header that matches. A row shorter than the header row yields empty text for the
// missing cells, and so does a column name no header carries.
std::string get_value(const Row& row, const Headers& headers, std::string_view column) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (!ascii_iequal(headers[i], column)) continue;
        if (i < row.size()) return std::string(util::trim(row[i]));
        return {};
    }
    return {};
}

// All three columns give "PortaCount"; TestDateTime alone is enough for the partial format.
std::string detect_format(const Headers& headers) {
    bool sn = has_header(headers, "PortaCountSN");
    bool dt = has_header(headers, "TestDateTime");
    bool ex = has_header(headers, "Ex.1 FitFactor");
    if (sn && dt && ex) return "PortaCount";
    if (dt) return "PortaCount (partial)";
    return "Unknown CSV Format";
}

// The first token, read as month/day/year, becomes year-MM-DD: "3/4/2024" gives "2024-03-04". A
// date in any other form is kept as written. The time keeps the hour and the minute and drops any
// seconds, so "14:30:15" gives "14:30". Empty input gives two empty strings.
std::pair<std::string, std::string> parse_datetime(std::string_view value) {
    std::string_view v = util::trim(value);
    if (v.empty()) return {};
    auto tokens = split_white_space(v);

    std::string date;
    auto d = split(tokens[0], '/');
    if (d.size() == 3) {
        date.append(d[2]).append("-").append(pad2(d[0])).append("-").append(pad2(d[1]));
    } else {
        date = std::string(tokens[0]);
    }

    std::string time;
    if (tokens.size() >= 2) {
        auto t = split(tokens[1], ':');
        if (t.size() >= 2) {
            std::string hour(t[0]);
            // A 12-hour clock time: 2:30 PM is 14:30 and 12:05 AM is 0:05.
            if (tokens.size() >= 3) {
                std::string marker = util::to_upper(tokens[2]);
                auto h = twelve_hour(t[0]);
                // The modulo turns 12 AM into 0 and 12 PM into 12, and 2 PM gives 2 + 12 = 14.
                // When the hour is outside 1 to 12 or the marker is neither AM nor PM, the hour
                // stays as written.
                if (h && (marker == "AM" || marker == "PM"))
                    hour = std::to_string(*h % 12 + (marker == "PM" ? 12 : 0));
            }
            time = hour + ":" + std::string(t[1]);
        } else {
            // A second token without a colon is kept whole as the time.
            time = std::string(tokens[1]);
        }
    }
    return {std::move(date), std::move(time)};
}

// The recognised words are checked after trimming and upper-casing; anything else, including empty
// text, is returned exactly as given, untrimmed.
std::string parse_pass_value(std::string_view value) {
    std::string v = util::to_upper(util::trim(value));
    if (v == "1" || v == "Y" || v == "YES" || v == "PASS" || v == "TRUE") return "PASS";
    if (v == "0" || v == "N" || v == "NO" || v == "FAIL" || v == "FALSE") return "FAIL";
    return std::string(value);
}

// Every column is looked up by name, so a missing column leaves its field empty rather than
// failing the row.
FitTestRecord parse_csv_row(const Row& row, const Headers& headers) {
    auto cell = [&](std::string_view column) { return get_value(row, headers, column); };
    FitTestRecord r;
    r.is_synced = 0;
    r.id_number = cell("IdNumber");
    r.last_name = cell("LastName");
    r.first_name = cell("FirstName");
    r.company = cell("Company");
    r.location = cell("Location");
    std::tie(r.test_date, r.test_time) = parse_datetime(cell("TestDateTime"));
    r.due_date = parse_datetime(cell("DueDate")).first;
    r.note = cell("Note");
    r.fit_test_operator = cell("TestOperator");

    // Reads the custom pairs 1 to 4; a label that is not in CUSTOM_FIELDS, or is empty, fills
    // nothing.
    for (int pair = 1; pair <= 4; ++pair) {
        std::string n = std::to_string(pair);
        std::string label = util::to_upper(cell("CustomLabel" + n));
        for (const auto& f : CUSTOM_FIELDS) {
            if (label == f.label) {
                r.*f.member = cell("CustomValue" + n);
                break;
            }
        }
    }

    r.portacount_sn = cell("PortaCountSN");
    r.manufacturer = cell("Manufacturer");
    r.model = cell("Model");
    r.mask_style = cell("Style");
    // Joins the non-empty parts with single spaces: "3M", "8210" and "" give "3M 8210".
    for (const std::string* part : {&r.manufacturer, &r.model, &r.mask_style}) {
        if (part->empty()) continue;
        if (!r.respirator.empty()) r.respirator += ' ';
        r.respirator += *part;
    }
    r.mask_size = cell("MaskSize");
    r.protocol = cell("ProtocolName");
    r.pass_level = cell("PassLevel");
    r.approval = cell("Approval");

    for (std::size_t k = 0; k < EXERCISE_FIELDS.size(); ++k) {
        std::string n = std::to_string(k + 1);
        const auto& ex = EXERCISE_FIELDS[k];
        r.*ex.duration = cell("MaskSample" + n);
        r.*ex.fit_factor = cell("Ex." + n + " FitFactor");
        r.*ex.pass = parse_pass_value(cell("Ex." + n + " Result"));
    }
    r.overall_fit_factor = cell("OverallFitFactor");
    r.overall_pass = parse_pass_value(cell("Pass"));
    return r;
}

// Writes the preview as one JSON object, with the preview records and the headers as arrays.
std::string to_json(const CsvPreview& p) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("success", p.success).field("message", p.message).field("format", p.format);
    w.field("total_rows", p.total_rows);
    w.key("preview_records");
    json::append_list(out, p.preview_records, [](std::string& o, const PreviewRecord& r) {
        json::ObjectWriter rw(o);
        rw.field("row_number", r.row_number)
            .field("name", r.name)
            .field("company", r.company)
            .field("test_date", r.test_date)
            .field("respirator", r.respirator)
            .field("overall_pass", r.overall_pass);
        rw.finish();
    });
    w.key("headers");
    write_strings(out, p.headers);
    w.finish();
    return out;
}

std::string to_json(const CsvImportResult& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("success", r.success)
        .field("message", r.message)
        .field("total_rows", r.total_rows)
        .field("imported", r.imported)
        .field("duplicates", r.duplicates)
        .field("errors", r.errors);
    w.key("error_details");
    write_strings(out, r.error_details);
    w.finish();
    return out;
}

namespace {

struct OpenedFile {
    util::csv::Reader reader;
    Headers headers;
};

// A row whose every cell is blank, such as the ",,,,," a spreadsheet leaves after its data: no record.
bool is_blank_row(const Row& row) {
    for (const auto& cell : row)
        if (!util::trim(cell).empty()) return false;
    return true;
}

// The opening steps both commands share: the path exists, the file opens, the header row reads.
Outcome<OpenedFile> open_csv(const std::string& path) {
    // A path that stat cannot reach is reported as not found before any other check runs. A file
    // without even a header row gives empty headers, so every column lookup afterwards answers
    // empty.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected("File not found: " + path);
    if (std::string problem = util::input_file_problem(path); !problem.empty()) {
        return std::unexpected("Failed to open CSV: " + problem);
    }
    auto reader = util::csv::Reader::open(path);
    if (!reader) return std::unexpected("Failed to open CSV: " + reader.error().payload_text());
    Headers headers;
    std::string error;
    switch (reader->next(headers, error)) {
        case util::csv::Reader::Status::Error: return std::unexpected("Failed to read headers: " + error);
        case util::csv::Reader::Status::End: headers.clear(); break;
        case util::csv::Reader::Status::Record:
            for (auto& h : headers) h = clean_header(h);
            reader->set_reread_fields(headers.size());
            break;
    }
    return OpenedFile{std::move(*reader), std::move(headers)};
}

}  // namespace

// total_rows counts every non-blank record and every read error. Only the first five counted rows
// become preview records, and only those that read cleanly, so a read error uses up a number:
// clean, error, clean gives row numbers 1 and 3.
Outcome<CsvPreview> preview_csv(const std::string& path) {
    auto opened = open_csv(path);
    if (!opened.has_value()) return std::unexpected(std::move(opened).error());
    auto& [reader, headers] = *opened;

    CsvPreview p;
    p.format = detect_format(headers);
    Row row;
    std::string error;
    for (;;) {
        auto status = reader.next(row, error);
        if (status == util::csv::Reader::Status::End) break;
        if (status == util::csv::Reader::Status::Record && is_blank_row(row)) continue;
        const std::uint64_t number = p.total_rows++;
        if (number >= 5 || status != util::csv::Reader::Status::Record) continue;
        PreviewRecord r;
        r.row_number = number + 1;
        // Missing names still give ", ".
        r.name = get_value(row, headers, "LastName") + ", " + get_value(row, headers, "FirstName");
        r.company = get_value(row, headers, "Company");
        r.test_date = parse_datetime(get_value(row, headers, "TestDateTime")).first;
        r.respirator = get_value(row, headers, "Manufacturer") + " " + get_value(row, headers, "Model");
        r.overall_pass = parse_pass_value(get_value(row, headers, "Pass"));
        p.preview_records.push_back(std::move(r));
    }
    p.message = "Found " + std::to_string(p.total_rows) + " records in " + p.format + " format";
    p.headers = std::move(headers);
    return p;
}

namespace {

using database::Connection;

// Drives every data row, in file order and in groups, through the duplicate test and the insert; a failed row
// is counted and described. `done(processed)` follows every saved group.
CsvImportResult import_rows(util::csv::Reader& reader, const Headers& headers, Connection& conn,
                            const std::function<void(std::uint64_t)>& done) {
    // `flush` saves the pending group, adds its tallies to the total and reports the running
    // count. It runs whenever the group is full and once more after the last row, so a final
    // partial group is saved too.
    Tally total;
    std::uint64_t processed = 0;
    std::vector<PendingRow> group;
    group.reserve(GROUP_ROWS);
    auto flush = [&] {
        if (group.empty()) return;
        total.add(save_group(conn, group));
        processed += group.size();
        group.clear();
        if (done) done(processed);
    };
    Row row;
    std::string error;
    for (std::uint64_t index = 0;; ++index) {
        auto status = reader.next(row, error);
        if (status == util::csv::Reader::Status::End) break;
        if (status == util::csv::Reader::Status::Record && is_blank_row(row)) continue;
        PendingRow pending;
        // `index` advances for blank rows too, and the header is counted as row 1, so the first
        // data row is "Row 2" and row numbers in error texts keep their file positions even when
        // blank rows sit between them.
        pending.row_no = std::to_string(index + 2);
        if (status == util::csv::Reader::Status::Error) {
            pending.read_error = "Row " + pending.row_no + ": CSV read error - " + error;
        } else {
            pending.record = parse_csv_row(row, headers);
        }
        group.push_back(std::move(pending));
        if (group.size() == GROUP_ROWS) flush();
    }
    flush();

    CsvImportResult r;
    r.imported = total.imported;
    r.duplicates = total.duplicates;
    r.errors = total.errors;
    r.error_details = std::move(total.error_details);
    // total_rows is derived from the three tallies, so a row read error, counted as an error by
    // save_group, is included.
    r.total_rows = r.imported + r.duplicates + r.errors;
    r.success = r.errors == 0;
    std::string i = std::to_string(r.imported), d = std::to_string(r.duplicates), e = std::to_string(r.errors);
    if (r.errors > 0)
        r.message = "Imported " + i + " records, " + d + " duplicates skipped, " + e + " errors";
    else if (r.duplicates > 0)
        r.message = "Imported " + i + " records, " + d + " duplicates skipped";
    else
        r.message = "Successfully imported " + i + " records";
    return r;
}

// The data rows of the file as import_rows counts them; 0 when it cannot be read.
std::uint64_t count_rows(const std::string& path) {
    // Reads the file a second time through its own reader, skipping rows just as import_rows does,
    // so the total it gives matches the number of rows processed.
    auto opened = open_csv(path);
    if (!opened) return 0;
    auto& reader = opened->reader;
    Row row;
    std::string error;
    std::uint64_t n = 0;
    for (;;) {
        auto status = reader.next(row, error);
        if (status == util::csv::Reader::Status::End) return n;
        if (status == util::csv::Reader::Status::Record && is_blank_row(row)) continue;
        ++n;
    }
}

}  // namespace

Outcome<CsvImportResult> import_csv(const std::string& path, const ProgressSink& progress) {
    auto opened = open_csv(path);
    if (!opened) return std::unexpected(std::move(opened).error());
    auto& [reader, headers] = *opened;
    // The extra counting read happens only when someone listens for progress.
    const std::uint64_t total = progress ? count_rows(path) : 0;

    // The lock is held for the whole file, so every other store access waits until the import has answered.
    auto guard = database::connection::lock_connection();
    if (!guard) return std::unexpected(guard.error().to_string());
    std::function<void(std::uint64_t)> done;
    // std::max keeps `total` at or above `processed`, for instance when the file grew between the
    // count and the import, or when the count failed and gave 0.
    if (progress) done = [&](std::uint64_t processed) { progress(ImportProgress{processed, std::max(total, processed)}); };
    return import_rows(reader, headers, guard->connection(), done);
}

}  // namespace velnor::commands::import_csv

namespace velnor::commands::handlers {

// Answers the preview as JSON, or the open error as the command's error.
CommandResult preview_csv(std::string path) {
    auto r = import_csv::preview_csv(path);
    if (!r.has_value()) return CommandResult::error(r.error());
    return CommandResult::value(import_csv::to_json(*r));
}

// Each progress event carries the file path with the rows processed and the total, so a listener
// can tell which import it belongs to.
CommandResult import_csv(framework::AppHandle& app, std::string path) {
    auto r = import_csv::import_csv(path, [&](const import_csv::ImportProgress& p) {
        std::string payload;
        json::ObjectWriter w(payload);
        w.field("path", path).field("processed", p.processed).field("total", p.total);
        w.finish();
        app.emit(import_csv::IMPORT_PROGRESS_EVENT, std::move(payload));
    });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::value(import_csv::to_json(*r));
}

}  // namespace velnor::commands::handlers
