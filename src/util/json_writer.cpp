/*
 * Turns strings, integers and floats into compact JSON text appended to a caller's buffer. Strings
 * are scanned eight bytes at a time with a word test that flags any byte needing an escape; only
 * flagged words are then examined byte by byte, and runs of plain bytes are copied in one append.
 * Floats are printed from their shortest round-trip digits, laid out as plain decimal or
 * scientific form. ObjectWriter::key uses its first_ flag to put a comma before every key except
 * the first.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace velnor::json {
namespace {

// Lays out shortest digits in the pretty form of the ryu algorithm: plain decimal while the
// decimal point lies within `max_plain` digits, else scientific with a bare exponent.
template <class F>
void append_float(std::string& out, F v, int max_plain) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same value,
    // e.g. 12.5 becomes "1.25e+01"; atoi accepts the signed exponent "+01".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;          // position of the decimal point
    int k = kk - length;         // exponent of the last digit
    if (negative) out += '-';
    // Whole numbers whose point lies within max_plain digits: 100 has digits "1", exp10 2, kk 3, k
    // 2, so "1" then two zeros then ".0" gives "100.0".
    if (k >= 0 && kk <= max_plain) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_plain) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

}  // namespace

namespace {

// Whether any of the eight bytes of w is a control character, '"' or '\\' (exact as a whole, per word).
bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    // Subtracting 0x20 from each byte sets its high bit when the byte was below 0x20; masking with
    // ~w drops bytes that were already 0x80 or above.
    const std::uint64_t below_space = (w - ones * 0x20) & ~w;
    // XOR with the repeated quote made matching bytes zero; the zero-byte test (x - ones) & ~x
    // then sets their high bit.
    const std::uint64_t is_quote = (quote - ones) & ~quote;
    const std::uint64_t is_backslash = (backslash - ones) & ~backslash;
    return ((below_space | is_quote | is_backslash) & high) != 0;
}

}  // namespace

bool is_plain(std::string_view s) {
    std::size_t i = 0;
    // memcpy reads each eight-byte word with no alignment requirement; the tail of fewer than
    // eight bytes is checked byte by byte below.
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, sizeof w);
        if (word_needs_escape(w)) return false;
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

void append_escaped(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::size_t plain = 0;  // start of the run of characters copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Runs of plain text are passed over eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, sizeof w);
            if (word_needs_escape(w)) break;
            i += 8;
        }
        // The word loop may run to the end of a plain tail; the final append copies it.
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes of 0x80 and above count as plain, so UTF-8 sequences pass through unchanged.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The pending run is written up to the special byte, and the next run starts just after
        // it.
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0d: out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(s.data() + plain, s.size() - plain);
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    append_escaped(out, s);
    out += '"';
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// With max_plain 16, 1e15 (kk 16) prints as "1000000000000000.0" while 1e16 (kk 17) prints as
// "1e16".
void append_f64(std::string& out, double v) { append_float(out, v, 16); }
void append_f32(std::string& out, float v) { append_float(out, v, 13); }

ObjectWriter& ObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, k);
    out_ += ':';
    return *this;
}

}  // namespace velnor::json
