/*
 * Turns an exercise table that OCR read column by column into one row per exercise. Lines that
 * hold only an exercise name are gathered first, and at least six of them must lie close together.
 * DURATION, FIT FACTOR and PASS headings are then looked for after the last name, up to an OVERALL
 * line. Cells between the headings are cleaned and paired by position with the names. Lines before
 * the first name and from OVERALL on are kept, and the span in between is replaced by the rows.
 * Text that already has row form, or lacks these parts, comes back unchanged.
 */
#include "extractor/table_reconstruction.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "extractor/diagnostic.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace velnor::extractor {
namespace {

using util::Regex;

// Tested in this order; NORMAL BREATHING stands for the first and the last exercise.
constexpr std::array<std::string_view, 6> kExercises = {
    "NORMAL BREATHING", "DEEP BREATHING", "HEAD SIDE TO SIDE", "HEAD UP AND DOWN", "TALK OUT LOUD", "BENDING OVER",
};

// These defaults fill a row when its column has fewer cells than there are names; the cleaners
// also return them for unreadable cells.
constexpr std::string_view kDefaultDuration = "80";
constexpr std::string_view kDefaultFitFactor = "0";
// A row without a readable pass cell is not a pass.
constexpr std::string_view kDefaultPass = "No";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when digits (ASCII only, non-empty) denote a value of at most 4294967295.
bool fits_u32(std::string_view digits) {
    size_t i = 0;
    while (i + 1 < digits.size() && digits[i] == '0') ++i;
    // Leading zeros are dropped but one digit is kept. Between strings of equal length, string
    // order is number order: "0004294967296" leaves "4294967296", which is greater than the limit,
    // so the result is false.
    const std::string_view significant = digits.substr(i);
    return significant.size() < 10 || (significant.size() == 10 && significant <= "4294967295");
}

bool is_u32_number(std::string_view t) {
    // One leading "+" is allowed; "+" alone and "" are not numbers.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    for (char c : t) {
        if (!is_ascii_digit(c)) return false;
    }
    return fits_u32(t);
}

// The whole rest of the cell must be a single one of these marks. Otherwise there is no repair.
std::optional<char> misread_digit(std::string_view rest) {
    static constexpr std::array<std::pair<std::string_view, char>, 11> kLetters = {{
        {"B", '8'}, {"C", '9'}, {"G", '9'}, {"D", '0'}, {"O", '0'}, {"Q", '0'},
        {"I", '1'}, {"l", '1'}, {"|", '1'}, {"S", '5'}, {"Z", '2'},
    }};
    for (const auto& [letter, digit] : kLetters) {
        if (rest == letter) return digit;
    }
    return std::nullopt;
}

// The line index and the name from kExercises that the line matched.
struct Header {
    size_t line;
    std::string_view name;
};

}  // namespace

// Both bounds are exclusive, and b is clipped to the number of lines.
std::vector<std::string> cells_between(const std::vector<std::string_view>& lines, size_t a, size_t b) {
    std::vector<std::string> cells;
    for (size_t i = a + 1; i < b && i < lines.size(); ++i) {
        const std::string_view t = util::trim(lines[i]);
        if (!t.empty()) cells.emplace_back(t);
    }
    return cells;
}

// Every ASCII digit in the cell is joined: "60 s" gives "60" and "1:30" gives "130".
std::string clean_duration_cell(std::string_view cell) {
    std::string digits;
    for (char c : cell) {
        if (is_ascii_digit(c)) digits += c;
    }
    if (digits.empty() || !fits_u32(digits)) return std::string(kDefaultDuration);
    return digits;
}

// "+145" is returned with its plus. "14B" keeps "14" and repairs "B", giving "148". "145x" gives
// "145", and a cell with no leading digit gives the default.
std::string clean_fit_factor_cell(std::string_view cell) {
    const std::string_view t = util::trim(cell);
    if (is_u32_number(t)) return std::string(t);
    size_t n = 0;
    while (n < t.size() && is_ascii_digit(t[n])) ++n;
    if (n == 0) return std::string(kDefaultFitFactor);
    std::string lead(t.substr(0, n));
    if (auto digit = misread_digit(t.substr(n))) lead += *digit;
    return lead;
}

std::string clean_pass_cell(std::string_view cell) {
    const std::string l = util::to_lower(util::trim(cell));
    static constexpr std::array<std::string_view, 4> kNo = {"no", "ng", "nc", "n"};
    static constexpr std::array<std::string_view, 17> kYes = {
        "yes", "yes.", "yas", "yos", "ycs", "res", "re)", "re]", "cos", "(es", "cne", "es", "co", "cn", "(e", "y", "o",
    };
    // The exact lists come first, No before Yes. Only then does the loose test apply: a cell that
    // starts with "y" or holds "es" or "ye" is Yes.
    for (auto w : kNo) {
        if (l == w) return "No";
    }
    for (auto w : kYes) {
        if (l == w) return "Yes";
    }
    if (l.starts_with("y") || l.find("es") != std::string::npos || l.find("ye") != std::string::npos) return "Yes";
    // Anything else ("n...", "fail", "failed", unreadable marks) is never taken for a pass.
    return "No";
}

std::string reconstruct_exercise_rows(std::string_view text) {
    // A row of NORMAL BREATHING with two numbers and a Y or N shows the table is already in row
    // form.
    static const Regex& row_form = *new Regex(R"((?i)NORMAL BREATHING\s+\d+\s+\d+\s+(?:Y|N))");
    static const Regex& two_numbers = *new Regex(R"(\d+\s+\d+)");
    static const Regex& duration_heading = *new Regex(R"((?i)^\s*DURATION)");
    static const Regex& fit_factor_heading = *new Regex(R"((?i)^\s*FIT FACTOR)");
    static const Regex& pass_heading = *new Regex(R"((?i)^\s*PASS(?:\s|$))");
    static const Regex& end_of_table = *new Regex(R"((?i)^\s*OVERALL)");

    if (row_form.is_match(text)) return std::string(text);
    const std::vector<std::string_view> lines = util::split_lines(text);

    std::vector<Header> headers;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string u = util::to_upper(util::trim(lines[i]));
        for (std::string_view e : kExercises) {
            // The line is the name alone, or the name followed by a space. If two numbers follow
            // the name, the line is a row, not a header.
            if (u == e || (u.size() > e.size() && u.starts_with(e) && u[e.size()] == ' ')) {
                if (!two_numbers.is_match(std::string_view(u).substr(e.size()))) headers.push_back({i, e});
                break;
            }
        }
    }
    const size_t n = headers.size();
    // n may be more than six, since NORMAL BREATHING can appear twice.
    if (n < 6) return std::string(text);
    const size_t first = headers.front().line, last = headers.back().line;
    if (last - first > n + 3) return std::string(text);

    std::optional<size_t> d, f, p;
    size_t end = lines.size();
    // The first of each heading counts, and "PASS LEVEL" is not a PASS heading. The scan stops at
    // the first OVERALL line; without one, end stays at the end of the text.
    for (size_t i = last + 1; i < lines.size(); ++i) {
        const std::string_view t = util::trim(lines[i]);
        if (!d && duration_heading.is_match(t)) {
            d = i;
        } else if (!f && fit_factor_heading.is_match(t)) {
            f = i;
        } else if (!p && pass_heading.is_match(t) && util::to_upper(t).find("PASS LEVEL") == std::string::npos) {
            p = i;
        }
        if (end_of_table.is_match(t)) {
            end = i;
            break;
        }
    }
    if (!d || (!f && !p)) return std::string(text);

    std::vector<std::string> durations, fit_factors, passes;
    // Each column runs from its heading to the next heading, and the last one runs to end.
    if (f && p) {
        if (*f < *p) {
            durations = cells_between(lines, *d, *f);
            fit_factors = cells_between(lines, *f, *p);
            passes = cells_between(lines, *p, end);
        } else {
            durations = cells_between(lines, *d, *p);
            fit_factors = cells_between(lines, *f, end);
            passes = cells_between(lines, *p, *f);
        }
    } else if (f) {
        durations = cells_between(lines, *d, *f);
        fit_factors = cells_between(lines, *f, end);
    } else {
        durations = cells_between(lines, *d, *p);
        passes = cells_between(lines, *p, end);
    }
    // Cells beyond n are cut off before cleaning.
    auto clean = [n](std::vector<std::string>& cells, std::string (*cleaner)(std::string_view)) {
        if (cells.size() > n) cells.resize(n);
        for (auto& c : cells) c = cleaner(c);
    };
    clean(durations, clean_duration_cell);
    clean(fit_factors, clean_fit_factor_cell);
    clean(passes, clean_pass_cell);
    // The test is on the number of cells, so one unreadable fit factor cell still passes as "0".
    if (fit_factors.empty()) {
        write_diagnostic("OCR reconstruct: No fit factor data found");
        return std::string(text);
    }

    auto cell = [](const std::vector<std::string>& cells, size_t k, std::string_view fallback) {
        return k < cells.size() ? std::string_view(cells[k]) : fallback;
    };
    // The lines from the first name up to end are left out, extra lines among them included; the
    // rebuilt rows take their place.
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    for (size_t k = 0; k < n; ++k) {
        std::string row(headers[k].name);
        for (std::string_view v : {cell(durations, k, kDefaultDuration), cell(fit_factors, k, kDefaultFitFactor),
                                   cell(passes, k, kDefaultPass)}) {
            row += ' ';
            row += v;
        }
        out.push_back(std::move(row));
    }
    // The OVERALL line and everything after it follow the rows; with no OVERALL line nothing
    // follows.
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
    return util::join_lines(out);
}

}  // namespace velnor::extractor
