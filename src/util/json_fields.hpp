#pragma once
// Reading one struct from JSON through a table of its fields, with serde's rules: an object whose keys may
// come in any order (unknown keys skipped, a repeated field or a missing required one fails), or a list of
// exactly its values in field order.
#include <functional>
#include <initializer_list>
#include <string_view>

#include "util/json_reader.hpp"

namespace velnor::json {

// One field: its key, whether it may be absent from an object, and how its value is read.
struct Field {
    std::string_view name;
    bool optional;
    std::function<bool(Reader&)> read;
};

// `expected` names the struct in error texts ("struct LoginResponse").
bool read_struct(Reader& r, std::string_view expected, std::initializer_list<Field> fields);

}  // namespace velnor::json
