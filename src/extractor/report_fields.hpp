#pragma once
// Patterns of the report's labelled fields and exercise rows shared by the validator and the parser.
// Each is compiled once per process, on first use. Labels match as whole words. A value may stand on a
// line after its label's, unless that line begins with a known label: then the label counts as empty
// there (find_value).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/regex.hpp"

namespace velnor::extractor::fields {

// Whether the text begins (after blanks) with a label the reader knows, such as "LAST NAME" or "EYEWEAR".
bool starts_with_label(std::string_view line);
// The first match of `pattern` whose group 1 stands on the label's line, or on a later line that does not
// begin with a known label; a match that breaks the rule is skipped and the search goes on after its start.
std::optional<util::Match> find_value(const util::Regex& pattern, std::string_view text);

const util::Regex& id_number();
const util::Regex& last_name();
const util::Regex& first_name();
const util::Regex& test_date();
const util::Regex& respirator();
const util::Regex& overall_fit_factor();
const util::Regex& overall_pass();

// Exercise rows in table order: NORMAL BREATHING, DEEP BREATHING, HEAD SIDE TO SIDE, HEAD UP AND DOWN,
// TALK OUT LOUD, BENDING OVER. Groups: duration (without a unit), fit factor (a trailing "+" kept), pass mark.
inline constexpr std::array<std::string_view, 6> EXERCISE_LABELS = {
    "NORMAL BREATHING", "DEEP BREATHING", "HEAD SIDE TO SIDE", "HEAD UP AND DOWN", "TALK OUT LOUD", "BENDING OVER",
};
const util::Regex& exercise_row(size_t index);
// The first row of the exercise at `index` in the text. For TALK OUT LOUD, a TALKING row (the fast
// protocol's name) stands in when the text holds no TALK OUT LOUD row.
std::optional<util::Match> find_exercise_row(size_t index, std::string_view text);

// A name as captured, cut before the first word that starts a label the reader knows ("SMITH FIRST NAME
// JOHN" gives "SMITH"); trimmed.
std::string cut_name_at_label(std::string_view captured);

}  // namespace velnor::extractor::fields
