/*
 * Builds a fit-test report for one record as a PDF and writes it either to a prepared
 * util::OutputTarget or to a new file in a folder that never overwrites an existing name.
 * build_report loads the four faces of a font family from embedded resources and lays out tables
 * of labels and values, returning the first layout failure. write_report renders the whole
 * document into memory and writes it to a file, and the single-record path then commits the
 * target. The batch path picks free names from a sanitized, length-fitted stem through
 * util::write_new_via_temp. Every failure comes back as user-facing text that starts with the
 * report's own prefix.
 */
#include "commands/export_pdf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "util/resources.hpp"
#include "util/database_target.hpp"
#include "util/safe_write.hpp"

namespace velnor::commands::export_ {

using database::models::FitTestRecord;
using layout::Align;
using layout::Break;
using layout::Document;
using layout::Font;
using layout::FontFamily;
using layout::Outcome;
using layout::Paragraph;
using layout::Status;
using layout::Style;
using layout::Table;

namespace {

// The text styles used by every table: values and labels share a size, the heading is larger, and
// the second field is the one that sets labels and the heading apart from values.
const Style VALUE_STYLE{10.0, false};
const Style LABEL_STYLE{10.0, true};
const Style HEADING_STYLE{12.0, true};
// An underline left blank for a handwritten signature or date.
constexpr const char* SIGNATURE_LINE = "____________________________";

Outcome<Font> load_font(std::string_view resource, std::string_view which) {
    auto prefix = "Failed to load " + std::string(which) + " font: ";
    auto bytes = resources::find(resource);
    // A missing resource is reported by name; otherwise the font's bytes are copied into a vector
    // that is handed to Font::from_memory.
    if (!bytes) return std::unexpected(prefix + "resource " + std::string(resource) + " is missing");
    auto font = Font::from_memory(std::vector<unsigned char>(bytes->begin(), bytes->end()));
    if (!font) return std::unexpected(prefix + font.error());
    return font;
}

Paragraph styled(std::string_view text, const Style& style) { return Paragraph{std::string(text), style, Align::Left}; }
// A default Paragraph, used to fill a cell that must exist but shows nothing.
Paragraph unstyled_empty() { return Paragraph{}; }

}  // namespace

// Loads the faces in order and stops at the first one that fails, so that face's message is the
// one returned; build_report calls this again for each report.
Outcome<FontFamily> load_font_family() {
    auto regular = load_font("fonts/LiberationSans-Regular.ttf", "regular");
    if (!regular) return std::unexpected(regular.error());
    auto bold = load_font("fonts/LiberationSans-Bold.ttf", "bold");
    if (!bold) return std::unexpected(bold.error());
    auto italic = load_font("fonts/LiberationSans-Italic.ttf", "italic");
    if (!italic) return std::unexpected(italic.error());
    auto bold_italic = load_font("fonts/LiberationSans-BoldItalic.ttf", "bold italic");
    if (!bold_italic) return std::unexpected(bold_italic.error());
    return FontFamily{std::move(regular).value(), std::move(bold).value(), std::move(italic).value(),
                      std::move(bold_italic).value()};
}

// Fills a four-column row as label, value, label, value; empty strings for the second pair leave
// the right half of the row blank.
Status add_label_value_row(Table& table, std::string_view label1, std::string_view value1, std::string_view label2,
                           std::string_view value2, const Style& label_style, const Style& value_style) {
    return table.push_row({styled(label1, label_style), styled(value1, value_style), styled(label2, label_style),
                           styled(value2, value_style)});
}

Status add_exercise_row(Table& table, std::string_view name, std::string_view duration, std::string_view fit_factor,
                        std::string_view pass, const Style& style) {
    return table.push_row({styled(name, style), styled(duration, style), styled(fit_factor, style), styled(pass, style)});
}

// Turns a failed Status into a failed Outcome<Document>, returning from build_report with the same
// error text; it is undefined again after build_report.
#define REPORT_TRY(expr)                                            \
    do {                                                            \
        Status report_try_s_ = (expr);                              \
        if (!report_try_s_) return std::unexpected(report_try_s_.error()); \
    } while (0)

Outcome<Document> build_report(const FitTestRecord& r) {
    auto family = load_font_family();
    if (!family) return std::unexpected(family.error());

    Document doc(std::move(family).value());
    doc.set_title("Fit Test Report");
    doc.set_margins(20.0 * layout::MM);

    // Header: the test date, and the name in two lines.
    Table header({1, 1});
    // The padding spaces line up the two name lines in the right-hand cell.
    REPORT_TRY(header.push_row({styled(r.test_date, VALUE_STYLE), styled("LAST NAME    " + r.last_name, VALUE_STYLE)}));
    REPORT_TRY(header.push_row({unstyled_empty(), styled("FIRST NAME   " + r.first_name, VALUE_STYLE)}));
    doc.push(std::move(header));
    doc.push(Break{1});

    doc.push(Paragraph{"FIT TEST REPORT", HEADING_STYLE, Align::Center});
    doc.push(Break{1});

    Table person({2, 3, 2, 3});
    REPORT_TRY(add_label_value_row(person, "ID NUMBER", r.id_number, "GLASSES", r.glasses, LABEL_STYLE, VALUE_STYLE));
    REPORT_TRY(add_label_value_row(person, "LAST NAME", r.last_name, "HEAD WEAR", r.head_wear, LABEL_STYLE, VALUE_STYLE));
    REPORT_TRY(add_label_value_row(person, "FIRST NAME", r.first_name, "FILTER", r.filter, LABEL_STYLE, VALUE_STYLE));
    REPORT_TRY(add_label_value_row(person, "COMPANY", r.company, "MASK", r.mask, LABEL_STYLE, VALUE_STYLE));
    REPORT_TRY(add_label_value_row(person, "LOCATION", r.location, "", "", LABEL_STYLE, VALUE_STYLE));
    REPORT_TRY(add_label_value_row(person, "NOTE", r.note, "", "", LABEL_STYLE, VALUE_STYLE));
    doc.push(std::move(person));
    doc.push(Break{1.5});

    Table test({2, 3, 2, 3});
    REPORT_TRY(add_label_value_row(test, "TEST DATE", r.test_date, "PORTACOUNT S/N", r.portacount_sn, LABEL_STYLE,
                                   VALUE_STYLE));
    REPORT_TRY(add_label_value_row(test, "TEST TIME", r.test_time, "N95-COMPANION", r.n95_companion, LABEL_STYLE,
                                   VALUE_STYLE));
    REPORT_TRY(add_label_value_row(test, "DUE DATE", r.due_date, "", "", LABEL_STYLE, VALUE_STYLE));
    doc.push(std::move(test));
    doc.push(Break{1.5});

    Table respirator({2, 3, 2, 3});
    REPORT_TRY(add_label_value_row(respirator, "RESPIRATOR", r.respirator, "PROTOCOL", r.protocol, LABEL_STYLE,
                                   VALUE_STYLE));
    REPORT_TRY(add_label_value_row(respirator, "MANUFACTURER", r.manufacturer, "PASS LEVEL", r.pass_level,
                                   LABEL_STYLE, VALUE_STYLE));
    REPORT_TRY(add_label_value_row(respirator, "MODEL", r.model, "", "", LABEL_STYLE, VALUE_STYLE));
    REPORT_TRY(add_label_value_row(respirator, "MASK STYLE", r.mask_style, "APPROVAL", r.approval, LABEL_STYLE,
                                   VALUE_STYLE));
    REPORT_TRY(add_label_value_row(respirator, "MASK SIZE", r.mask_size, "EFFICIENCY <99%", r.efficiency_99_percent,
                                   LABEL_STYLE, VALUE_STYLE));
    doc.push(std::move(respirator));
    doc.push(Break{1.5});

    Table exercises({3, 2, 2, 1});
    REPORT_TRY(exercises.push_row({styled("EXERCISE", LABEL_STYLE), styled("DURATION (sec)", LABEL_STYLE),
                                   styled("FIT FACTOR", LABEL_STYLE), styled("PASS", LABEL_STYLE)}));
    // There are seven exercise rows, and normal breathing appears twice, drawn first from the `_1`
    // fields and then from the `_2` fields.
    REPORT_TRY(add_exercise_row(exercises, "NORMAL BREATHING", r.normal_breathing_1_duration,
                                r.normal_breathing_1_fit_factor, r.normal_breathing_1_pass, VALUE_STYLE));
    REPORT_TRY(add_exercise_row(exercises, "DEEP BREATHING", r.deep_breathing_duration, r.deep_breathing_fit_factor,
                                r.deep_breathing_pass, VALUE_STYLE));
    REPORT_TRY(add_exercise_row(exercises, "HEAD SIDE TO SIDE", r.head_side_to_side_duration,
                                r.head_side_to_side_fit_factor, r.head_side_to_side_pass, VALUE_STYLE));
    REPORT_TRY(add_exercise_row(exercises, "HEAD UP AND DOWN", r.head_up_and_down_duration,
                                r.head_up_and_down_fit_factor, r.head_up_and_down_pass, VALUE_STYLE));
    REPORT_TRY(add_exercise_row(exercises, "TALK OUT LOUD", r.talk_out_loud_duration, r.talk_out_loud_fit_factor,
                                r.talk_out_loud_pass, VALUE_STYLE));
    REPORT_TRY(add_exercise_row(exercises, "BENDING OVER", r.bending_over_duration, r.bending_over_fit_factor,
                                r.bending_over_pass, VALUE_STYLE));
    REPORT_TRY(add_exercise_row(exercises, "NORMAL BREATHING", r.normal_breathing_2_duration,
                                r.normal_breathing_2_fit_factor, r.normal_breathing_2_pass, VALUE_STYLE));
    doc.push(std::move(exercises));
    doc.push(Break{2});

    Table overall({3, 2, 2, 1});
    // The duration column stays empty, so the fit factor and the pass land under their own
    // headings.
    REPORT_TRY(overall.push_row({styled("OVERALL FIT FACTOR", LABEL_STYLE), unstyled_empty(),
                                 styled(r.overall_fit_factor, VALUE_STYLE), styled(r.overall_pass, VALUE_STYLE)}));
    doc.push(std::move(overall));
    doc.push(Break{3});

    Table operator_sig({3, 5, 1, 3});
    REPORT_TRY(operator_sig.push_row({styled("FITTEST OPERATOR", LABEL_STYLE), styled(SIGNATURE_LINE, VALUE_STYLE),
                                      styled("DATE", LABEL_STYLE), styled(SIGNATURE_LINE, VALUE_STYLE)}));
    REPORT_TRY(operator_sig.push_row({unstyled_empty(), styled(r.fit_test_operator, VALUE_STYLE), unstyled_empty(),
                                      unstyled_empty()}));
    doc.push(std::move(operator_sig));
    doc.push(Break{1.5});

    Table person_sig({3, 5, 1, 3});
    REPORT_TRY(person_sig.push_row({styled("NAME", LABEL_STYLE), styled(SIGNATURE_LINE, VALUE_STYLE),
                                    styled("DATE", LABEL_STYLE), styled(SIGNATURE_LINE, VALUE_STYLE)}));
    // The person's full name is the first name, one space, and the last name.
    REPORT_TRY(person_sig.push_row({unstyled_empty(), styled(r.first_name + " " + r.last_name, VALUE_STYLE),
                                    unstyled_empty(), unstyled_empty()}));
    doc.push(std::move(person_sig));
    return doc;
}

#undef REPORT_TRY

// Writes the rendered document to the file `file`; the failure texts name `path`.
Status write_report(const layout::Document& doc, const std::string& file, const std::string& path) {
    // Created or truncated; the file is always closed below, and a failed close also counts as a
    // failed save.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("Failed to save PDF: Could not create file " + path);
    std::string bytes;
    // The whole PDF is collected in memory before any of it is written.
    Status rendered = doc.render([&bytes](const unsigned char* data, std::size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    // Nothing is written when rendering failed, and when both steps fail the render error is the
    // one reported.
    bool saved = rendered && util::write_all(fd, bytes);
    if (::close(fd) != 0) saved = false;
    if (!rendered) return std::unexpected("Failed to save PDF: " + rendered.error());
    if (!saved) return std::unexpected("Failed to save PDF: Failed to save document");
    return {};
}

// The report is built and written in full before commit, so a layout or write failure leaves
// whatever is at `path` untouched.
Status export_single_record_pdf(const FitTestRecord& record, util::OutputTarget& target, const std::string& path) {
    auto doc = build_report(record);
    if (!doc) return std::unexpected(doc.error());
    if (auto written = write_report(doc.value(), target.path(), path); !written) return written;
    // The finished file could not be put in place.
    if (!target.commit()) return std::unexpected("Failed to save PDF: Could not create file " + path);
    return {};
}

namespace {

// The report's text for a file that cannot be created at `path`; the store's own file says why.
std::string create_failure(const std::string& path, const AppError& why) {
    std::string text = "Failed to save PDF: Could not create file " + path;
    // Detail is added only when the refusal is the store's own file; any other open failure gets
    // just the generic text.
    if (util::is_database_refusal(why)) text += ": " + why.payload_text();
    return text;
}

}  // namespace

Status export_single_record_pdf(const FitTestRecord& record, const std::string& path) {
    auto target = util::OutputTarget::open(path);
    if (!target) return std::unexpected(create_failure(path, target.error()));
    return export_single_record_pdf(record, *target, path);
}

Outcome<std::string> export_new_record_pdf(const FitTestRecord& record, const std::string& directory) {
    auto doc = build_report(record);
    if (!doc) return std::unexpected(doc.error());
    const std::string stem = report_file_stem(record);
    // For n = 1 the name is "stem.pdf" and for n = 3 it is "stem (3).pdf", each fitted so that the
    // whole name stays within FILE_NAME_MAX.
    auto name = [&](int n) { return fitted_file_name(stem, n == 1 ? std::string(".pdf") : " (" + std::to_string(n) + ").pdf"); };
    std::string failure, meant;
    // The writer records the name it was meant to take and its own failure text, then reports a
    // generic EIO so that the helper also fails.
    auto written = util::write_new_via_temp(directory, name, [&](const std::string& temp, const std::string& path) -> Result<void> {
        meant = path;
        auto done = write_report(doc.value(), temp, path);
        if (done) return {};
        failure = done.error();
        return std::unexpected(AppError::io_errno(EIO));
    });
    if (!written) {
        // The writer's own text wins; otherwise the helper failed before or after it, and the text
        // names the intended path, or the first-choice name when none was reached.
        if (failure.empty()) failure = create_failure(meant.empty() ? join_path(directory, name(1)) : meant, written.error());
        return std::unexpected(failure);
    }
    return *written;
}

// Decodes UTF-8 with ICU one code point at a time and keeps only hyphens, alphabetic characters
// and number characters; every other code point becomes a single "_", so "a b.c" gives "a_b_c".
std::string sanitize_filename(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        bool keep = false;
        // A malformed sequence decodes to a negative value, and the bytes U8_NEXT consumed for it
        // are replaced by one "_".
        if (c >= 0) {
            int8_t type = u_charType(c);
            keep = c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                   type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        }
        if (keep) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            out.push_back('_');
        }
    }
    return out;
}

std::string report_file_stem(const FitTestRecord& record) {
    // The stem is last name, first name and test date, each sanitized and joined by underscores.
    return sanitize_filename(record.last_name) + "_" + sanitize_filename(record.first_name) + "_" +
           sanitize_filename(record.test_date);
}

std::string fitted_file_name(std::string_view stem, std::string_view tail) {
    // Sizes are counted in bytes, and the tail is always kept whole: the stem is cut to
    // FILE_NAME_MAX minus the tail's size, or to nothing when the tail alone reaches
    // FILE_NAME_MAX.
    std::size_t keep = std::min(stem.size(), FILE_NAME_MAX - std::min(FILE_NAME_MAX, tail.size()));
    // Back to the start of a character: a UTF-8 continuation byte is 10xxxxxx.
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    std::string out(stem.substr(0, keep));
    out += tail;
    return out;
}

std::string report_file_name(const FitTestRecord& record) { return fitted_file_name(report_file_stem(record), ".pdf"); }

std::string join_path(const std::string& directory, const std::string& name) {
    // A directory that already ends in "/" gets no second slash.
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

Status export_record_pdf(std::int64_t record_id, const std::string& path) {
    // Made ready before the store's lock is taken, so that no target can hold the lock.
    auto target = util::OutputTarget::open(path);
    if (!target) return std::unexpected(create_failure(path, target.error()));
    // Only the record lookup runs against the snapshot; rendering and writing happen after it is
    // given back.
    auto record = database::connection::with_snapshot(
        [&](database::Connection& conn) { return database::queries::get_record_by_id(conn, record_id); });
    // A missing record or a store error is reported with the AppError's full text.
    if (!record) return std::unexpected(record.error().to_string());
    return export_single_record_pdf(record.value(), *target, path);
}

Outcome<std::uint64_t> export_records_pdf_batch(const std::vector<std::int64_t>& record_ids,
                                                const std::string& directory) {
    auto records = database::connection::with_snapshot(
        [&](database::Connection& conn) { return database::queries::get_records_by_ids(conn, record_ids); });
    if (!records) return std::unexpected(records.error().to_string());

    struct stat st {};
    // Only existence is checked here; the records are read before this check.
    if (::stat(directory.c_str(), &st) != 0) {
        return std::unexpected("Directory does not exist: " + directory);
    }

    // A name already taken, by a report of the batch or by any file in the folder, gets " (2)", " (3)", ...:
    // nothing there is replaced.
    std::uint64_t count = 0;
    // Reports are written in the order the store returns them, and the first failure stops the
    // batch, leaving the files already written in place.
    for (const FitTestRecord& record : records.value()) {
        auto written = export_new_record_pdf(record, directory);
        if (!written) return std::unexpected(written.error());
        ++count;
    }
    return count;
}

}  // namespace velnor::commands::export_

namespace velnor::commands::handlers {

CommandResult export_record_pdf(std::int64_t record_id, std::string path) {
    auto done = export_::export_record_pdf(record_id, path);
    // Success answers null; a failure answers the report's text.
    return done ? CommandResult::null() : CommandResult::error(done.error());
}

CommandResult export_records_pdf_batch(std::vector<std::int64_t> record_ids, std::string directory) {
    auto count = export_::export_records_pdf_batch(record_ids, directory);
    // The count is answered as decimal text.
    return count ? CommandResult::value(std::to_string(count.value())) : CommandResult::error(count.error());
}

}  // namespace velnor::commands::handlers
