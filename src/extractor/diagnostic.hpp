#pragma once
// Diagnostic lines of report reading: one line on standard error, written in a single call.
#include <cstdio>
#include <string>
#include <string_view>

namespace velnor::extractor {

inline void write_diagnostic(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velnor::extractor
