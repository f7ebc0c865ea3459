/*
 * Tests the UTF-8 text helpers: trimming by Unicode White_Space, the blank check, full and
 * locale-independent case mapping, UTF-8 validation with lossy repair, and splitting and joining
 * lines. Each test is a table of cases run through the helpers under a SCOPED_TRACE naming the
 * input. Throughout, ill-formed bytes are either copied through unchanged (trimming, case mapping)
 * or replaced (lossy conversion); they never make a helper fail.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

using namespace velnor::util;

namespace {

const std::string NBSP = "\xC2\xA0";        // U+00A0
const std::string IDEO = "\xE3\x80\x80";    // U+3000 ideographic space
// The replacement sequence that from_utf8_lossy inserts for each ill-formed part.
const std::string FFFD = "\xEF\xBF\xBD";

// Each case gives the result for trimming both sides, only the start and only the end, so the two
// sides are shown to be trimmed independently. A string of only white space trims to empty every
// way.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, both, start, end;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\t\r\n a\n", "a", "a\n", "\t\r\n a"},
        {NBSP + "x" + IDEO, "x", "x" + IDEO, NBSP + "x"},
        {"\xE2\x80\xA8" "x\x0B\x0C", "x", "x\x0B\x0C", "\xE2\x80\xA8" "x"},
        {"x\x85", "x\x85", "x\x85", "x\x85"},  // a lone 0x85 byte is ill-formed, not U+0085
        {" \xC2\x85x\xE2\x80\x83 ", "x", "x\xE2\x80\x83 ", " \xC2\x85x"},
        // zero-width space and BOM are not White_Space
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
         "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        // ill-formed bytes are kept
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {"   ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim(c.in), c.both);
        EXPECT_EQ(trim_start(c.in), c.start);
        EXPECT_EQ(trim_end(c.in), c.end);
    }
}

// Blank means empty or white space only, by the same rules as trim; a zero-width space or an
// ill-formed byte makes a string non-blank.
TEST(Text, IsBlank) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n"));
    EXPECT_TRUE(is_blank(NBSP + IDEO));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space
    EXPECT_FALSE(is_blank("\xFF"));
}

// Full mappings can change length ("straße" becomes "STRASSE", the "ﬁ" ligature becomes "FI"), and
// lowering a final capital sigma gives the final form.
TEST(Text, CaseMappingIsFullAndLocaleIndependent) {
    struct Case {
        std::string in, upper, lower;
    };
    const std::vector<Case> cases = {
        {"Normal Breathing 1", "NORMAL BREATHING 1", "normal breathing 1"},
        {"straße", "STRASSE", "straße"},
        {"ǅemal", "ǄEMAL", "ǆemal"},
        {"İstanbul", "İSTANBUL", "i̇stanbul"},  // dotted capital I lowers to i + combining dot
        {"ıi", "II", "ıi"},
        {"ΟΔΟΣ", "ΟΔΟΣ", "οδος"},               // final sigma
        {"ﬁt", "FIT", "ﬁt"},
        {"a\xFF" "b", "A\xFF" "B", "a\xFF" "b"},  // ill-formed byte copied through
        {"", "", ""},
    };
    const char* saved = std::setlocale(LC_ALL, nullptr);
    // The name is copied because the pointer setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved_locale = saved ? saved : "C";
    // The Turkish locale is chosen because its case rules for i differ from the default; results
    // must match those under "C".
    for (const char* loc : {"C", "tr_TR.UTF-8"}) {
        std::setlocale(LC_ALL, loc);  // may fail when not installed; the result must not depend on it
        for (const auto& c : cases) {
            SCOPED_TRACE(c.in);
            EXPECT_EQ(to_upper(c.in), c.upper);
            EXPECT_EQ(to_lower(c.in), c.lower);
        }
    }
    // Restores the saved locale so later tests run under it.
    std::setlocale(LC_ALL, saved_locale.c_str());
}

// For bad sequences that are overlong, surrogate or out of range, each byte is replaced
// separately. A sequence that is only truncated gets one replacement for its whole prefix. The
// last check shows that lossy output is always valid UTF-8.
TEST(Text, Utf8ValidationAndLossyConversion) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"é€😀", true, "é€😀"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                // U+10FFFF
        {"a\xFF" "b", false, "a" + FFFD + "b"},
        {"\xC0\xAF", false, FFFD + FFFD},                               // overlong: two bytes, two replacements
        {"\xE0\x80\xAF", false, FFFD + FFFD + FFFD},
        {"\xED\xA0\x80", false, FFFD + FFFD + FFFD},                    // surrogate
        {"\xF4\x90\x80\x80", false, FFFD + FFFD + FFFD + FFFD},         // above U+10FFFF
        {"\xE2\x82" "x", false, FFFD + "x"},                            // truncated: one replacement
        {"\xF0\x9F\x98", false, FFFD},                                  // truncated at the end
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, FFFD + "😀"},
        {"\x80\x80", false, FFFD + FFFD},                               // stray continuation bytes
        {"\xF5\x80", false, FFFD + FFFD},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        // Long ASCII runs around the faults, at and off eight-byte boundaries.
        {"abcdefgh\xFF", false, "abcdefgh" + FFFD},
        {"abcdefg\xFFhijklmnop", false, "abcdefg" + FFFD + "hijklmnop"},
        {"abcdefghijklmnop\xC3\xA9qrstuvwxyz012345", true, "abcdefghijklmnop\xC3\xA9qrstuvwxyz012345"},
        {"abcdefghijklmno\xE2\x82", false, "abcdefghijklmno" + FFFD},
        {"abcdefgh\xC3" "abcdefgh", false, "abcdefgh" + FFFD + "abcdefgh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
        EXPECT_EQ(from_utf8_lossy(c.in), c.lossy);
        EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.in)));
    }
}

// Lines split at "\n", dropping one "\r" just before it, and a final line end adds no empty line.
// join_lines joins with "\n" and adds none at the end, so CRLF endings and final line ends do not
// survive the round trip.
TEST(Text, SplitLinesAndJoin) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V lines;
        std::string rejoined;
    };
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"\n", {""}, ""},
        {"a", {"a"}, "a"},
        {"a\n", {"a"}, "a"},
        {"a\r\nb\r\n", {"a", "b"}, "a\nb"},
        {"a\n\nb", {"a", "", "b"}, "a\n\nb"},
        {"a\r\r\nb", {"a\r", "b"}, "a\r\nb"},
        {"a\rb\r", {"a\rb\r"}, "a\rb\r"},  // a lone carriage return is not a line end
        {"\n\n", {"", ""}, "\n"},
        {"x\r\n", {"x"}, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto lines = split_lines(c.in);
        // The split lines are copied into strings so they can be compared with the expected
        // vector.
        EXPECT_EQ(V(lines.begin(), lines.end()), c.lines);
        EXPECT_EQ(join_lines(lines), c.rejoined);
    }
}

}  // namespace
