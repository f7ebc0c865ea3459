#pragma once
// Reads the text of one fit-test report into a FitTestRecord: the validator accepts or rejects the text,
// then labelled fields and exercise rows are read by fixed patterns. Values stay text; only dates (to
// YYYY-MM-DD) and yes/no flags are normalised.
#include <string>
#include <string_view>

#include "database/models.hpp"
#include "util/regex.hpp"
#include "util/result.hpp"

namespace velnor::extractor::parser {

using database::models::FitTestRecord;

// The record (no row id, timestamps or sync fields; every text field present), or the validator's
// PdfValidation error unchanged.
Result<FitTestRecord> parse_fit_test_data(std::string_view text);

// Group 1 of the pattern's first match, trimmed; empty text when there is none.
std::string extract_field(std::string_view text, const util::Regex& pattern);
// extract_field, then parse_date.
std::string extract_and_parse_date(std::string_view text, const util::Regex& pattern);
// A calendar date in day-first, then month-first forms (the whole value must fit) as YYYY-MM-DD;
// otherwise the value unchanged.
std::string parse_date(std::string_view value);
// "Y" for y/yes/true, "N" for n/no/false (any case), else the trimmed value.
std::string normalize_yn(std::string_view value);

}  // namespace velnor::extractor::parser
