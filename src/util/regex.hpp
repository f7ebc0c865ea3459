#pragma once
// Regular expressions with Perl-like meaning on UTF-8 text, over RE2 (linear time).
//
// Patterns: leftmost-first alternation, lazy quantifiers, inline flags "(?i)" (Unicode case folding) and
// "(?m)" ("^"/"$" at line feeds; without it "$" matches only at the very end of the text). "\d", "\s" and
// "\w" (and "\D", "\S", "\W" outside classes) are Unicode-aware: they are expanded to Unicode classes
// before RE2 sees the pattern, since RE2's own are ASCII-only and extracted text carries no-break spaces.
// "\h" is Perl's horizontal white space: "\s" without the line breaks (line feed, vertical tab, form feed,
// carriage return, U+0085, U+2028, U+2029), so a run of it never leaves its line.
//
// One known difference: RE2 has no Unicode word boundary, so "\b" stays ASCII. It differs only where a
// word touches a non-ASCII letter or digit (for example "ÉMASK" holds an ASCII boundary before "M").
//
// Replacements: "$1" / "${1}" name a capture group; the name after "$" is the longest run of letters,
// digits and underscores, and a name that is no group of the pattern inserts nothing; "$$" is a dollar.
//
// Compile fixed patterns once per process and never release them (a detached thread may still match while
// the process exits): `static const Regex& re = *new Regex(R"((?i)ID\s*NUMBER)");`.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velnor::util {

class Match {
public:
    // Group 0 is the whole match.
    bool has(size_t group) const { return group < groups_.size() && groups_[group].has_value(); }
    // The group's text, or empty text when it took no part in the match.
    std::string_view group(size_t group) const { return has(group) ? *groups_[group] : std::string_view{}; }
    std::string_view str() const { return group(0); }
    size_t start() const { return start_; }
    size_t end() const { return start_ + group(0).size(); }

private:
    friend class Regex;
    std::vector<std::optional<std::string_view>> groups_;
    size_t start_ = 0;
};

class Regex {
public:
    // Translates and compiles a fixed pattern; an invalid pattern is a programming error and stops the program.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool is_match(std::string_view text) const;
    // The leftmost-first match starting at or after byte offset `from` (context before it still counts for
    // "^" and "\b").
    std::optional<Match> find(std::string_view text, size_t from = 0) const;
    // Successive non-overlapping matches from left to right.
    std::vector<Match> find_all(std::string_view text) const;
    size_t count(std::string_view text) const;
    // Replaces every non-overlapping match, left to right; see the header comment for the replacement form.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

    int group_count() const;
    // The pattern as handed to RE2 (after expansion).
    const std::string& translated() const { return translated_; }

private:
    // Next match at or after `from`, honouring the empty-match rule of the iteration; false when none.
    bool next(std::string_view text, size_t& from, std::optional<size_t>& last_end, Match& m, int ngroups) const;

    std::string translated_;
    std::unique_ptr<re2::RE2> re_;
};

// Exposed for tests: the pattern with Unicode classes expanded; nullopt when it uses an unsupported form.
std::optional<std::string> translate_pattern(std::string_view pattern);
// Exposed for tests: "$name" replacement in RE2's rewrite form ("\1"), for a pattern with `groups` groups.
std::string translate_replacement(std::string_view replacement, int groups);

}  // namespace velnor::util
