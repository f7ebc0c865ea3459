/*
 * Rebuilds a respirator block in which OCR put each label on its own line and the values further
 * down. Each of the five labels is tied to the first line that matches it exactly. Next comes the
 * value line: first a line that looks like a brand, otherwise a line with digits after the
 * exercise names. The up to nine lines that follow fill the other labels by shape. In the output,
 * each label line that got a value carries it and the value lines are dropped. Without a
 * RESPIRATOR label or a value line, the text comes back unchanged.
 */
#include "extractor/respirator_block.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "util/regex.hpp"
#include "util/text.hpp"

namespace velnor::extractor {
namespace {

using util::Regex;

// Indexes kLabels, label_line and value alike; LabelCount is the size of all three.
enum Label { Respirator, Manufacturer, Model, Style, Size, LabelCount };

struct LabelSpec {
    const char* pattern;
    std::string_view rebuilt;  // the label as written in front of its value
};

// Tested in this order against each trimmed line.
constexpr std::array<LabelSpec, LabelCount> kLabels = {{
    {R"((?i)^\s*RESPIRATOR\s*$)", "RESPIRATOR"},
    {R"((?i)^\s*MANUFACTURER\s*$)", "MANUFACTURER"},
    {R"((?i)^\s*MODEL\s*$)", "MODEL"},
    {R"((?i)^\s*RESPIRATOR STYLE\s*$)", "RESPIRATOR STYLE"},
    {R"((?i)^\s*RESPIRATOR SIZE\s*$)", "RESPIRATOR SIZE"},
}};

// Uppercased lines that start with one of these are passed over in the brand search, so table
// headings and exercise names are never taken for the value.
constexpr std::array<std::string_view, 15> kFirstSearchSkip = {
    "NORMAL BREATHING", "DEEP BREATHING", "HEAD SIDE", "HEAD UP", "TALK OUT", "BENDING OVER", "EXERCISE",
    "DURATION", "PROTOCOL", "APPROVAL", "FIT FACTOR", "PASS LEVEL", "EFFICIENCY", "OVERALL", "FITTEST",
};
// Exercise names are absent here because the fallback search skips exercise lines through
// exercise_start.
constexpr std::array<std::string_view, 8> kFallbackSkip = {
    "PROTOCOL", "APPROVAL", "DURATION", "PASS LEVEL", "EFFICIENCY", "FIT FACTOR", "OVERALL", "FITTEST",
};
constexpr std::array<std::string_view, 4> kWindowSkip = {"PROTOCOL", "APPROVAL", "PASS LEVEL", "EFFICIENCY"};
// Matched anywhere in the uppercased line, unlike the prefix lists above.
constexpr std::array<std::string_view, 6> kStyleWords = {"FFP", "HALF", "FULL", "DISPOSABLE", "RESPIRATOR", "RESPIRATO"};
// A line that starts with these words goes to style, not model, even when it mixes letters and
// digits.
constexpr std::array<std::string_view, 4> kModelExclusions = {"FFP", "HALF", "FULL", "DISPOSABLE"};

template <size_t N>
bool starts_with_any(std::string_view u, const std::array<std::string_view, N>& words) {
    // The words are uppercase, so u must already be uppercased for a match.
    return std::any_of(words.begin(), words.end(), [u](std::string_view w) { return u.starts_with(w); });
}

template <size_t N>
bool contains_any(std::string_view u, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [u](std::string_view w) { return u.find(w) != u.npos; });
}

bool has_ascii_digit(std::string_view t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool has_ascii_letter(std::string_view t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The regexes are built once and never freed, so the pointers stay valid for the whole process.
const std::array<const Regex*, LabelCount>& label_patterns() {
    static const std::array<const Regex*, LabelCount> compiled = [] {
        std::array<const Regex*, LabelCount> a{};
        for (size_t i = 0; i < LabelCount; ++i) a[i] = new Regex(kLabels[i].pattern);  // kept for the process
        return a;
    }();
    return compiled;
}

}  // namespace

std::string reconstruct_respirator_fields(std::string_view text) {
    // A line that starts with a letter or digit and holds one of these words anywhere, in any
    // case.
    static const Regex& brand = *new Regex(
        R"((?i)^[A-Z0-9].*(?:Aura|JSP|Force|3M|Moldex|Honeywell|MSA|Draeger|Portacount|Disposable|Half|Full|Respirator|FFP))");
    static const Regex& exercise_start = *new Regex(R"((?i)^(NORMAL BREATHING|DEEP BREATHING|HEAD SIDE|HEAD UP|TALK OUT|BENDING OVER))");
    static const Regex& size_value = *new Regex(R"((?i)^(One Size|Small|Medium|Large|S/?M|M/?L|S|M|L|XS|XL|XXL)$)");

    const std::vector<std::string_view> lines = util::split_lines(text);
    if (lines.empty()) return std::string(text);

    std::array<std::optional<size_t>, LabelCount> label_line;
    const auto& patterns = label_patterns();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = util::trim(lines[i]);
        // The patterns are anchored to the whole line, so "RESPIRATOR STYLE" never matches
        // RESPIRATOR. The break lets one line set at most one label, and a label matched again
        // further down stays an ordinary line.
        for (size_t l = 0; l < LabelCount; ++l) {
            if (!label_line[l] && patterns[l]->is_match(t)) {
                label_line[l] = i;
                break;
            }
        }
    }
    if (!label_line[Respirator]) return std::string(text);
    const size_t r = *label_line[Respirator];

    std::array<std::string, LabelCount> value;
    std::optional<size_t> v;
    for (size_t i = r + 5; i < lines.size(); ++i) {
        const std::string_view t = util::trim(lines[i]);
        if (t.empty() || starts_with_any(util::to_upper(t), kFirstSearchSkip)) continue;
        if (brand.is_match(t)) {
            v = i;
            break;
        }
    }
    if (!v) {
        // Skips ahead to the first exercise name and searches from the line after it. If there is
        // no exercise name, i ends past the end and the loop does not run.
        size_t i = r + 5;
        while (i < lines.size() && !exercise_start.is_match(util::trim(lines[i]))) ++i;
        for (++i; i < lines.size(); ++i) {
            const std::string_view t = util::trim(lines[i]);
            if (exercise_start.is_match(t) || t.size() <= 5) continue;
            if (starts_with_any(util::to_upper(t), kFallbackSkip)) continue;
            if (has_ascii_digit(t)) {
                v = i;
                break;
            }
        }
    }
    if (!v) return std::string(text);
    value[Respirator] = std::string(util::trim(lines[*v]));

    std::set<size_t> used = {*v};
    const size_t window_end = std::min(*v + 10, lines.size());
    for (size_t i = *v + 1; i < window_end; ++i) {
        const std::string_view t = util::trim(lines[i]);
        if (t.empty()) continue;
        const std::string u = util::to_upper(t);
        if (starts_with_any(u, kWindowSkip)) continue;
        // A label that has no line in the text never takes a value, and each label takes at most
        // one.
        auto open = [&](Label l) { return label_line[l].has_value() && value[l].empty(); };
        auto take = [&](Label l, std::string val) {
            value[l] = std::move(val);
            used.insert(i);
        };
        // The tests run in this order, so while MANUFACTURER is open a short line such as "M"
        // becomes the manufacturer before the size test sees it. N is read as M: "3N" becomes
        // "3M".
        if (open(Manufacturer) && t.size() < 5 && (has_ascii_digit(t) || has_ascii_letter(t))) {
            std::string m(t);
            std::replace(m.begin(), m.end(), 'N', 'M');
            std::replace(m.begin(), m.end(), 'n', 'm');
            take(Manufacturer, std::move(m));
        } else if (open(Size) && size_value.is_match(t)) {
            take(Size, std::string(t));
        } else if (open(Model) && t.size() > 3 && has_ascii_digit(t) && has_ascii_letter(t) &&
                   !starts_with_any(u, kModelExclusions)) {
            take(Model, std::string(t));
        } else if (open(Style) && t.size() > 3 && contains_any(u, kStyleWords)) {
            take(Style, std::string(t));
        }
    }

    std::vector<std::string> out;
    out.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (used.count(i)) continue;
        std::optional<Label> label;
        for (size_t l = 0; l < LabelCount; ++l) {
            if (label_line[l] == i) label = static_cast<Label>(l);
        }
        // The RESPIRATOR line is always rewritten. Another label line is rewritten only when a
        // value was found; otherwise it stays as it was.
        if (label && (*label == Respirator || !value[*label].empty())) {
            std::string line(kLabels[*label].rebuilt);
            line += ' ';
            line += value[*label];
            out.push_back(std::move(line));
        } else {
            out.emplace_back(lines[i]);
        }
    }
    return util::join_lines(out);
}

}  // namespace velnor::extractor
