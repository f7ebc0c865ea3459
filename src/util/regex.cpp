/*
 * Rewrites Perl-style patterns into a form RE2 accepts, then uses RE2 to match, count and replace.
 * translate_pattern expands \d, \s, \h and \w (and \S, \W outside classes) into explicit Unicode
 * ranges, which are built once from ICU sets. translate_replacement turns "$n" names into RE2's
 * "\n" rewrite form. A Regex compiles the translated pattern when it is constructed and stops the
 * process on failure. Every search goes through next, which carries the scan offset and the end of
 * the previous match from one call to the next, so an empty match is not reported twice at one
 * position.
 */
#include "util/regex.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>

namespace velnor::util {
namespace {

// The largest code point, "\x{10FFFF}", takes 10 characters plus the terminator, so the buffer
// always holds the escape.
void append_code_point(std::string& out, UChar32 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    out += buf;
}

// The members of an ICU set as the inside of an RE2 class ("\x{9}-\x{D}\x{20}...").
std::string class_members(const char* icu_set) {
    // The set texts are fixed strings in this file. If ICU cannot parse one, the process stops
    // rather than matching with a partial class.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8(icu_set), status);
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "regex: cannot build the Unicode class %s\n", icu_set);
        std::abort();
    }
    // UTF-8 text cannot encode surrogates, so they are removed before the ranges are written out.
    set.remove(0xD800, 0xDFFF);
    std::string out;
    // Each ICU range becomes "a-b", or just "a" when it holds one code point. For example, the
    // range 9..13 gives "\x{9}-\x{D}".
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        const UChar32 a = set.getRangeStart(i), b = set.getRangeEnd(i);
        append_code_point(out, a);
        if (b != a) {
            out += '-';
            append_code_point(out, b);
        }
    }
    return out;
}

// \s: the White_Space property.
const std::string& space_members() {
    // A function-local static, so the set is built and formatted once, on first use, and the
    // language makes that first initialisation thread-safe.
    static const std::string s = class_members("[:White_Space:]");
    return s;
}

// \h: white space within a line, as in Perl: White_Space without the line feed, vertical tab, form feed,
// carriage return, next line, line separator and paragraph separator.
const std::string& horizontal_space_members() {
    // ICU set difference: whatever remains, such as tab, space and no-break space, stays on one
    // line.
    static const std::string s = class_members("[[:White_Space:]-[\\u000A-\\u000D\\u0085\\u2028\\u2029]]");
    return s;
}

// \w: the Unicode word characters (alphabetic, marks, decimal digits, connector punctuation, joiners).
const std::string& word_members() {
    static const std::string s = class_members("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
    return s;
}

// Precondition: i < s.size(). The length is read from the lead byte, and ASCII and continuation
// bytes count as one. The length is cut back so it never runs past the end, so a lead byte 0xE2
// with only two bytes left gives 2.
size_t utf8_length_at(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    while (n > 1 && i + n > s.size()) --n;
    return n;
}

}  // namespace

// The scan tracks whether it is inside a bracket class. A shorthand expands to bare ranges inside
// a class, but to a bracketed class outside one.
std::optional<std::string> translate_pattern(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    bool in_class = false;
    bool class_start = false;  // right after "[" or "[^", where "]" is a literal
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            // A trailing lone backslash has nothing to escape, so the pattern is refused.
            if (i + 1 >= p.size()) return std::nullopt;
            const char n = p[++i];
            switch (n) {
                case 'd': out += "\\p{Nd}"; break;
                case 'D': out += "\\P{Nd}"; break;
                case 's':
                    out += in_class ? space_members() : "[" + space_members() + "]";
                    break;
                case 'h':
                    out += in_class ? horizontal_space_members() : "[" + horizontal_space_members() + "]";
                    break;
                case 'w':
                    out += in_class ? word_members() : "[" + word_members() + "]";
                    break;
                // Inside a class, \S and \W would need a negated set nested in the class, which
                // these ranges cannot express, so the pattern is refused.
                case 'S':
                    if (in_class) return std::nullopt;
                    out += "[^" + space_members() + "]";
                    break;
                case 'W':
                    if (in_class) return std::nullopt;
                    out += "[^" + word_members() + "]";
                    break;
                // Every other escape is copied with its backslash, so RE2 sees "\b" or "\." as
                // written.
                default:
                    out += c;
                    out += n;
            }
            // After an escape, a "]" ends the class again. For example, "[\d]" closes at its "]".
            class_start = false;
            continue;
        }
        if (in_class) {
            // A "]" right after "[" or "[^" is a literal member, so "[]a]" stays one class.
            if (c == ']' && !class_start) {
                in_class = false;
            } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
                const size_t close = p.find(":]", i + 2);
                if (close == std::string_view::npos) return std::nullopt;
                out.append(p.substr(i, close + 2 - i));
                i = close + 1;
                class_start = false;
                continue;
            }
            class_start = false;
            out += c;
            continue;
        }
        out += c;
        if (c == '[') {
            in_class = true;
            class_start = true;
            // The "^" is copied here so that class_start still holds for the character after it.
            if (i + 1 < p.size() && p[i + 1] == '^') {
                out += '^';
                ++i;
            }
        }
    }
    // A class still open at the end of the pattern is refused.
    if (in_class) return std::nullopt;
    return out;
}

// Builds RE2's rewrite string. Backslashes are doubled so RE2 does not read them as references,
// "$$" gives "$", and a "$" that names nothing is kept literally.
std::string translate_replacement(std::string_view r, int groups) {
    auto is_name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    auto group_ref = [&](std::string_view name, std::string& out) {
        // Only digit names of up to nine characters can refer to groups. A number above `groups`
        // inserts nothing, and a number above 9 stops the process, because the rewrite form has
        // one digit. For example, with two groups "$2" gives "\2" and "$3" gives nothing.
        if (name.empty() || name.size() > 9) return;  // no group by that name: inserts nothing
        int num = 0;
        for (char ch : name) {
            if (ch < '0' || ch > '9') return;  // named groups are not used: inserts nothing
            num = num * 10 + (ch - '0');
        }
        if (num > groups) return;
        if (num > 9) {
            std::fprintf(stderr, "regex: replacement group %d is beyond RE2's rewrite form\n", num);
            std::abort();
        }
        out += '\\';
        out += static_cast<char>('0' + num);
    };
    std::string out;
    for (size_t i = 0; i < r.size(); ++i) {
        const char c = r[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c != '$') {
            out += c;
        } else if (i + 1 < r.size() && r[i + 1] == '$') {
            out += '$';
            ++i;
        } else if (i + 1 < r.size() && r[i + 1] == '{') {
            const size_t close = r.find('}', i + 2);
            std::string_view name = close == std::string_view::npos ? std::string_view{} : r.substr(i + 2, close - i - 2);
            bool valid = close != std::string_view::npos && !name.empty();
            for (char ch : name) valid = valid && is_name_char(ch);
            if (!valid) {
                out += '$';
                continue;
            }
            group_ref(name, out);
            i = close;
        } else {
            // Takes the longest run of name characters. "$12x" yields the name "12x", which is not
            // all digits, so it inserts nothing.
            size_t j = i + 1;
            while (j < r.size() && is_name_char(r[j])) ++j;
            if (j == i + 1) {
                out += '$';
                continue;
            }
            group_ref(r.substr(i + 1, j - i - 1), out);
            i = j - 1;
        }
    }
    return out;
}

// Both a pattern that cannot be translated and one RE2 rejects stop the process. The options
// select UTF-8, silence RE2's logging and allow 64 MiB (64 << 20 bytes) for the compiled program.
Regex::Regex(std::string_view pattern) {
    auto translated = translate_pattern(pattern);
    if (!translated) {
        std::fprintf(stderr, "regex: unsupported pattern %.*s\n", static_cast<int>(pattern.size()), pattern.data());
        std::abort();
    }
    translated_ = std::move(*translated);
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingUTF8);
    opts.set_log_errors(false);
    opts.set_max_mem(int64_t{64} << 20);
    re_ = std::make_unique<re2::RE2>(re2::StringPiece(translated_.data(), translated_.size()), opts);
    if (!re_->ok()) {
        std::fprintf(stderr, "regex: invalid pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                     re_->error().c_str());
        std::abort();
    }
}

Regex::~Regex() = default;

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

bool Regex::next(std::string_view text, size_t& from, std::optional<size_t>& last_end, Match& m, int ngroups) const {
    // A default string_view may hold a null pointer. Using "" gives RE2 a real base, so the
    // offsets below, computed as pointer differences, are defined.
    const char* base = text.data() ? text.data() : "";
    const re2::StringPiece subject(base, text.size());
    std::vector<re2::StringPiece> subs(static_cast<size_t>(ngroups) + 1);
    // The loop repeats only after skipping an empty match. from == text.size() is still searched,
    // so an empty match at the end can be found.
    while (from <= text.size()) {
        if (!re_->Match(subject, from, text.size(), RE2::UNANCHORED, subs.data(), ngroups + 1)) return false;
        const size_t s = static_cast<size_t>(subs[0].data() - base);
        const size_t e = s + subs[0].size();
        // For example, "a*" on "ba": the empty match at 0 is taken and last_end becomes 0. The
        // next call finds empty at 0 again, so it steps to 1 and takes "a" (1..2). The empty match
        // at 2 then equals last_end, and the text is used up, so the result is false.
        if (s == e && last_end && *last_end == e) {
            // An empty match right where the previous one ended: step over one character and look again.
            if (from >= text.size()) return false;
            from += utf8_length_at(text, from);
            continue;
        }
        m.start_ = s;
        // A group that took no part has a null data pointer and stays nullopt, so has() tells it
        // apart from a group that matched empty.
        m.groups_.assign(subs.size(), std::nullopt);
        for (size_t g = 0; g < subs.size(); ++g) {
            if (subs[g].data() != nullptr) m.groups_[g] = std::string_view(subs[g].data(), subs[g].size());
        }
        from = e;
        last_end = e;
        return true;
    }
    return false;
}

bool Regex::is_match(std::string_view text) const {
    const re2::StringPiece subject(text.data() ? text.data() : "", text.size());
    return re_->Match(subject, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

// An offset past the end gives no match instead of an out-of-range search.
std::optional<Match> Regex::find(std::string_view text, size_t from) const {
    if (from > text.size()) return std::nullopt;
    Match m;
    std::optional<size_t> last_end;
    // Starts with no previous end, so an empty match exactly at `from` is accepted.
    if (!next(text, from, last_end, m, group_count())) return std::nullopt;
    return m;
}

std::vector<Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> all;
    size_t from = 0;
    std::optional<size_t> last_end;
    Match m;
    while (next(text, from, last_end, m, group_count())) all.push_back(m);
    return all;
}

size_t Regex::count(std::string_view text) const {
    size_t n = 0, from = 0;
    std::optional<size_t> last_end;
    Match m;
    while (next(text, from, last_end, m, 0)) ++n;
    return n;
}

// Copies the text between the previous match's end and this match's start, then the rewritten
// match, and finally the tail after the last match. For example, "(\w+)@" on "a@b@" with "<$1>"
// gives "<a><b>".
std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    const int ngroups = group_count();
    const std::string rewrite = translate_replacement(replacement, ngroups);
    std::string out;
    size_t from = 0, copied = 0;
    std::optional<size_t> last_end;
    Match m;
    std::vector<re2::StringPiece> vec(static_cast<size_t>(ngroups) + 1);
    while (next(text, from, last_end, m, ngroups)) {
        out.append(text.substr(copied, m.start() - copied));
        for (size_t g = 0; g < vec.size(); ++g) {
            // Rewrite takes StringPieces. A group that took no part becomes an empty piece, so its
            // reference inserts nothing.
            vec[g] = m.has(g) ? re2::StringPiece(m.group(g).data(), m.group(g).size()) : re2::StringPiece();
        }
        re_->Rewrite(&out, rewrite, vec.data(), static_cast<int>(vec.size()));
        copied = m.end();
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace velnor::util
