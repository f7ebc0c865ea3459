/*
 * Checks whether a text is a fit-test report that can make a record. Each required label is found
 * by a substring test on the uppercased text. A label found this way must also give a value
 * through the same patterns the parser uses. Labels that are missing, values that are empty, or
 * fewer than three complete exercise rows make the text invalid. The count of numbers, pass marks
 * and dates only add warnings. validate_and_raise turns the result into an error, or writes the
 * warnings as a diagnostic.
 */
#include "extractor/validator.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "extractor/diagnostic.hpp"
#include "extractor/report_fields.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace velnor::extractor::validator {
namespace {

using util::Regex;

// With fewer complete rows the text is rejected; with three to five it only gets a warning.
constexpr size_t kMinCompleteRows = 3;
// These characters are removed before the empty test, so a value of only "-" or ". :" counts as no
// data.
constexpr std::string_view kStripSet = " ,-.:;_";

struct RequiredField {
    std::string_view label;
    std::string_view alternative;  // empty: none
    const Regex& (*data)();
    bool is_name;
};

const std::array<RequiredField, 6> kRequired = {{
    {"ID NUMBER", "IDNUMBER", fields::id_number, false},
    {"LAST NAME", "LASTNAME", fields::last_name, true},
    {"FIRST NAME", "FIRSTNAME", fields::first_name, true},
    {"TEST DATE", "TESTDATE", fields::test_date, false},
    {"RESPIRATOR", "", fields::respirator, false},
    {"OVERALL FIT FACTOR", "OVERALL FF", fields::overall_fit_factor, false},
}};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Read as the parser reads the field: the RESPIRATOR value as its pattern finds it, the others under the
// next-line rule of fields::find_value.
bool has_data(const RequiredField& field, std::string_view text) {
    const util::Regex& pattern = field.data();
    // The respirator accessor returns the same compiled object each time, so comparing addresses
    // picks out that field.
    const auto m = &pattern == &fields::respirator() ? pattern.find(text) : fields::find_value(pattern, text);
    if (!m) return false;
    std::string value = field.is_name ? fields::cut_name_at_label(m->group(1)) : std::string(util::trim(m->group(1)));
    std::erase_if(value, [](char c) { return kStripSet.find(c) != std::string_view::npos; });
    return !value.empty();
}

}  // namespace

ValidationResult validate_pdf_format(std::string_view text) {
    static const Regex& number = *new Regex(R"(\d+(?:\.\d+)?)");
    static const std::array<const Regex*, 3> dates = {
        new Regex(R"(\d{1,2}/\d{1,2}/\d{4})"), new Regex(R"(\d{1,2}-\d{1,2}-\d{4})"),
        new Regex(R"(\d{4}-\d{1,2}-\d{1,2})")};

    ValidationResult r;
    const std::string upper = util::to_upper(text);
    auto contains = [&upper](std::string_view s) { return upper.find(s) != std::string::npos; };

    std::vector<std::string> missing, no_data;
    for (const auto& field : kRequired) {
        // A field found under its alternative is still reported under its main label.
        if (!contains(field.label) && (field.alternative.empty() || !contains(field.alternative))) {
            missing.emplace_back(field.label);
            continue;
        }
        r.found_fields.emplace_back(field.label);
        // Only labels that were found are checked for data, so no label is ever in both lists.
        if (!has_data(field, text)) no_data.emplace_back(field.label);
    }
    if (!missing.empty()) {
        r.is_valid = false;
        r.errors.push_back("Missing required fields: " + join(missing, ", "));
    }
    if (!no_data.empty()) {
        r.is_valid = false;
        r.errors.push_back("Required fields found but contain no data: " + join(no_data, ", "));
    }

    std::vector<std::string> incomplete, absent;
    for (size_t i = 0; i < fields::EXERCISE_LABELS.size(); ++i) {
        const std::string label(fields::EXERCISE_LABELS[i]);
        if (fields::find_exercise_row(i, text)) {
            r.found_exercises.push_back(label);
        } else {
            absent.push_back(label);
            // absent holds every exercise without a row. incomplete holds only those whose label
            // text still appears.
            if (contains(label)) incomplete.push_back(label);
        }
    }
    if (!incomplete.empty()) r.warnings.push_back("Exercise labels found but missing test data: " + join(incomplete, ", "));
    const size_t complete = r.found_exercises.size();
    if (complete < kMinCompleteRows) {
        r.is_valid = false;
        r.errors.push_back("Found only " + std::to_string(complete) + " complete exercise tests with data, expected at least " +
                           std::to_string(kMinCompleteRows));
    } else if (complete < fields::EXERCISE_LABELS.size()) {
        r.warnings.push_back("Missing some complete exercise tests: " + join(absent, ", "));
    }

    // Integers and decimals are counted, so a date like "12/03/2024" alone counts as three.
    if (number.count(text) <= 4) r.warnings.push_back("Few numerical values found - fit factors may be missing");

    // Single letters count too: any text that holds "NORMAL" already scores 2, through "N" and
    // "NO".
    const int marks = contains("PASS") + contains("FAIL") + contains("Y") + contains("YES") + contains("NO") + contains("N");
    if (marks < 2) r.warnings.push_back("Pass/fail indicators may be missing");

    if (std::none_of(dates.begin(), dates.end(), [&](const Regex* re) { return re->is_match(text); })) {
        r.warnings.push_back("No standard date format detected");
    }
    return r;
}

Result<void> validate_and_raise(std::string_view text) {
    const ValidationResult r = validate_pdf_format(text);
    if (!r.is_valid) return std::unexpected(AppError::pdf_validation("Invalid PDF format. " + join(r.errors, "; ")));
    if (!r.warnings.empty()) {
        write_diagnostic("Validation warnings: " + join(r.warnings, "; "));
    }
    return {};
}

}  // namespace velnor::extractor::validator
