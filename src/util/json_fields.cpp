/*
 * Looks at the first character of the next value: a list is read by position against the field
 * table, and anything else must be an object read by key, with one seen flag per field.
 */
#include "util/json_fields.hpp"

#include <string>
#include <vector>

namespace velnor::json {

bool read_struct(Reader& r, std::string_view expected, std::initializer_list<Field> fields) {
    auto c = r.peek_value();
    if (!c) return false;
    if (*c == '[') {
        if (!r.enter_list(expected)) return false;
        std::size_t n = 0;
        for (const Field& f : fields) {
            if (!r.next_element()) {
                // A list with fewer elements than fields fails once its closing bracket is
                // consumed. For example, two elements for three fields gives "invalid length 2,
                // expected struct X with 3 elements".
                if (r.failed() || !r.end_list()) return false;
                return r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected) +
                              " with " + std::to_string(fields.size()) +
                              (fields.size() == 1 ? " element" : " elements"));
            }
            if (!f.read(r)) return false;
            ++n;
        }
        // A list with more elements than fields fails here, with end_list's trailing-comma or
        // trailing-characters error.
        return r.end_list();
    }
    if (!r.enter_object(expected)) return false;
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    while (r.next_key(key)) {
        std::size_t i = 0;
        const Field* match = nullptr;
        for (const Field& f : fields) {
            if (f.name == key) {
                match = &f;
                break;
            }
            ++i;
        }
        if (!match) {
            if (!r.colon() || !r.skip_value()) return false;
            continue;
        }
        // The duplicate is found by its index into seen, before its value is read.
        if (seen[i]) return r.fail_duplicate_field(match->name);
        seen[i] = true;
        if (!r.colon() || !match->read(r)) return false;
    }
    // Missing required fields are reported only after the whole object has been closed.
    if (r.failed() || !r.end_object()) return false;
    std::size_t i = 0;
    for (const Field& f : fields) {
        if (!seen[i++] && !f.optional) return r.fail_missing_field(f.name);
    }
    return true;
}

}  // namespace velnor::json
