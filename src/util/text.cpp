/*
 * Builds every helper on one decoder that reads a code point or measures an ill-formed stretch, so
 * trimming, validation, repair and case mapping agree on where bad bytes lie. Case mapping gives
 * ICU only well-formed runs, and line splitting works on bytes and returns views into the input.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace velnor::util {
namespace {

// A failing step still has len at least 1, so a caller that advances by it never stalls.
struct Decoded {
    char32_t cp;   // valid only when ok
    size_t len;    // bytes taken; on failure, the length of the maximal ill-formed subpart (at least 1)
    bool ok;
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes one UTF-8 sequence at s[i] by the well-formed byte table of the Unicode standard (Table 3-7).
Decoded decode(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    // The first byte fixes how many continuation bytes follow, and the narrowed second-byte ranges
    // below exclude overlong forms, surrogates and values above U+10FFFF. For E2 82 AC, cp goes 2,
    // then 0x82, then 0x20AC.
    if (in(b0, 0xC2, 0xDF)) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    size_t len = 1;
    for (size_t k = 0; k < need; ++k) {
        // A sequence cut short by the end of the string fails with the bytes seen so far as its
        // length.
        if (i + len >= s.size()) return {0, len, false};
        const auto b = static_cast<unsigned char>(s[i + len]);
        // The offending byte is not counted, so the next step examines it as the start of a new
        // sequence.
        if (!in(b, lo, hi)) return {0, len, false};
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, len, true};
}

enum class Case { Upper, Lower };

void map_valid_run(std::string_view run, Case c, std::string& out) {
    if (run.empty()) return;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(run.data(), static_cast<int32_t>(run.size()));
    // "" is the root locale: no language-specific mappings, whatever the process locale is.
    if (c == Case::Upper) {
        icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
    } else {
        icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    }
    if (U_FAILURE(status)) out.append(run);  // cannot happen for well-formed input; keep the text
}

// Whole well-formed runs go to ICU at once so that context-dependent mappings such as final sigma
// see their neighbours, and each ill-formed subpart is copied between them unchanged.
std::string map_case(std::string_view s, Case c) {
    std::string out;
    out.reserve(s.size());
    size_t run_start = 0, i = 0;
    while (i < s.size()) {
        const Decoded d = decode(s, i);
        if (d.ok) {
            i += d.len;
            continue;
        }
        map_valid_run(s.substr(run_start, i - run_start), c, out);
        out.append(s.substr(i, d.len));
        i += d.len;
        run_start = i;
    }
    map_valid_run(s.substr(run_start), c, out);
    return out;
}

}  // namespace

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const Decoded d = decode(s, i);
        if (!d.ok || !is_white_space(d.cp)) break;
        i += d.len;
    }
    return s.substr(i);
}

// Scans forwards, since sequences cannot be told apart from the back, and end trails the last byte
// that is not white space, so for "ab  " it stays 2.
std::string_view trim_end(std::string_view s) {
    size_t end = 0, i = 0;
    while (i < s.size()) {
        const Decoded d = decode(s, i);
        i += d.len;
        if (!d.ok || !is_white_space(d.cp)) end = i;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string to_upper(std::string_view s) { return map_case(s, Case::Upper); }
std::string to_lower(std::string_view s) { return map_case(s, Case::Lower); }

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Runs of ASCII are passed over eight bytes at a time.
        if (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, sizeof w);
            // No byte of the word has its top bit set, so all eight are ASCII, and the memcpy
            // above avoids an unaligned load.
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(s, i);
        if (!d.ok) return false;
        i += d.len;
    }
    return true;
}

// For "a\xE2\x82b" the two bad bytes form one maximal subpart, because b is no continuation byte,
// so the result is a, U+FFFD, b.
std::string from_utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t run_start = 0, i = 0;
    while (i < s.size()) {
        const Decoded d = decode(s, i);
        if (d.ok) {
            i += d.len;
            continue;
        }
        out.append(s.substr(run_start, i - run_start));
        out.append(kReplacement);
        i += d.len;
        run_start = i;
    }
    out.append(s.substr(run_start));
    return out;
}

// For "a\r\nb\n" this gives a and b, "\n" gives one empty line, and "" gives none.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < s.size()) {
        const size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(start));  // not empty: start < size
            break;
        }
        size_t end = nl;
        if (end > start && s[end - 1] == '\r') --end;
        lines.push_back(s.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace velnor::util
