/*
 * Reads one fit test report's text into a FitTestRecord. The text is validated first, then each
 * field is read by its own regex, with yes/no flags normalised to Y or N and dates to YYYY-MM-DD.
 * Most fields go through fields::find_value and its next-line rule, while a few take the plain
 * first match. Exercise rows are read by index, and the normal breathing pattern is matched twice,
 * for its first and its later occurrence.
 */
#include "extractor/parser.hpp"

#include <array>
#include <cstdio>

#include "extractor/report_fields.hpp"
#include "extractor/validator.hpp"
#include "util/text.hpp"

namespace velnor::extractor::parser {
namespace {

using util::Regex;

// Each accessor builds its Regex on the first call and keeps it for the rest of the process;
// function-local static initialisation runs once even under concurrent first calls.
#define VELNOR_PATTERN(name, text)         \
    const Regex& name() {                  \
        static const Regex& re = *new Regex(text);       \
        return re;                         \
    }

// A label matches as a whole word. A value may stand on a later line than its label, unless that line
// begins with a known label (fields::find_value), so an empty label never takes the next label as its
// value; COMPANY and LOCATION values end at their line's end at the latest.
VELNOR_PATTERN(RE_COMPANY, R"((?i)\bCOMPANY\b\s*[~—=\-]*\s*([^\n]+?)(?:\s*(?:FILTER|EYEWEAR)\s|\s*\n|$))")
VELNOR_PATTERN(RE_LOCATION, R"((?i)\bLOCATION\b\s*[~—=\-]*\s*([A-Z0-9][A-Z0-9 ]+?)(?:\s*(?:MASK|HEADWEAR|HEAD\s*WEAR)\s|\s*\n|$))")
VELNOR_PATTERN(RE_TEST_TIME, R"((?i)\bTEST\s*TIME\s*[~—=\-]*\s*(\d{2}:\d{2}))")
VELNOR_PATTERN(RE_TEST_TIME_FROM_DATE, R"((?i)\bTEST\s*DATE\s*[~—=\-]*\s*\d{2}/\d{2}/\d{4}\s+(\d{2}:\d{2}))")
VELNOR_PATTERN(RE_DUE_DATE, R"((?i)\bDUE\s*DATE\s*[~—=\-]*\s*(\d{2}/\d{2}/\d{4}))")
VELNOR_PATTERN(RE_NOTE, R"((?i)\bNOTE\b:?\s*([A-Z][A-Z ]+))")
VELNOR_PATTERN(RE_FIT_TEST_OPERATOR, R"((?i)\bFIT\s*TEST\s*OPERATOR\s*DATE?\s*\n+([A-Z][A-Z ]+))")
VELNOR_PATTERN(RE_GLASSES, R"((?i)\b(?:GLASSES|EYEWEAR)\b\s*[~—=\-]*\s*([A-Z][A-Z ]+))")
VELNOR_PATTERN(RE_HEAD_WEAR, R"((?i)\bHEAD\s*WEAR\b\s*[~—=\-]*\s*([A-Z][A-Z ]+))")
VELNOR_PATTERN(RE_FILTER, R"((?i)\bFILTER\b\s*[~—=\-]*\s*([A-Z0-9][A-Z0-9 ]*))")
VELNOR_PATTERN(RE_MASK, R"((?i)\bMASK\s+([A-Z][A-Z]+))")
VELNOR_PATTERN(RE_PORTACOUNT_SN, R"((?i)\bPORTACOUNT S/N\s*[~—=\-]*\s*(\d+(?:-\d+)*))")
VELNOR_PATTERN(RE_N95_COMPANION, R"((?i)\bN95[\s\-]COMPANION\b[™]?\s*[~—=\-]*\s*(Y(?:es)?|N(?:o)?))")
// Makers' names may begin with a digit ("3M").
VELNOR_PATTERN(RE_MANUFACTURER, R"((?i)\bMANUFACTURER\b\s*[~—=\-]*\s*([A-Z0-9][A-Z0-9]+))")
// Model names carry "+", "/", "." and "-" ("Flo 8810A+", "8233/N95-V.2").
VELNOR_PATTERN(RE_MODEL, R"((?i)\bMODEL\b\s*[~—=\-]*\s*([A-Z0-9][A-Z0-9 +/.\-]+?)(?:\s*\n|\s{2,}|$))")
VELNOR_PATTERN(RE_MASK_STYLE, R"((?im)\b(?:MASK|RESPIRATOR) STYLE\b\s*[~—=\-]*\s*([A-Z][A-Z ]+?)(?:\s*(?:APPROVAL|\n|$)))")
VELNOR_PATTERN(RE_MASK_SIZE, R"((?i)\b(?:MASK|RESPIRATOR) SIZE\b\s*[~—=\-]*\s*([A-Z0-9/ ]+?)(?:\s*\n|\s{2,}|$))")
VELNOR_PATTERN(RE_PROTOCOL, R"((?i)\bPROTOCOL\b\s*[~—=\-]*\s*([A-Z0-9][^\n]+?)(?:\n|$))")
VELNOR_PATTERN(RE_PASS_LEVEL, R"((?i)\bPASS LEVEL\s*[~—=\-]*\s*(\d+))")
VELNOR_PATTERN(RE_APPROVAL, R"((?i)\bAPPROVAL\b\s*[~—=\-]*\s*([A-Z0-9][A-Z0-9:\-\.]+))")
VELNOR_PATTERN(RE_EFFICIENCY_99, R"((?i)\bEFFICIENCY\s*<\s*99%\s*[~—=\-]*\s*(Y(?:es)?|N(?:o)?|True|False))")
#undef VELNOR_PATTERN

// extract_field under the next-line rule of fields::find_value.
std::string value(std::string_view text, const Regex& pattern) {
    // Returns group 1 trimmed, or an empty string when nothing matches.
    const auto m = fields::find_value(pattern, text);
    return m ? std::string(util::trim(m->group(1))) : std::string();
}

// A missing value stays empty instead of going through normalize_yn.
std::string flag(std::string_view text, const Regex& pattern) {
    const std::string r = value(text, pattern);
    return r.empty() ? r : normalize_yn(r);
}

std::string name(std::string_view text, const Regex& pattern) {
    const auto m = fields::find_value(pattern, text);
    return m ? fields::cut_name_at_label(m->group(1)) : std::string();
}

// When there is no match, the three targets keep whatever they held before.
void read_row(const std::optional<util::Match>& m, std::string& duration, std::string& fit_factor, std::string& pass) {
    if (!m) return;
    duration = m->group(1);
    fit_factor = m->group(2);
    pass = normalize_yn(m->group(3));
}

// Reads 1 or 2 digits (day, month) or 1 to 4 digits (year) at s[i].
bool read_number(std::string_view s, size_t& i, size_t max_digits, int& out) {
    // Reads greedily up to max_digits, e.g. "123" with a limit of 2 reads 12 and leaves i on the
    // '3'. It fails when s[i] is not a digit.
    size_t n = 0;
    out = 0;
    while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
        out = out * 10 + (s[i] - '0');
        ++i;
        ++n;
    }
    return n > 0;
}

// Example: 2024 and 2000 are leap years; 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be in 1..12; read_date checks the month range before calling.
int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[static_cast<size_t>(m - 1)];
}

// Reads the value by a format of %d, %m, %Y and literal characters; the whole value must be consumed.
bool read_date(std::string_view value, std::string_view format, int& y, int& m, int& d) {
    size_t i = 0;
    // All three parts start at -1 and are filled only by their specifiers.
    y = m = d = -1;
    for (size_t f = 0; f < format.size(); ++f) {
        if (format[f] == '%' && f + 1 < format.size()) {
            const char spec = format[++f];
            // Any specifier other than Y or m fills the day.
            int& target = spec == 'Y' ? y : spec == 'm' ? m : d;
            if (!read_number(value, i, spec == 'Y' ? 4 : 2, target)) return false;
        } else {
            if (i >= value.size() || value[i] != format[f]) return false;
            ++i;
        }
    }
    // Leftover characters reject the format, e.g. "01/02/20245" fails because the year stops at
    // four digits and the '5' remains.
    if (i != value.size()) return false;
    // The day is checked against its month, e.g. "31/04/2024" fails as day-first because April has
    // 30 days.
    return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

}  // namespace

// Matching ignores case. Other values come back trimmed but otherwise unchanged, e.g. " maybe "
// gives "maybe".
std::string normalize_yn(std::string_view value) {
    const std::string_view trimmed = util::trim(value);
    const std::string l = util::to_lower(trimmed);
    if (l == "y" || l == "yes" || l == "true") return "Y";
    if (l == "n" || l == "no" || l == "false") return "N";
    return std::string(trimmed);
}

// Takes the first match anywhere, without the next-line rule. The result is empty when nothing
// matches or group 1 took no part.
std::string extract_field(std::string_view text, const Regex& pattern) {
    const auto m = pattern.find(text);
    if (!m || !m->has(1)) return {};
    return std::string(util::trim(m->group(1)));
}

// The order decides ambiguous dates: day-first is tried first, so "03/04/2024" gives 2024-04-03.
// "03/13/2024" fails day-first (month 13) and is read month-first as 2024-03-13. A value no format
// reads is returned unchanged.
std::string parse_date(std::string_view value) {
    static constexpr std::array<std::string_view, 7> kFormats = {
        "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%m-%d-%Y", "%Y-%m-%d", "%d.%m.%Y", "%m.%d.%Y",
    };
    for (std::string_view format : kFormats) {
        int y, m, d;
        if (read_date(value, format, y, m, d)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
            return buf;
        }
    }
    return std::string(value);
}

// An empty field stays empty and is not passed to parse_date.
std::string extract_and_parse_date(std::string_view text, const Regex& pattern) {
    const std::string v = extract_field(text, pattern);
    return v.empty() ? v : parse_date(v);
}

Result<FitTestRecord> parse_fit_test_data(std::string_view input) {
    // repaired stays empty for valid UTF-8 input, and the view then points at the input itself.
    const std::string repaired = util::is_valid_utf8(input) ? std::string() : util::from_utf8_lossy(input);
    const std::string_view text = repaired.empty() ? input : std::string_view(repaired);

    VELNOR_TRY(validator::validate_and_raise(text));

    FitTestRecord r;
    r.id_number = value(text, fields::id_number());
    r.last_name = name(text, fields::last_name());
    r.first_name = name(text, fields::first_name());
    r.company = value(text, RE_COMPANY());
    r.location = value(text, RE_LOCATION());
    r.test_date = extract_and_parse_date(text, fields::test_date());
    r.test_time = extract_field(text, RE_TEST_TIME());
    // As a fallback, the time is taken from a TEST DATE line of the form "dd/dd/dddd hh:mm", which
    // the OCR date repair produces.
    if (r.test_time.empty()) r.test_time = extract_field(text, RE_TEST_TIME_FROM_DATE());
    r.due_date = extract_and_parse_date(text, RE_DUE_DATE());
    r.note = value(text, RE_NOTE());
    r.fit_test_operator = extract_field(text, RE_FIT_TEST_OPERATOR());
    r.glasses = value(text, RE_GLASSES());
    r.head_wear = value(text, RE_HEAD_WEAR());
    r.filter = value(text, RE_FILTER());
    r.mask = value(text, RE_MASK());
    r.portacount_sn = extract_field(text, RE_PORTACOUNT_SN());
    r.n95_companion = flag(text, RE_N95_COMPANION());
    r.respirator = extract_field(text, fields::respirator());
    r.manufacturer = value(text, RE_MANUFACTURER());
    r.model = value(text, RE_MODEL());
    r.mask_style = value(text, RE_MASK_STYLE());
    r.mask_size = value(text, RE_MASK_SIZE());
    r.protocol = value(text, RE_PROTOCOL());
    r.pass_level = extract_field(text, RE_PASS_LEVEL());
    r.approval = value(text, RE_APPROVAL());
    r.efficiency_99_percent = flag(text, RE_EFFICIENCY_99());

    // The normal breathing pattern is used directly so that the end of its first match can start
    // the second search.
    const Regex& normal = fields::exercise_row(0);
    const auto first_normal = normal.find(text);
    read_row(first_normal, r.normal_breathing_1_duration, r.normal_breathing_1_fit_factor, r.normal_breathing_1_pass);
    read_row(fields::find_exercise_row(1, text), r.deep_breathing_duration, r.deep_breathing_fit_factor,
             r.deep_breathing_pass);
    read_row(fields::find_exercise_row(2, text), r.head_side_to_side_duration, r.head_side_to_side_fit_factor,
             r.head_side_to_side_pass);
    read_row(fields::find_exercise_row(3, text), r.head_up_and_down_duration, r.head_up_and_down_fit_factor,
             r.head_up_and_down_pass);
    read_row(fields::find_exercise_row(4, text), r.talk_out_loud_duration, r.talk_out_loud_fit_factor,
             r.talk_out_loud_pass);
    read_row(fields::find_exercise_row(5, text), r.bending_over_duration, r.bending_over_fit_factor,
             r.bending_over_pass);
    if (first_normal) {
        // The second search starts after the first match, so a report with one normal breathing
        // row fills only the first set.
        read_row(normal.find(text, first_normal->end()), r.normal_breathing_2_duration, r.normal_breathing_2_fit_factor,
                 r.normal_breathing_2_pass);
    }

    // The overall fit factor is the plain first match; the overall pass goes through flag and is
    // normalised to Y or N.
    r.overall_fit_factor = extract_field(text, fields::overall_fit_factor());
    r.overall_pass = flag(text, fields::overall_pass());
    return r;
}

}  // namespace velnor::extractor::parser
