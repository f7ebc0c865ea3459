/*
 * Tests the streaming JSON reader: typed scalar reads with range checks, number classification,
 * string descriptions, skipping arbitrary values, reading objects key by key, a nesting limit
 * shared by the whole text, and an error that stays fixed once set. Each case drives one Reader
 * over one text with some read calls, then calls finish() to reject leftover input. It compares
 * either a rendering of what was read or the error text. Every error text ends in "at line L
 * column C", and the cases pin those positions exactly. Read calls return false on failure, and
 * callers stop at the first false.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/json_reader.hpp"

using velnor::json::Number;
using velnor::json::Reader;

namespace {

// Reads one whole text with `read`; "ok" or the error text.
std::string run(const std::string& text, const std::function<bool(Reader&)>& read) {
    // finish() runs only after `read` succeeds, so a read error is reported rather than one from
    // finish; finish itself catches leftovers, as in "1 2".
    Reader r(text);
    if (!read(r) || !r.finish()) return r.error();
    return "ok";
}

}  // namespace

TEST(JsonReader, Scalars) {
    struct Case {
        std::string input;
        std::function<bool(Reader&, std::string&)> read;  // renders what it read into the second argument
        std::string want;                                 // the rendering, or the error text
    };
    // The comma expression stores the rendering and then yields true, so `out` is written only
    // after a successful read.
    auto i64 = [](Reader& r, std::string& out) { std::int64_t v; return r.read_i64(v) && (out = std::to_string(v), true); };
    auto u64 = [](Reader& r, std::string& out) { std::uint64_t v; return r.read_u64(v) && (out = std::to_string(v), true); };
    auto u32 = [](Reader& r, std::string& out) { std::uint32_t v; return r.read_u32(v) && (out = std::to_string(v), true); };
    // std::to_string prints six decimals, so -2 renders as "-2.000000".
    auto f64 = [](Reader& r, std::string& out) { double v; return r.read_f64(v) && (out = std::to_string(v), true); };
    auto boolean = [](Reader& r, std::string& out) { bool v; return r.read_bool(v) && (out = v ? "T" : "F", true); };
    auto str = [](Reader& r, std::string& out) { return r.read_string(out); };
    auto opt = [](Reader& r, std::string& out) {
        std::optional<std::string> v;
        return r.read_optional_string(v) && (out = v ? "<" + *v + ">" : "none", true);
    };
    // describe names the class the reader chose: "integer" with the exact digits, or "floating
    // point" with at least one decimal, as in `100.0` for 1E+2.
    auto number = [](Reader& r, std::string& out) {
        Number n;
        return r.read_number(n, "a number") && (out = velnor::json::describe(n), true);
    };
    // Integers are kept exactly up to the u64 maximum; one more becomes floating point, and "-0"
    // is floating point, not integer. An exponent far below range gives 0.0, while one far above
    // gives an error. In range errors the column is the number's last character, so the 19-digit
    // i64 case fails at column 19.
    const std::vector<Case> cases = {
        {" 42 ", i64, "42"},
        {"-9223372036854775808", i64, "-9223372036854775808"},
        {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"18446744073709551615", u64, "18446744073709551615"},
        {"-1", u64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"-2", f64, "-2.000000"},
        {"1.25e2", f64, "125.000000"},
        {"\"1\"", f64, "invalid type: string \"1\", expected f64 at line 1 column 3"},
        {"false", boolean, "F"},
        {"tru", boolean, "EOF while parsing a value at line 1 column 3"},
        {"trUe", boolean, "expected ident at line 1 column 3"},
        {"0", boolean, "invalid type: integer `0`, expected a boolean at line 1 column 1"},
        {R"("a\"\\\/\b\f\n\r\t\u0041\u00e9")", str, "a\"\\/\b\f\n\r\t\x41\xc3\xa9"},
        {R"("\u0000")", str, std::string(1, '\0')},
        {"null", opt, "none"},
        {R"("")", opt, "<>"},
        {"nil", opt, "expected ident at line 1 column 2"},
        {"null", str, "invalid type: null, expected a string at line 1 column 4"},
        // number classification
        {"0", number, "integer `0`"},
        {"-0", number, "floating point `-0.0`"},
        {"18446744073709551615", number, "integer `18446744073709551615`"},
        {"18446744073709551616", number, "floating point `18446744073709552000.0`"},
        {"-9223372036854775809", number, "floating point `-9223372036854776000.0`"},
        {"1e21", number, "floating point `1000000000000000000000.0`"},
        {"-1e-7", number, "floating point `-0.0000001`"},
        {"0.1", number, "floating point `0.1`"},
        {"1E+2", number, "floating point `100.0`"},
        {"1e-99999999999", number, "floating point `0.0`"},
        {"1e99999999999", number, "number out of range at line 1 column 12"},
        {"1.8e308", number, "number out of range at line 1 column 7"},
        {"-", number, "EOF while parsing a value at line 1 column 1"},
        {"-x", number, "invalid number at line 1 column 2"},
        {"1.", number, "EOF while parsing a value at line 1 column 2"},
        {"1e", number, "EOF while parsing a value at line 1 column 2"},
        {"1ex", number, "invalid number at line 1 column 3"},
        {"+1", number, "expected value at line 1 column 1"},
        {".5", number, "expected value at line 1 column 1"},
        {"1 2", number, "trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(c.input);
        std::string got;
        // Same flow as run, with the reader's error replacing the rendering on any failure.
        if (!c.read(r, got) || !r.finish()) got = r.error();
        EXPECT_EQ(got, c.want);
    }
}

TEST(JsonReader, DescribesStringsWithRustDebugEscapes) {
    EXPECT_EQ(velnor::json::describe_string("a\"b\\c'"), R"(string "a\"b\\c'")");
    EXPECT_EQ(velnor::json::describe_string(std::string("\0\t\r\n\x01\x7f", 6)), R"(string "\0\t\r\n\u{1}\u{7f}")");
    // no-break space, soft hyphen, combining acute accent, zero-width space, private use, line separator
    EXPECT_EQ(velnor::json::describe_string("\xc2\xa0\xc2\xad\xcc\x81\xe2\x80\x8b\xee\x80\x80\xe2\x80\xa8"),
              R"(string "\u{a0}\u{ad}\u{301}\u{200b}\u{e000}\u{2028}")");
    EXPECT_EQ(velnor::json::describe_string("\xc3\xa9 \xf0\x9f\x98\x80"), "string \"\xc3\xa9 \xf0\x9f\x98\x80\"");
}

// skip_value checks syntax only: a lone surrogate escape and 1e400 pass here, though the record
// reader refuses both. Its number errors differ from read_number's: "1." is "invalid number" here
// but "EOF while parsing a value" there. Empty input reports column 0.
TEST(JsonReader, SkipsAnyWellFormedValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a":[1,-2.5e+3,true,false,null,"s\u00e9\"",{},[]],"b":{"c":{"d":[[{}]]}}})", "ok"},
        {R"("\ud800")", "ok"},  // content of skipped strings is not decoded
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"[\"a", "EOF while parsing a string at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12x")", "invalid escape at line 1 column 7"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1.", "invalid number at line 1 column 2"},
        {"1e", "invalid number at line 1 column 2"},
        {"-", "invalid number at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1e400", "ok"},
        {"[nulL]", "expected ident at line 1 column 5"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"]", "expected value at line 1 column 1"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(run(input, [](Reader& r) { return r.skip_value(); }), want);
    }
}

TEST(JsonReader, NestingLimitIsSharedAcrossTheText) {
    // n opening brackets then n closing ones: n nested empty lists.
    auto lists = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
    auto skip = [](Reader& r) { return r.skip_value(); };
    EXPECT_EQ(run(lists(127), skip), "ok");
    // At most 127 levels may be open; the 128th opening bracket, at column 128, is refused.
    EXPECT_EQ(run(lists(128), skip), "recursion limit exceeded at line 1 column 128");
    // The object is level 1, so its 127th list is level 128. That bracket sits after the
    // 5-character `{"a":` prefix, at column 5 + 127 = 132.
    EXPECT_EQ(run("{\"a\":" + lists(127) + "}", skip), "recursion limit exceeded at line 1 column 132");

    // Levels entered by the caller count against the same limit; closed levels are given back.
    auto inside = [&](int outer, int inner) {
        // outer levels wrap two sibling lists of depth inner, separated by a comma.
        return run(std::string(static_cast<std::size_t>(outer), '[') + lists(inner) + "," + lists(inner) +
                       std::string(static_cast<std::size_t>(outer), ']'),
                   [&](Reader& r) {
                       // Each outer list after the first is the first element of the one around
                       // it, so next_element comes before entering it. The innermost level's
                       // elements are left to the loop below.
                       for (int k = 0; k < outer; ++k)
                           if (!r.enter_list("a list") || (k + 1 < outer && !r.next_element())) return false;
                       while (r.next_element())
                           if (!r.skip_value()) return false;
                       for (int k = 0; k < outer; ++k)
                           if (!r.end_list()) return false;
                       // next_element also returns false on an error, so failed() tells the end of
                       // the list from a failure.
                       return !r.failed();
                   });
    };
    // 100 + 27 = 127 for each sibling in turn.
    EXPECT_EQ(inside(100, 27), "ok");
    // 100 + 28 = 128 levels; the first bracket over the limit is character 128.
    EXPECT_EQ(inside(100, 28), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ObjectsKeyByKey) {
    struct Point {
        std::int64_t x = 0;
        std::optional<std::string> label;
    };
    // Reads one Point the way a record reader does: after next_key the caller must call colon()
    // and then read or skip the value. Duplicates are caught by the caller's own flags and unknown
    // keys are skipped, so the missing-field check can only come after end_object.
    auto read_point = [](Reader& r, Point& p) {
        if (!r.enter_object("struct Point")) return false;
        bool have_x = false, have_label = false;
        std::string key;
        while (r.next_key(key)) {
            if (key == "x") {
                // The duplicate is raised right after the key, before its colon: in
                // [{"x":1,"x":2}] that is the second key's closing quote, column 11.
                if (have_x) return r.fail_duplicate_field("x");
                have_x = true;
                if (!r.colon() || !r.read_i64(p.x)) return false;
            } else if (key == "label") {
                if (have_label) return r.fail_duplicate_field("label");
                have_label = true;
                if (!r.colon() || !r.read_optional_string(p.label)) return false;
            } else if (!r.colon() || !r.skip_value()) {
                return false;
            }
        }
        // next_key returns false both at the closing brace and on an error, so failed() is checked
        // first.
        if (r.failed() || !r.end_object()) return false;
        // fail_missing_field returns false, so this yields true only when x was seen. For
        // [{"label":"a"}] the error points at the closing brace, column 14.
        return have_x || r.fail_missing_field("x");
    };
    auto points = [&](Reader& r) {
        Point p;
        if (!r.enter_list("a sequence")) return false;
        // p is reused across elements, as only each read's success is checked here.
        while (r.next_element())
            if (!read_point(r, p)) return false;
        return !r.failed() && r.end_list();
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([{"x":1,"label":null},{"label":"a","x":-2,"more":[{}]}])", "ok"},
        {"[]", "ok"},
        {R"([{"label":"a"}])", "missing field `x` at line 1 column 14"},
        {R"([{"x":1,"x":2}])", "duplicate field `x` at line 1 column 11"},
        {R"([{"x":1} {"x":2}])", "expected `,` or `]` at line 1 column 10"},
        {R"([{"x":1},])", "trailing comma at line 1 column 10"},
        {R"([{"x":1,}])", "trailing comma at line 1 column 9"},
        {R"([{,}])", "key must be a string at line 1 column 3"},
        {R"([[]])", "invalid type: sequence, expected struct Point at line 1 column 1"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
        {"[\n {\"x\":1},\n {\"x\":true}]", "invalid type: boolean `true`, expected i64 at line 3 column 10"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(run(input, points), want);
    }
}

TEST(JsonReader, FirstErrorSticks) {
    // The reader fails at x, column 4; the trailing " 2" would otherwise draw a different error
    // from finish.
    Reader r("[1,x] 2");
    std::int64_t v = 0;
    ASSERT_TRUE(r.enter_list("a list") && r.next_element() && r.read_i64(v));
    // next_element succeeds past the comma, and read_i64 then fails on x.
    EXPECT_FALSE(r.next_element() && r.read_i64(v));
    const std::string first = r.error();
    EXPECT_EQ(first, "expected value at line 1 column 4");
    // Every later call returns false, fail("other") included, and none replaces the first error
    // text.
    EXPECT_FALSE(r.skip_value());
    EXPECT_FALSE(r.fail("other"));
    EXPECT_FALSE(r.finish());
    EXPECT_EQ(r.error(), first);
}
