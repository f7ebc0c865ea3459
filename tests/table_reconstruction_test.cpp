/*
 * Tests the OCR repair that turns a column-form exercise table back into one text row per
 * exercise, along with the three cell cleaners it uses. In the column form, the exercise names
 * come first, then each column's heading followed by its cells. column_table builds such input
 * around a HEADER line and an OVERALL line. kRebuilt is the expected result for the standard
 * duration, fit-factor and pass columns. Each reconstruction case compares the output with either
 * its own expected text or, when marked "=", the input unchanged.
 */
#include "extractor/table_reconstruction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.hpp"

using namespace velnor::extractor;

namespace {

// join_lines drops the final line end, so one is added back to keep the `after` text on its own
// line.
std::string lines(const std::vector<std::string>& ls) { return velnor::util::join_lines(ls) + "\n"; }

// The first and last names are the same string, so rows must be matched to names by position, not
// by text.
const std::vector<std::string> kNames = {"NORMAL BREATHING", "DEEP BREATHING", "HEAD SIDE TO SIDE", "HEAD UP AND DOWN",
                                         "TALK OUT LOUD", "BENDING OVER", "NORMAL BREATHING"};

// A column-form table: the names, then each column as a heading followed by its cells.
std::string column_table(const std::vector<std::string>& names,
                         const std::vector<std::pair<std::string, std::vector<std::string>>>& columns,
                         const std::string& before = "HEADER\n", const std::string& after = "OVERALL FF 140 Yes\nEND\n") {
    // The names are copied first, so every column's heading and cells follow all the names.
    std::vector<std::string> ls(names);
    for (const auto& [heading, cells] : columns) {
        ls.push_back(heading);
        ls.insert(ls.end(), cells.begin(), cells.end());
    }
    // `before` and `after` frame the table; the expected outputs show both kept around the rebuilt
    // rows.
    return before + lines(ls) + after;
}

const std::vector<std::string> kDur(7, "60");
const std::vector<std::string> kFf = {"200", "145", "120", "90", "180", "150", "210"};
// The single "No" at index 3 shows that each pass cell stays with its own exercise.
const std::vector<std::string> kPass = {"Yes", "Yes", "Yes", "No", "Yes", "Yes", "Yes"};

// Each name is followed by its duration, fit factor and pass cell in that order; the input's final
// line end is not kept, so the text ends at "END".
const std::string kRebuilt =
    "HEADER\n"
    "NORMAL BREATHING 60 200 Yes\n"
    "DEEP BREATHING 60 145 Yes\n"
    "HEAD SIDE TO SIDE 60 120 Yes\n"
    "HEAD UP AND DOWN 60 90 No\n"
    "TALK OUT LOUD 60 180 Yes\n"
    "BENDING OVER 60 150 Yes\n"
    "NORMAL BREATHING 60 210 Yes\n"
    "OVERALL FF 140 Yes\n"
    "END";

// The cases show that only ASCII digits are kept ("60s" and "6 0" give "60") and leading zeros
// survive. "80" is returned when no digit is left or when the value exceeds 4294967295, so
// "0004294967295" passes but "4294967296" does not.
TEST(TableReconstruction, CleanDurationCell) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"60", "60"}, {"60s", "60"}, {"6 0", "60"}, {"abc", "80"}, {"", "80"}, {"007", "007"},
        {"4294967295", "4294967295"}, {"4294967296", "80"}, {"0004294967295", "0004294967295"},
        {"\xD9\xA6\xD9\xA0", "80"},  // Arabic-Indic digits are not ASCII digits
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_duration_cell(in), out) << in;
}

// The cases show letters that look like digits read as digits ("1O" gives "10", "3B" gives "38",
// while "3b" stops at "3"). Text after the number is dropped, a leading '+' is kept, and "0"
// results when no digit starts the cell. Unlike the duration cleaner there is no 32-bit cap:
// "99999999999" passes.
TEST(TableReconstruction, CleanFitFactorCell) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"145", "145"}, {" 145 ", "145"}, {"1O", "10"}, {"2l", "21"}, {"45OO", "45"}, {"+200", "+200"},
        {"-5", "0"}, {"x12", "0"}, {"+", "0"}, {"200 (passed)", "200"}, {"99999999999", "99999999999"},
        {"4294967295", "4294967295"}, {"3B", "38"}, {"3b", "3"}, {"1C", "19"}, {"1G", "19"}, {"1D", "10"},
        {"1Q", "10"}, {"1I", "11"}, {"1|", "11"}, {"1S", "15"}, {"1Z", "12"}, {"200+", "200"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_fit_factor_cell(in), out) << in;
}

// The result is only ever "Yes" or "No"; failure words, digits and punctuation-only cells all give
// "No".
TEST(TableReconstruction, CleanPassCellNeverInventsAPass) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"YES", "Yes"}, {"Ycs", "Yes"}, {"Nes", "Yes"}, {"yes.", "Yes"}, {"(e", "Yes"}, {"o", "Yes"},
        {"re]", "Yes"}, {"yup", "Yes"}, {"bye", "Yes"}, {" Y ", "Yes"},
        {"N", "No"}, {"ng", "No"}, {"none", "No"}, {"nc", "No"},
        // failures and unreadable marks are never a pass
        {"fail", "No"}, {"FAILED", "No"}, {"F", "No"}, {"???", "No"}, {"x", "No"}, {"0", "No"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_pass_cell(in), out) << in;
}

// The cases show that only the lines strictly between the two indices are returned, trimmed, with
// blank ones dropped. A range with nothing inside, or a reversed range, yields nothing.
TEST(TableReconstruction, CellsBetween) {
    const std::vector<std::string_view> ls = {"a", " b ", "", "  ", "c", "d"};
    EXPECT_EQ(cells_between(ls, 0, 5), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(cells_between(ls, 2, 3).empty());
    EXPECT_TRUE(cells_between(ls, 4, 2).empty());
}

TEST(TableReconstruction, ReconstructExerciseRows) {
    // Replaces one name line, to check which spellings still count as a name.
    auto names_with = [](size_t i, std::string line) {
        auto n = kNames;
        n[i] = std::move(line);
        return n;
    };
    auto pass_col = [](std::vector<std::string> cells) { return std::make_pair(std::string("PASS"), cells); };
    const auto dur = std::make_pair(std::string("DURATION (sec)"), kDur);
    const auto ff = std::make_pair(std::string("FIT FACTOR"), kFf);
    const auto pass = pass_col(kPass);
    std::vector<std::string> spread(kNames);
    // With five stray lines after the first name, the names span too many lines to be one table,
    // so the text is left as it is.
    spread.insert(spread.begin() + 1, 5, "stray");  // last - first = 11 > 7 + 3

    struct Case {
        std::string name, in;
        std::string out;  // "=" : unchanged
    };
    // The cases show what a rebuild needs: at least six names, a duration heading and a fit-factor
    // heading that has cells. Any existing data row in the text also blocks the rebuild. Missing
    // cells are filled per column: duration "80", fit factor "0", pass "No". Extra cells are
    // ignored. Heading order does not matter, and "PASS LEVEL 100" is not taken as the pass
    // heading. Carriage returns are dropped only from rebuilt text. A name line carrying data, or
    // a plural name, is not counted as a name, so the cells go to the remaining six names from the
    // first cell on.
    const std::vector<Case> cases = {
        {"rebuilt", column_table(kNames, {dur, ff, pass}), kRebuilt},
        {"already rows elsewhere", "NORMAL BREATHING 60 200 Y\n" + column_table(kNames, {dur, ff, pass}), "="},
        {"five names", column_table({kNames.begin(), kNames.begin() + 5}, {dur, ff, pass}), "="},
        {"six names", column_table({kNames.begin(), kNames.begin() + 6}, {dur, ff, pass}),
         "HEADER\nNORMAL BREATHING 60 200 Yes\nDEEP BREATHING 60 145 Yes\nHEAD SIDE TO SIDE 60 120 Yes\n"
         "HEAD UP AND DOWN 60 90 No\nTALK OUT LOUD 60 180 Yes\nBENDING OVER 60 150 Yes\nOVERALL FF 140 Yes\nEND"},
        {"names spread out", column_table(spread, {dur, ff, pass}), "="},
        {"name variants", column_table(names_with(0, " Normal breathing 1 "), {dur, ff, pass}), kRebuilt},
        {"data row is no header", column_table(names_with(0, "NORMAL BREATHING 60 200"), {dur, ff, pass}),
         "HEADER\nNORMAL BREATHING 60 200\nDEEP BREATHING 60 200 Yes\nHEAD SIDE TO SIDE 60 145 Yes\n"
         "HEAD UP AND DOWN 60 120 Yes\nTALK OUT LOUD 60 90 No\nBENDING OVER 60 180 Yes\nNORMAL BREATHING 60 150 Yes\n"
         "OVERALL FF 140 Yes\nEND"},
        {"plural is no header", column_table(names_with(6, "NORMAL BREATHINGS"), {dur, ff, pass}),
         "HEADER\nNORMAL BREATHING 60 200 Yes\nDEEP BREATHING 60 145 Yes\nHEAD SIDE TO SIDE 60 120 Yes\n"
         "HEAD UP AND DOWN 60 90 No\nTALK OUT LOUD 60 180 Yes\nBENDING OVER 60 150 Yes\nOVERALL FF 140 Yes\nEND"},
        {"no duration heading", column_table(kNames, {ff, pass}), "="},
        {"duration only", column_table(kNames, {dur}), "="},
        {"no fit-factor heading", column_table(kNames, {dur, pass}), "="},
        {"fit-factor column without values", column_table(kNames, {dur, {"FIT FACTOR", {}}, pass}), "="},
        {"pass level is no pass heading",
         column_table(kNames, {dur, ff, {"PASS LEVEL 100", {}}, pass}),
         kRebuilt},
        {"short duration column, no pass column",
         column_table(kNames, {{"DURATION", {"60", "60", "60", "60", "60"}}, {"FIT FACTOR", {"1", "2", "3", "4", "5", "6", "7", "8"}}}),
         "HEADER\nNORMAL BREATHING 60 1 No\nDEEP BREATHING 60 2 No\nHEAD SIDE TO SIDE 60 3 No\n"
         "HEAD UP AND DOWN 60 4 No\nTALK OUT LOUD 60 5 No\nBENDING OVER 80 6 No\nNORMAL BREATHING 80 7 No\n"
         "OVERALL FF 140 Yes\nEND"},
        {"columns duration, pass, fit factor", column_table(kNames, {dur, pass, ff}), kRebuilt},
        {"short fit-factor and pass columns",
         column_table(kNames, {dur, {"FIT FACTOR", {"200", "145"}}, pass_col({"Yes", "fail"})}),
         "HEADER\nNORMAL BREATHING 60 200 Yes\nDEEP BREATHING 60 145 No\nHEAD SIDE TO SIDE 60 0 No\n"
         "HEAD UP AND DOWN 60 0 No\nTALK OUT LOUD 60 0 No\nBENDING OVER 60 0 No\nNORMAL BREATHING 60 0 No\n"
         "OVERALL FF 140 Yes\nEND"},
        {"no overall line", column_table(kNames, {dur, ff, pass}, "", ""),
         "NORMAL BREATHING 60 200 Yes\nDEEP BREATHING 60 145 Yes\nHEAD SIDE TO SIDE 60 120 Yes\n"
         "HEAD UP AND DOWN 60 90 No\nTALK OUT LOUD 60 180 Yes\nBENDING OVER 60 150 Yes\nNORMAL BREATHING 60 210 Yes"},
        {"carriage returns", "A\r\n" + column_table(kNames, {dur, ff, pass}, "", "OVERALL FF 1\r\n"),
         "A\nNORMAL BREATHING 60 200 Yes\nDEEP BREATHING 60 145 Yes\nHEAD SIDE TO SIDE 60 120 Yes\n"
         "HEAD UP AND DOWN 60 90 No\nTALK OUT LOUD 60 180 Yes\nBENDING OVER 60 150 Yes\nNORMAL BREATHING 60 210 Yes\n"
         "OVERALL FF 1"},
        {"unchanged keeps carriage returns", "A\r\nB\r\n", "="},
        {"empty", "", "="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "=" marker makes the input its own expectation, so unchanged cases also check that
        // carriage returns and final line ends survive.
        EXPECT_EQ(reconstruct_exercise_rows(c.in), c.out == "=" ? c.in : c.out);
    }
}

// A table with a duration column but no fit-factor heading is returned unchanged, and one notice
// line goes to stderr. Capture must begin before the call for that line to be seen.
TEST(TableReconstruction, ReportsATableWithoutFitFactors) {
    testing::internal::CaptureStderr();
    const std::string in = column_table(kNames, {{"DURATION", kDur}, {"PASS", kPass}});
    EXPECT_EQ(reconstruct_exercise_rows(in), in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "OCR reconstruct: No fit factor data found\n");
}

}  // namespace
