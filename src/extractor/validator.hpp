#pragma once
// Decides whether a text is a fit-test report holding the data a record needs.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velnor::extractor::validator {

struct ValidationResult {
    bool is_valid = true;
    std::vector<std::string> errors;           // reasons for rejection, in the order of the checks
    std::vector<std::string> warnings;         // doubts that do not reject, in the order of the checks
    std::vector<std::string> found_fields;     // required labels present in the text
    std::vector<std::string> found_exercises;  // exercise labels with a complete row
};

// Never fails.
ValidationResult validate_pdf_format(std::string_view text);

// Success, or a PdfValidation error "Invalid PDF format. {errors joined by "; "}". Warnings of an accepted
// text go to standard error on one line.
Result<void> validate_and_raise(std::string_view text);

}  // namespace velnor::extractor::validator
