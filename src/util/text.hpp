#pragma once
// Unicode text helpers on UTF-8 strings (ICU): White_Space trimming, locale-independent full case mapping,
// UTF-8 validation and lossy repair, and the line split every text reader uses.
#include <string>
#include <string_view>
#include <vector>

namespace velnor::util {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and/or trailing Unicode White_Space. Ill-formed bytes are never white space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when nothing is left after trimming.
bool is_blank(std::string_view s);

// Full Unicode case mappings (ß -> SS, final sigma, ...), the same whatever the process locale.
// Ill-formed bytes are copied through unchanged.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// True when s is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// s with every ill-formed sequence replaced by U+FFFD: one replacement per maximal ill-formed subpart,
// as the Unicode standard recommends (the same result as Rust's String::from_utf8_lossy).
std::string from_utf8_lossy(std::string_view s);

// Lines of s (views into it), cut at "\n" with a "\r" before it dropped; an empty tail is no line.
std::vector<std::string_view> split_lines(std::string_view s);

// Joins lines with single line feeds (no final line feed).
template <class Lines>
std::string join_lines(const Lines& lines) {
    std::string out;
    bool first = true;
    for (const auto& l : lines) {
        if (!first) out += '\n';
        first = false;
        out += l;
    }
    return out;
}

}  // namespace velnor::util
