#pragma once
// Program resources linked into the executable (fonts, OCR model, front-end files).
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velnor::resources {

using Bytes = std::span<const unsigned char>;

// The resource's bytes, or none when no resource has that name.
std::optional<Bytes> find(std::string_view name);

namespace detail {
struct Entry {
    const char* name;
    const unsigned char* begin;
    const unsigned char* end;
};
extern const Entry entries[];
}  // namespace detail

}  // namespace velnor::resources
