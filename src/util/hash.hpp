#pragma once
// SHA-256 digests as text.
#include <string>
#include <string_view>

namespace velnor::util {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace velnor::util
