#pragma once
// Streaming JSON writer: values are appended to one growing text in the order they are given.
// Compact form: no blanks; strings escape only '"', '\\' and control characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::json {

void append_string(std::string& out, std::string_view s);
// The same without the quotation marks around it: what the text becomes inside a JSON string.
void append_escaped(std::string& out, std::string_view s);
// Whether append_escaped writes the text as it is (it holds no '"', '\\' or control character).
bool is_plain(std::string_view s);
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
// Shortest round-trip form: "100.0", "12.5", "0.001", "1e20", "1.5e-7"; NaN and infinities as null.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Writes one object: "{", the fields with their keys, "}" on finish().
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ObjectWriter& key(std::string_view k);
    ObjectWriter& field(std::string_view k, std::string_view v) { key(k); append_string(out_, v); return *this; }
    ObjectWriter& field(std::string_view k, const std::string& v) { return field(k, std::string_view(v)); }
    ObjectWriter& field(std::string_view k, const char* v) { return field(k, std::string_view(v)); }
    ObjectWriter& field(std::string_view k, bool v) { key(k); out_ += v ? "true" : "false"; return *this; }
    ObjectWriter& field(std::string_view k, std::int64_t v) { key(k); append_int(out_, v); return *this; }
    ObjectWriter& field(std::string_view k, std::int32_t v) { return field(k, std::int64_t{v}); }
    ObjectWriter& field(std::string_view k, std::uint64_t v) { key(k); append_uint(out_, v); return *this; }
    ObjectWriter& field(std::string_view k, std::uint32_t v) { return field(k, std::uint64_t{v}); }
    ObjectWriter& field(std::string_view k, double v) { key(k); append_f64(out_, v); return *this; }
    ObjectWriter& field(std::string_view k, float v) { key(k); append_f32(out_, v); return *this; }
    template <class T>
    ObjectWriter& field(std::string_view k, const std::optional<T>& v) {
        if (v) return field(k, *v);
        key(k);
        out_ += "null";
        return *this;
    }
    // A value already in JSON form.
    ObjectWriter& raw(std::string_view k, std::string_view json) { key(k); out_ += json; return *this; }
    void finish() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

// Writes "[", the items each by `write(out, item)` separated by ",", then "]".
template <class Range, class F>
void append_list(std::string& out, const Range& items, F write) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write(out, item);
    }
    out += ']';
}

}  // namespace velnor::json
