#include "util/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velnor::util::Regex;
using velnor::util::translate_replacement;

namespace {

const std::string NBSP = "\xC2\xA0";

TEST(Regex, FindFollowsPerlLikeMeaning) {
    struct Case {
        std::string pattern, text;
        bool found;
        std::string group1;  // "" also when group 1 took no part
    };
    const std::vector<Case> cases = {
        // Unicode \s: a no-break space and line breaks separate label and value
        {R"((?i)LAST\s*NAME\s*([A-Z]+))", "last" + NBSP + "name" + NBSP + "Smith", true, "Smith"},
        {R"((?i)LAST\s*NAME\s*([A-Z]+))", "LAST NAME\n\nSMITH", true, "SMITH"},
        // Unicode \d (Arabic-Indic digits) and \w
        {R"(ID (\d+))", "ID \xD9\xA1\xD9\xA2", true, "\xD9\xA1\xD9\xA2"},
        {R"(X(\w*))", "Xéß_9-", true, "éß_9"},
        // \s inside a negated class
        {R"((?i)^OVERALL (F[^F\sI]))", "OVERALL F" + NBSP, false, ""},
        {R"((?i)^OVERALL (F[^F\sI]))", "OVERALL FE 250", true, "FE"},
        // case-insensitive classes and Unicode case folding
        {R"((?i)([A-Z]+))", "abc", true, "abc"},
        {R"((?i)(straße))", "STRAẞE", true, "STRAẞE"},
        // without (?m), $ is the very end only; with it, every line end
        {R"(A$)", "A\n", false, ""},
        {R"((?m)(A)$)", "A\nB", true, "A"},
        {R"((?m)^(B))", "A\nB", true, "B"},
        {R"(^(B))", "A\nB", false, ""},
        // leftmost-first alternation and lazy quantifiers
        {R"((a|ab)(c|bcd)?)", "abcd", true, "a"},
        {R"((\d+?)\d)", "1234", true, "1"},
        // an optional group that took no part
        {R"(x(y)?z)", "xz", true, ""},
        // em dash inside a class
        {"ID\\s*[~\xE2\x80\x94=\\-]*\\s*(\\d+)", "ID \xE2\x80\x94 42", true, "42"},
        // \h: white space within a line, never a line break, also inside a class
        {R"((?i)APPROVAL\h*([A-Z]+))", "APPROVAL\nEFFICIENCY", false, ""},
        {R"((?i)APPROVAL\h*([A-Z]+))", "APPROVAL \r\nEFFICIENCY", false, ""},
        {R"(X\h+(\d))", "X" + NBSP + "\t \xE2\x80\x83" "5", true, "5"},
        {R"(X[\h:]*(\d))", "X: \t7", true, "7"},
        {R"(X[\h:]*(\d))", "X:\f7", false, ""},
        // \b is ASCII: an accented letter before MASK does not prevent a boundary
        {R"(\bMASK)", "\xC3\x89MASK", true, ""},
        {R"(\bMASK)", "XMASK", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text);
        const Regex re(c.pattern);
        const auto m = re.find(c.text);
        ASSERT_EQ(m.has_value(), c.found);
        EXPECT_EQ(re.is_match(c.text), c.found);
        if (m) {
            EXPECT_EQ(m->group(1), c.group1);
        }
    }
}

TEST(Regex, FindFromKeepsContext) {
    const Regex re(R"((?m)^x)");
    EXPECT_FALSE(re.find("ax", 1).has_value());
    const Regex word(R"(\bb)");
    EXPECT_FALSE(word.find("ab", 1).has_value());
    EXPECT_EQ(word.find("a b", 1)->start(), 2u);
}

TEST(Regex, ReplaceAllAndCount) {
    struct Case {
        std::string pattern, text, replacement, expected;
    };
    const std::vector<Case> cases = {
        {R"((\d{2})/(\d{2}))", "01/02 and 03/04", "$2-$1", "02-01 and 04-03"},
        {R"((\d{2})/(\d{2}))", "01/02", "${2}x${1}", "02x01"},
        {R"((\d{2})/(\d{2}))", "01/02", "$2x", ""},             // "$2x" names group "2x": nothing
        {R"((\d+))", "a1b", "$$$1\\", "a$1\\b"},                // dollar, group, literal backslash
        {R"((\d+))", "a1b", "$9", "ab"},                        // no such group
        {R"((\d+))", "a1b", "$ x", "a$ xb"},
        {R"(x(y)?)", "x", "[$1]", "[]"},
        {R"(a*)", "baaac", "-", "-b-c-"},
        {R"((?m)^D{1,2} NUMBER\b)", "D NUMBER 1\nDD NUMBER 2\nDDD NUMBER 3", "ID NUMBER",
         "ID NUMBER 1\nID NUMBER 2\nDDD NUMBER 3"},
        {R"(é)", "éé", "e", "ee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text);
        EXPECT_EQ(Regex(c.pattern).replace_all(c.text, c.replacement), c.expected);
    }
    EXPECT_EQ(Regex(R"(\d+(?:\.\d+)?)").count("1 2.5 x 3. 44"), 4u);
    EXPECT_EQ(Regex(R"(NB (\d+))").find_all("NB 1 NB 2 NB 3").size(), 3u);
    EXPECT_EQ(Regex(R"(NB (\d+))").find_all("NB 1 NB 2 NB 3")[1].group(1), "2");
    EXPECT_EQ(Regex(R"(x*)").count("ab"), 3u);
}

TEST(Regex, ReplacementTranslation) {
    EXPECT_EQ(translate_replacement("$1 $2:$3", 3), "\\1 \\2:\\3");
    EXPECT_EQ(translate_replacement("a\\b", 0), "a\\\\b");
    EXPECT_EQ(translate_replacement("$4", 3), "");
    EXPECT_EQ(translate_replacement("${x", 3), "${x");
}

}  // namespace
