// Report text reading on arbitrary bytes: repair, validation and parsing must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/ocr_repair.hpp"
#include "extractor/parser.hpp"
#include "extractor/validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string repaired = velnor::extractor::normalize_ocr_text(input);
    (void)velnor::extractor::validator::validate_pdf_format(repaired);
    auto record = velnor::extractor::parser::parse_fit_test_data(repaired);
    (void)record;
    // Text from a text layer reaches the parser without repair.
    auto direct = velnor::extractor::parser::parse_fit_test_data(input);
    (void)direct;
    return 0;
}
