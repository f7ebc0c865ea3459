#include "extractor/report_fields.hpp"

#include <cctype>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace velnor::extractor::fields {
namespace {

using util::Regex;

// A name: letters with apostrophes and hyphens, words joined by one space (or no-break space); it stops at
// two blanks, a line end or any other character.
#define VELNOR_NAME_VALUE R"(([A-Z][A-Z'’\-]*(?:[ \x{A0}][A-Z][A-Z'’\-]*)*))"

// Labels as upper-case word sequences; a name stops before the first of them.
const std::vector<std::vector<std::string_view>>& known_labels() {
    static const auto& labels = *new std::vector<std::vector<std::string_view>>{
        {"ID", "NUMBER"}, {"IDNUMBER"}, {"LAST", "NAME"}, {"LASTNAME"}, {"FIRST", "NAME"}, {"FIRSTNAME"},
        {"COMPANY"}, {"LOCATION"}, {"TEST", "DATE"}, {"TESTDATE"}, {"TEST", "TIME"}, {"TESTTIME"},
        {"DUE", "DATE"}, {"DUEDATE"}, {"NOTE"}, {"FIT", "TEST", "OPERATOR"}, {"GLASSES"}, {"EYEWEAR"},
        {"HEAD", "WEAR"}, {"HEADWEAR"}, {"FILTER"}, {"MASK"}, {"PORTACOUNT"}, {"N95-COMPANION"},
        {"RESPIRATOR"}, {"MANUFACTURER"}, {"MODEL"}, {"PROTOCOL"}, {"PASS", "LEVEL"}, {"APPROVAL"},
        {"EFFICIENCY"}, {"OVERALL"}, {"NORMAL", "BREATHING"}, {"DEEP", "BREATHING"}, {"HEAD", "SIDE"},
        {"HEAD", "UP"}, {"TALK", "OUT"}, {"BENDING", "OVER"},
    };
    return labels;
}

// Whether the known label `label` stands at word k of the upper-cased words.
bool label_at(const std::vector<std::string>& upper, size_t k, const std::vector<std::string_view>& label) {
    if (k + label.size() > upper.size()) return false;
    for (size_t m = 0; m < label.size(); ++m) {
        if (upper[k + m] != label[m]) return false;
    }
    return true;
}

// The length of the blank (space, tab or no-break space) at s[i], 0 when there is none.
size_t blank_at(std::string_view s, size_t i) {
    if (i < s.size() && (s[i] == ' ' || s[i] == '\t')) return 1;
    return s.compare(i, 2, "\xC2\xA0") == 0 ? 2 : 0;
}

// Whether a word ends before s[i]: at the end, or before any character that is not a letter or digit.
bool word_ends_at(std::string_view s, size_t i) {
    if (i >= s.size()) return true;
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) return !std::isalnum(byte);
    UChar32 c = 0;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
    return c < 0 || !u_isalnum(c);
}

// Whether `word` (upper-case ASCII) stands at s[i] in any letter case, as a whole word.
bool word_at(std::string_view s, size_t i, std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
        if (std::toupper(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
    }
    return word_ends_at(s, i + word.size());
}

// Whether the known label stands at the start of s's first line: its words whole, each but the last
// followed by blanks (a ":" may stand before them).
bool label_at_start(std::string_view s, const std::vector<std::string_view>& label) {
    size_t i = 0;
    for (size_t m = 0; m < label.size(); ++m) {
        const size_t before = i;
        while (size_t n = blank_at(s, i)) i += n;
        if (m > 0 && i == before) return false;
        if (!word_at(s, i, label[m])) return false;
        i += label[m].size();
        if (m + 1 < label.size() && i < s.size() && s[i] == ':') ++i;
    }
    return true;
}

}  // namespace

bool starts_with_label(std::string_view line) {
    for (const auto& label : known_labels()) {
        if (label_at_start(line, label)) return true;
    }
    return false;
}

std::optional<util::Match> find_value(const Regex& pattern, std::string_view text) {
    size_t from = 0;
    while (auto m = pattern.find(text, from)) {
        if (!m->has(1)) return m;
        const size_t value = static_cast<size_t>(m->group(1).data() - text.data());
        const bool next_line = text.substr(m->start(), value - m->start()).find('\n') != std::string_view::npos;
        if (!next_line || !starts_with_label(text.substr(value))) return m;
        from = m->start() + 1;
    }
    return std::nullopt;
}

const Regex& id_number() {
    static const Regex& re = *new Regex(R"((?i)\bID\s*NUMBER\b\s*[~—=\-]*\s*([A-Z0-9][A-Z0-9\-]+))");
    return re;
}
const Regex& last_name() {
    static const Regex& re = *new Regex(R"((?i)\bLAST\s*NAME\b\s*[~—=\-]*\s*)" VELNOR_NAME_VALUE);
    return re;
}
const Regex& first_name() {
    static const Regex& re = *new Regex(R"((?i)\bFIRST\s*NAME\b\s*[~—=\-]*\s*)" VELNOR_NAME_VALUE);
    return re;
}
const Regex& test_date() {
    static const Regex& re = *new Regex(R"((?i)\bTEST\s*DATE\s*[~—=\-]*\s*(\d{2}/\d{2}/\d{4}))");
    return re;
}
const Regex& respirator() {
    static const Regex& re = *new Regex(R"((?im)\bRESPIRATOR\b\s*[~—=\-]*\s*\n?\s*([A-Z0-9][^\n]+?)(?:\s*(?:PROTOCOL|\n|$)))");
    return re;
}
const Regex& overall_fit_factor() {
    static const Regex& re = *new Regex(R"((?i)\bOVERALL (?:FIT FACTOR|FF)\s*(\d+\+?))");
    return re;
}
const Regex& overall_pass() {
    static const Regex& re = *new Regex(R"((?i)\bOVERALL (?:FIT FACTOR|FF)\s*\d+\+?\s+(Y(?:es)?|N(?:o)?))");
    return re;
}

#define VELNOR_ROW(label) R"((?i)\b)" label R"(\s*(\d+)s?\s+(\d+\+?)\s+(Y(?:es)?|N(?:o)?))"

const Regex& exercise_row(size_t index) {
    static const Regex& normal_breathing = *new Regex(VELNOR_ROW("NORMAL BREATHING"));
    static const Regex& deep_breathing = *new Regex(VELNOR_ROW("DEEP BREATHING"));
    static const Regex& head_side_to_side = *new Regex(VELNOR_ROW("HEAD SIDE TO SIDE"));
    static const Regex& head_up_and_down = *new Regex(VELNOR_ROW("HEAD UP AND DOWN"));
    static const Regex& talk_out_loud = *new Regex(VELNOR_ROW("TALK OUT LOUD"));
    static const Regex& bending_over = *new Regex(VELNOR_ROW("BENDING OVER"));
    switch (index) {
        case 0: return normal_breathing;
        case 1: return deep_breathing;
        case 2: return head_side_to_side;
        case 3: return head_up_and_down;
        case 4: return talk_out_loud;
        default: return bending_over;
    }
}

std::optional<util::Match> find_exercise_row(size_t index, std::string_view text) {
    static constexpr size_t kTalkOutLoud = 4;
    static const Regex& talking = *new Regex(VELNOR_ROW("TALKING"));
    auto m = exercise_row(index).find(text);
    if (!m && index == kTalkOutLoud) m = talking.find(text);
    return m;
}

#undef VELNOR_ROW

std::string cut_name_at_label(std::string_view captured) {
    const std::string_view value = util::trim(captured);
    // Word boundaries: the value's words are joined by exactly one space or no-break space.
    std::vector<std::string_view> words;
    std::vector<size_t> word_start;
    size_t i = 0;
    while (i < value.size()) {
        size_t j = i;
        while (j < value.size() && value[j] != ' ' && !(value.compare(j, 2, "\xC2\xA0") == 0)) ++j;
        words.push_back(value.substr(i, j - i));
        word_start.push_back(i);
        if (j >= value.size()) break;
        i = j + (value[j] == ' ' ? 1 : 2);
    }
    std::vector<std::string> upper;
    for (auto w : words) upper.push_back(util::to_upper(w));
    for (size_t k = 0; k < words.size(); ++k) {
        for (const auto& label : known_labels()) {
            if (label_at(upper, k, label)) return std::string(util::trim(value.substr(0, word_start[k])));
        }
    }
    return std::string(value);
}

}  // namespace velnor::extractor::fields
