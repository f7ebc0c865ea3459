#pragma once
// Strict streaming JSON reader (RFC 8259, nothing beyond it).
//
// A cursor over one text: callers read objects key by key, lists element by element and scalar values
// by the type they expect, without building a tree. Nesting is limited to 127 open arrays and objects
// across the whole text, skipped values included. The first error sticks: every later call fails too,
// and error() gives one text ending in " at line L column C" (column = bytes of that line read when
// the error was raised). Message forms follow serde_json, e.g. "expected `,` or `}`",
// "invalid type: null, expected a string", "duplicate field `id`", "missing field `x`".
//
// Typical struct reader:
//     if (!r.enter_object("struct Foo")) return false;
//     std::string key;
//     while (r.next_key(key)) {
//         if (key == "a") { if (seen_a) return r.fail_duplicate_field("a"); seen_a = true;
//                           if (!r.colon() || !r.read_string(foo.a)) return false; }
//         else if (!r.colon() || !r.skip_value()) return false;
//     }
//     if (r.failed() || !r.end_object()) return false;
//     if (!seen_a) return r.fail_missing_field("a");
#include <expected>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velnor::json {

// A JSON number as classified by the reader: an integer without fraction or exponent within
// [i64 min, u64 max] (minus zero excepted) is Unsigned or Signed; everything else is Float.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Signed (always negative)
    double f = 0;         // Float
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

class Reader {
public:
    static constexpr int kMaxDepth = 127;

    explicit Reader(std::string_view text) : s_(text) {}

    std::string_view text() const { return s_; }
    std::size_t offset() const { return i_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // Skips blanks; the next byte, or nullopt at the end of the text (not an error).
    std::optional<char> peek();
    // Skips blanks; the next byte, failing with "EOF while parsing a value" at the end.
    std::optional<char> peek_value();
    // Only blanks may remain; else "trailing characters".
    bool finish();

    // Objects. enter_object consumes "{" (anything else fails with the invalid-type text naming
    // `expected`). next_key reads the next member's key and stops before its colon; it returns false
    // at "}" (left for end_object) or on error (check failed()). colon() reads the ":".
    bool enter_object(std::string_view expected);
    bool next_key(std::string& key);
    bool colon();
    bool end_object();

    // Lists. next_element returns true when an element follows (read it next), false at "]"
    // (left for end_list) or on error. end_list also rejects further elements ("trailing characters")
    // and "," "]" ("trailing comma"), so a reader of a fixed-length list may stop early.
    bool enter_list(std::string_view expected);
    bool next_element();
    bool end_list();

    // Scalars. `expected` names what the caller wants in the invalid-type/value text.
    bool read_string(std::string& out, std::string_view expected = "a string");
    bool read_bool(bool& out, std::string_view expected = "a boolean");
    bool read_i64(std::int64_t& out, std::string_view expected = "i64");
    bool read_i32(std::int32_t& out, std::string_view expected = "i32");
    bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
    bool read_u32(std::uint32_t& out, std::string_view expected = "u32");
    bool read_f64(double& out, std::string_view expected = "f64");
    // Any number (fails with the invalid-type text for other values).
    bool read_number(Number& out, std::string_view expected);

    // Optional values: a JSON null gives nullopt.
    bool read_null(bool& is_null);  // consumes a null if one is next
    bool read_optional_string(std::optional<std::string>& out, std::string_view expected = "a string");
    bool read_optional_bool(std::optional<bool>& out, std::string_view expected = "a boolean");
    bool read_optional_i64(std::optional<std::int64_t>& out, std::string_view expected = "i64");
    bool read_optional_i32(std::optional<std::int32_t>& out, std::string_view expected = "i32");
    bool read_optional_u64(std::optional<std::uint64_t>& out, std::string_view expected = "u64");
    bool read_optional_f64(std::optional<double>& out, std::string_view expected = "f64");

    // Reads and discards one well-formed value of any kind.
    bool skip_value();

    // Failures; each returns false. fail() places the error at the current position.
    bool fail(std::string_view message);
    // Describes the value at the cursor (reading it where it is a scalar) in
    // "invalid type: {found}, expected {expected}".
    bool fail_unexpected(std::string_view expected);
    bool fail_invalid_value(const Number& found, std::string_view expected);
    // Raised after a repeated key, before its colon.
    bool fail_duplicate_field(std::string_view name);
    // Raised after end_object().
    bool fail_missing_field(std::string_view name);

    Position position_of(std::size_t index) const;

private:
    bool fail_at(std::size_t index, std::string_view message);
    bool fail_here(std::string_view message) { return fail_at(i_, message); }
    bool fail_peek(std::string_view message) { return fail_at(i_ < s_.size() ? i_ + 1 : i_, message); }
    void skip_blanks();
    bool enter(char open, std::string_view expected);
    bool ident(std::string_view rest);
    bool parse_string(std::string& out);
    bool parse_escape(std::string& out);
    bool parse_unicode_escape(std::string& out);
    bool hex4(std::uint32_t& out);
    bool parse_number(bool positive, Number& out);
    bool skip_string();
    bool skip_number();
    bool skip_exponent();
    bool next_in(char close, std::string_view eof_message, std::string_view comma_message);

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = kMaxDepth + 1;
    std::string first_;  // per open container: '1' until its first member or element was seen
    std::string error_;
};

// Texts of the value descriptions used in the error messages.
std::string describe(const Number& n);          // "integer `5`", "floating point `1.5`"
std::string describe_string(std::string_view s);  // "string \"a\\tb\""

// A value read from a whole text, or the reader's error text.
template <class T>
using Parsed = std::expected<T, std::string>;

}  // namespace velnor::json
