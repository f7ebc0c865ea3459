#pragma once
// Base64 (RFC 4648, standard alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace velnor::util {

std::string base64_encode(std::string_view bytes);

// Strict: only the standard alphabet, a length that is a multiple of four, padding only at the end and
// unused bits zero. None for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velnor::util
