#pragma once
// Outcome<T>: a value or a plain failure text, for layers whose errors are descriptions rather than AppErrors
// (the page engine, the OCR engine, the page layout, a command's own work); callers wrap the text into their own
// message.
#include <expected>
#include <string>

namespace velnor {

template <class T>
using Outcome = std::expected<T, std::string>;

}  // namespace velnor
