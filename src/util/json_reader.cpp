// One cursor class with serde_json's exact messages and positions: its scanning, number and string rules
// share the cursor's private state, so the reader stays in one file (longer than most).
#include "util/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace velnor::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte, which hex4 turns into an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its range. For example, 0xE9 takes the
// two-byte branch and gives 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Shortest round-trip digits, laid out in plain decimal with at least one fractional digit.
std::string float_text(double v) {
    char buf[64];
    // The scientific form holds the shortest digits that round-trip. The code strips the dot and
    // sign and re-places the dot by the exponent. For example, "1.5e+03" gives digits "15" and
    // exp10 3, which becomes "1500.0". "1.25e+01" becomes "12.5", and "1.25e-03" becomes
    // "0.00125".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    int len = static_cast<int>(digits.size());
    if (exp10 >= len - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp10 - (len - 1)), '0');
        out += ".0";
    } else if (exp10 >= 0) {
        out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exp10 + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    }
    return out;
}

// Characters shown as \u{..} in a described string: controls, format, surrogate, private-use and
// unassigned code points, separators other than the space, and grapheme extenders.
bool escape_in_description(std::uint32_t cp) {
    if (cp == ' ') return false;
    // Printable ASCII is kept and only C0 controls are escaped. DEL (0x7F) goes on to the category
    // lookup, which classes it as a control.
    if (cp < 0x7F) return cp < 0x20;
    auto cat = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
    switch (cat) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            // Other categories are escaped only if they extend a grapheme, such as a combining
            // accent.
            return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
    }
}

// Created once on first use and kept for the life of the process. Passing it to strtod_l makes '.'
// the decimal point whatever the process locale is.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
    return loc;
}

}  // namespace

// Gives the wording that type and value errors quote, for example integer `-3` or floating point
// `1000.0`.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: break;
    }
    return "floating point `" + float_text(n.f) + "`";
}

std::string describe_string(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "string \"";
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t from = i;
        UChar32 c;
        U8_NEXT(s.data(), i, length, c);
        // A malformed sequence would be shown as U+FFFD. U8_NEXT still advances i past it.
        const std::uint32_t cp = c < 0 ? 0xFFFD : static_cast<std::uint32_t>(c);  // not reached for read strings
        switch (cp) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (escape_in_description(cp)) {
                    out += "\\u{";
                    bool started = false;
                    for (int shift = 20; shift >= 0; shift -= 4) {
                        unsigned d = (cp >> shift) & 0xF;
                        if (d || started || shift == 0) {
                            out += hex[d];
                            started = true;
                        }
                    }
                    out += '}';
                } else {
                    // Copies the code point's own input bytes unchanged, so non-ASCII text stays
                    // as UTF-8.
                    out.append(s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(i - from)));
                }
        }
    }
    out += '"';
    return out;
}

// The line is advanced once per newline before index. The column is the number of bytes since the
// last newline, so multibyte characters count once per byte.
Position Reader::position_of(std::size_t index) const {
    Position p;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
        if (s_[k] == '\n') {
            ++p.line;
            line_start = k + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

bool Reader::fail_at(std::size_t index, std::string_view message) {
    // Only the first failure is recorded. Later calls return false and leave the message alone, so
    // callers can chain failures without overwriting the cause.
    if (failed()) return false;
    Position p = position_of(index);
    error_.reserve(message.size() + 32);
    error_.append(message);
    error_ += " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
    return false;
}

// Lets helpers outside the class, such as read_struct and to_integer, fail at the current cursor.
bool Reader::fail(std::string_view message) { return fail_here(message); }

void Reader::skip_blanks() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++i_;
    }
}

// Returns nullopt both at end of input and after a failure; callers tell the two apart with
// failed().
std::optional<char> Reader::peek() {
    if (failed()) return std::nullopt;
    skip_blanks();
    if (i_ == s_.size()) return std::nullopt;
    return s_[i_];
}

std::optional<char> Reader::peek_value() {
    auto c = peek();
    // Turns a clean end of input into serde's EOF error, but never replaces an earlier error.
    if (!c && !failed()) fail_peek("EOF while parsing a value");
    return c;
}

bool Reader::finish() {
    if (failed()) return false;
    skip_blanks();
    // Called after the top-level value: only whitespace may follow it.
    if (i_ < s_.size()) return fail_peek("trailing characters");
    return true;
}

// ---- failures describing values ----

bool Reader::fail_unexpected(std::string_view expected) {
    // Parses the offending value to name it in serde's words, which moves the cursor past a scalar
    // so the error is positioned after it. A malformed literal, number or string reports its own
    // error instead.
    if (failed()) return false;
    skip_blanks();
    std::string found;
    char c = i_ < s_.size() ? s_[i_] : '\0';
    switch (c) {
        case 'n':
            ++i_;
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++i_;
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-': {
            ++i_;
            Number n;
            if (!parse_number(false, n)) return false;
            found = describe(n);
            break;
        }
        case '"': {
            ++i_;
            std::string str;
            if (!parse_string(str)) return false;
            found = describe_string(str);
            break;
        }
        // Containers are named without being read, so the cursor stays on the bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (is_digit(c)) {
                Number n;
                if (!parse_number(true, n)) return false;
                found = describe(n);
                break;
            }
            // The byte cannot start any value, or the input has ended (c is then '\0').
            return fail_peek("expected value");
    }
    std::string msg = "invalid type: ";
    msg += found;
    msg += ", expected ";
    msg += expected;
    return fail_here(msg);
}

bool Reader::fail_invalid_value(const Number& found, std::string_view expected) {
    // Used when the number is well formed but out of the target's range. For example, 4294967296
    // read as u32 gives "invalid value: integer `4294967296`, expected ...".
    std::string msg = "invalid value: " + describe(found) + ", expected ";
    msg += expected;
    return fail_here(msg);
}

bool Reader::fail_duplicate_field(std::string_view name) {
    if (failed()) return false;
    // Positioned where the object's end would be checked: past blanks and a closing brace.
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '}') ++i_;
    std::string msg = "duplicate field `";
    msg += name;
    msg += '`';
    return fail_here(msg);
}

bool Reader::fail_missing_field(std::string_view name) {
    std::string msg = "missing field `";
    msg += name;
    msg += '`';
    return fail_here(msg);
}

// ---- containers ----

bool Reader::enter(char open, std::string_view expected) {
    auto c = peek_value();
    if (!c) return false;
    if (*c != open) return fail_unexpected(expected);
    // remaining_depth_ counts down on every opened container and back up in end_object, end_list
    // and skip_value. Reaching zero fails before the bracket is consumed.
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    // first_ holds one flag per open container. The flag is '1' until the first member, so next_in
    // does not ask for a comma before it.
    first_ += '1';
    return true;
}

bool Reader::enter_object(std::string_view expected) { return enter('{', expected); }
bool Reader::enter_list(std::string_view expected) { return enter('[', expected); }

// Returns false without an error when it sees the closing bracket, so member loops end cleanly.
// The bracket itself is left for end_object or end_list to consume.
bool Reader::next_in(char close, std::string_view eof_message, std::string_view comma_message) {
    if (failed()) return false;
    skip_blanks();
    if (i_ == s_.size()) return fail_peek(eof_message);
    char c = s_[i_];
    if (c == close) return false;
    // For the first member no comma is needed; the flag is cleared so later members need one.
    if (first_.back() == '1') {
        first_.back() = '0';
    } else if (c == ',') {
        ++i_;
        skip_blanks();
        if (i_ == s_.size()) return fail_peek("EOF while parsing a value");
        // A comma directly before the closer, as in "[1,]", is a trailing comma rather than a
        // missing value.
        if (s_[i_] == close) return fail_peek("trailing comma");
    } else {
        return fail_peek(comma_message);
    }
    return true;
}

bool Reader::next_key(std::string& key) {
    if (!next_in('}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    // next_in has left the cursor on a non-blank byte that is not the closer.
    if (s_[i_] != '"') return fail_peek("key must be a string");
    ++i_;
    // The key is cleared because parse_string appends.
    key.clear();
    return parse_string(key);
}

bool Reader::colon() {
    if (failed()) return false;
    skip_blanks();
    if (i_ == s_.size()) return fail_peek("EOF while parsing an object");
    if (s_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    return true;
}

bool Reader::end_object() {
    if (failed()) return false;
    skip_blanks();
    if (i_ == s_.size()) return fail_peek("EOF while parsing an object");
    // A comma is checked before the closer so that "1,}" reports a trailing comma rather than
    // trailing characters.
    if (s_[i_] == ',') return fail_peek("trailing comma");
    if (s_[i_] != '}') return fail_peek("trailing characters");
    ++i_;
    // Undoes the depth step and the flag pushed by enter, keeping both in step with nesting.
    ++remaining_depth_;
    first_.pop_back();
    return true;
}

bool Reader::next_element() { return next_in(']', "EOF while parsing a list", "expected `,` or `]`"); }

bool Reader::end_list() {
    if (failed()) return false;
    skip_blanks();
    if (i_ == s_.size()) return fail_peek("EOF while parsing a list");
    // Reached when read_struct's field table ends while the list goes on. "[1,2,]" gives a
    // trailing comma and "[1,2,3]" gives trailing characters.
    if (s_[i_] == ',') {
        ++i_;
        skip_blanks();
        if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (s_[i_] != ']') return fail_peek("trailing characters");
    ++i_;
    ++remaining_depth_;
    first_.pop_back();
    return true;
}

// ---- scalars ----

bool Reader::ident(std::string_view rest) {
    // Matches the rest of a literal after its first letter has been consumed. A wrong byte is
    // consumed before failing, so the position falls just after it.
    for (char e : rest) {
        if (i_ == s_.size()) return fail_here("EOF while parsing a value");
        if (s_[i_++] != e) return fail_here("expected ident");
    }
    return true;
}

bool Reader::hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
        // With fewer than four bytes left, the cursor moves to the end so the EOF error is
        // positioned there.
        i_ = s_.size();
        return fail_here("EOF while parsing a string");
    }
    out = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int v = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
        if (v < 0) ok = false;
        out = (out << 4) | static_cast<std::uint32_t>(v & 0xF);
    }
    i_ += 4;
    if (!ok) return fail_here("invalid escape");
    return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
    std::uint32_t n;
    if (!hex4(n)) return false;
    // A trailing surrogate with no leading one is rejected with serde's wording.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(out, n);
        return true;
    }
    // A leading surrogate: a \u escape with the trailing one has to follow.
    for (char want : {'\\', 'u'}) {
        if (i_ == s_.size()) return fail_here("EOF while parsing a string");
        // The byte that should have been '\' or 'u' is consumed before the error.
        if (s_[i_++] != want) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// The backslash has already been consumed.
bool Reader::parse_escape(std::string& out) {
    if (i_ == s_.size()) return fail_here("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': return parse_unicode_escape(out);
        default: return fail_here("invalid escape");
    }
    return true;
}

// The opening quote has been read.
bool Reader::parse_string(std::string& out) {
    // start marks where this string begins in out, so only its own bytes are checked as UTF-8 at
    // the end.
    std::size_t start = out.size();
    for (;;) {
        std::size_t run = i_;
        // Plain bytes are copied in runs, one append per run rather than one per byte.
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        out.append(s_.substr(run, i_ - run));
        if (i_ == s_.size()) return fail_here("EOF while parsing a string");
        char c = s_[i_++];
        if (c == '"') break;
        if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (!parse_escape(out)) return false;
    }
    // Raw bytes are checked only after the closing quote, so an invalid sequence is reported at
    // the string's end.
    if (!util::is_valid_utf8(std::string_view(out).substr(start))) return fail_here("invalid unicode code point");
    return true;
}

// The sign has been read. Integers without fraction or exponent stay integers while they fit.
bool Reader::parse_number(bool positive, Number& out) {
    // start includes the '-' that was already consumed, so the text passed to strtod keeps its
    // sign.
    std::size_t start = positive ? i_ : i_ - 1;
    if (i_ == s_.size()) return fail_here("EOF while parsing a value");
    char c = s_[i_++];
    std::uint64_t mantissa = 0;
    bool overflow = false;
    bool zero = true;
    if (c == '0') {
        // A leading zero followed by a digit, such as "01", is rejected.
        if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        mantissa = static_cast<std::uint64_t>(c - '0');
        zero = false;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            // The check runs before the multiply. Once it is set, the value goes to strtod as a
            // float and the wrapped mantissa is not used. For example, 18446744073709551616
            // becomes a float.
            if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            mantissa = mantissa * 10 + d;
            ++i_;
        }
    } else {
        return fail_here("invalid number");
    }
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        std::size_t digits = i_;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            // zero stays true only if every mantissa digit is 0. It decides whether a huge
            // exponent is an error or just gives zero.
            if (s_[i_] != '0') zero = false;
            ++i_;
        }
        // A dot with no digits after it: "1." at end of input is an EOF error, and "1.x" is an
        // invalid number.
        if (i_ == digits) return fail_peek(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
        is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        bool positive_exp = true;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
        if (i_ == s_.size()) return fail_here("EOF while parsing a value");
        if (!is_digit(s_[i_++])) return fail_here("invalid number");
        std::int64_t exp = s_[i_ - 1] - '0';
        bool huge = false;
        while (i_ < s_.size() && is_digit(s_[i_])) {
            ++i_;
            if (!huge) {
                exp = exp * 10 + (s_[i_ - 1] - '0');
                // An exponent past int32 max is out of range only for a nonzero mantissa with a
                // positive exponent. Otherwise the value is zero, and the remaining digits are
                // skipped without being added.
                if (exp > std::numeric_limits<std::int32_t>::max()) {
                    if (!zero && positive_exp) return fail_here("number out of range");
                    huge = true;
                }
            }
        }
        if (huge) {
            out.kind = Number::Kind::Float;
            // The sign of the zero follows the number, so -5e-99999999999 gives -0.0.
            out.f = positive ? 0.0 : -0.0;
            return true;
        }
        is_float = true;
    }
    if (!is_float) {
        if (positive) {
            out.kind = Number::Kind::Unsigned;
            out.u = mantissa;
            return true;
        }
        // Negative integers fit down to -2^63. A "-0" is not Signed and goes on to strtod, which
        // gives the float -0.0.
        if (mantissa != 0 && mantissa <= std::uint64_t{1} << 63) {
            out.kind = Number::Kind::Signed;
            // Negation is done in unsigned arithmetic, so a mantissa of 2^63 maps to the int64
            // minimum without signed overflow.
            out.i = static_cast<std::int64_t>(0 - mantissa);
            return true;
        }
    }
    std::string text(s_.substr(start, i_ - start));
    // The exact source text is parsed, so rounding happens once, in strtod.
    double v = strtod_l(text.c_str(), nullptr, c_locale());
    // Overflow such as 1e400 fails here. Underflow to zero is accepted.
    if (std::isinf(v)) return fail_here("number out of range");
    out.kind = Number::Kind::Float;
    out.f = v;
    return true;
}

bool Reader::read_number(Number& out, std::string_view expected) {
    auto c = peek_value();
    if (!c) return false;
    if (*c == '-') {
        ++i_;
        return parse_number(false, out);
    }
    if (is_digit(*c)) return parse_number(true, out);
    return fail_unexpected(expected);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    auto c = peek_value();
    if (!c) return false;
    if (*c != '"') return fail_unexpected(expected);
    ++i_;
    out.clear();
    return parse_string(out);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
    auto c = peek_value();
    if (!c) return false;
    if (*c == 't' || *c == 'f') {
        ++i_;
        out = *c == 't';
        return ident(out ? "rue" : "alse");
    }
    return fail_unexpected(expected);
}

namespace {

template <class T>
bool to_integer(Reader& r, const Number& n, T& out, std::string_view expected) {
    using L = std::numeric_limits<T>;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > static_cast<std::uint64_t>(L::max())) return r.fail_invalid_value(n, expected);
            out = static_cast<T>(n.u);
            return true;
        case Number::Kind::Signed:
            // Unsigned targets take no Signed value, so any negative number is an invalid value
            // for them.
            if constexpr (L::is_signed) {
                if (n.i >= static_cast<std::int64_t>(L::min())) {
                    out = static_cast<T>(n.i);
                    return true;
                }
            }
            return r.fail_invalid_value(n, expected);
        case Number::Kind::Float: break;
    }
    // Floats never become integers, not even 1.0. This is an invalid type rather than an invalid
    // value.
    std::string msg = "invalid type: " + describe(n) + ", expected ";
    msg += expected;
    return r.fail(msg);
}

}  // namespace

bool Reader::read_i64(std::int64_t& out, std::string_view expected) {
    Number n;
    return read_number(n, expected) && to_integer(*this, n, out, expected);
}
bool Reader::read_i32(std::int32_t& out, std::string_view expected) {
    Number n;
    return read_number(n, expected) && to_integer(*this, n, out, expected);
}
bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
    Number n;
    return read_number(n, expected) && to_integer(*this, n, out, expected);
}
bool Reader::read_u32(std::uint32_t& out, std::string_view expected) {
    Number n;
    return read_number(n, expected) && to_integer(*this, n, out, expected);
}

// Integers are widened to double, and u64 values above 2^53 may round.
bool Reader::read_f64(double& out, std::string_view expected) {
    Number n;
    if (!read_number(n, expected)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
        case Number::Kind::Signed: out = static_cast<double>(n.i); break;
        case Number::Kind::Float: out = n.f; break;
    }
    return true;
}

bool Reader::read_null(bool& is_null) {
    is_null = false;
    // End of input is not an error here. is_null stays false and the following read reports the
    // EOF.
    auto c = peek();
    if (failed()) return false;
    if (c && *c == 'n') {
        ++i_;
        if (!ident("ull")) return false;
        is_null = true;
    }
    return true;
}

namespace {

template <class T, class F>
bool read_optional(Reader& r, std::optional<T>& out, F read) {
    bool is_null;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
        out.reset();
        return true;
    }
    // The value is read into a temporary, so out is left unchanged if the read fails.
    T v{};
    if (!read(v)) return false;
    out = std::move(v);
    return true;
}

}  // namespace

bool Reader::read_optional_string(std::optional<std::string>& out, std::string_view expected) {
    return read_optional(*this, out, [&](std::string& v) { return read_string(v, expected); });
}
bool Reader::read_optional_bool(std::optional<bool>& out, std::string_view expected) {
    return read_optional(*this, out, [&](bool& v) { return read_bool(v, expected); });
}
bool Reader::read_optional_i64(std::optional<std::int64_t>& out, std::string_view expected) {
    return read_optional(*this, out, [&](std::int64_t& v) { return read_i64(v, expected); });
}
bool Reader::read_optional_i32(std::optional<std::int32_t>& out, std::string_view expected) {
    return read_optional(*this, out, [&](std::int32_t& v) { return read_i32(v, expected); });
}
bool Reader::read_optional_u64(std::optional<std::uint64_t>& out, std::string_view expected) {
    return read_optional(*this, out, [&](std::uint64_t& v) { return read_u64(v, expected); });
}
bool Reader::read_optional_f64(std::optional<double>& out, std::string_view expected) {
    return read_optional(*this, out, [&](double& v) { return read_f64(v, expected); });
}

// ---- skipping ----
// Skipped strings are checked for well-formed escapes only; their content is not kept.

bool Reader::skip_string() {
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == s_.size()) return fail_here("EOF while parsing a string");
        char c = s_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        ++i_;
        if (i_ == s_.size()) return fail_here("EOF while parsing a string");
        switch (s_[i_++]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': {
                std::uint32_t n;
                // Only the hex digits are checked. Unpaired surrogate escapes and raw bytes that
                // are not valid UTF-8 get past here, though parse_string would reject them.
                if (!hex4(n)) return false;
                break;
            }
            default: return fail_here("invalid escape");
        }
    }
}

// Entered with the cursor on 'e' or 'E'. As in parse_number, a non-digit after the exponent sign
// is consumed before failing.
bool Reader::skip_exponent() {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ == s_.size() || !is_digit(s_[i_])) {
        if (i_ < s_.size()) ++i_;
        return fail_here("invalid number");
    }
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return true;
}

// The sign has been read.
bool Reader::skip_number() {
    // Unlike parse_number, no range check is made, so 1e400 is skipped without error.
    if (i_ == s_.size()) return fail_here("invalid number");
    char c = s_[i_++];
    if (c == '0') {
        if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
        return fail_here("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        std::size_t digits = i_;
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        // A dot with no digits is an invalid number here even at end of input, where parse_number
        // reports EOF.
        if (i_ == digits) return fail_peek("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) return skip_exponent();
    return true;
}

// Iterative: open is an explicit stack of brackets, so nesting uses no native recursion. Depth is
// still counted against remaining_depth_ as enter counts it. first_ is not touched, because commas
// are tracked through after_value.
bool Reader::skip_value() {
    if (failed()) return false;
    std::string open;  // the containers entered by this call, innermost last
    for (;;) {
        // One value, or the opening of a container.
        skip_blanks();
        if (i_ == s_.size()) return fail_peek("EOF while parsing a value");
        char c = s_[i_];
        bool opened = false;
        switch (c) {
            case 'n': ++i_; if (!ident("ull")) return false; break;
            case 't': ++i_; if (!ident("rue")) return false; break;
            case 'f': ++i_; if (!ident("alse")) return false; break;
            case '-': ++i_; if (!skip_number()) return false; break;
            case '"': ++i_; if (!skip_string()) return false; break;
            case '[':
            case '{':
                // The depth is decremented before the bracket is consumed, as in enter.
                if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
                ++i_;
                open += c;
                opened = true;
                break;
            default:
                if (!is_digit(c)) return fail_peek("expected value");
                if (!skip_number()) return false;
        }
        // A scalar outside any container is the whole value.
        if (open.empty()) return true;

        // Close finished containers until one continues with a further member or element.
        bool after_value = !opened;
        for (;;) {
            char frame = open.back();
            skip_blanks();
            if (i_ == s_.size())
                return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            c = s_[i_];
            if (c == ',' && after_value) {
                ++i_;
                break;
            }
            if (c == (frame == '[' ? ']' : '}')) {
                ++i_;
                ++remaining_depth_;
                open.pop_back();
                if (open.empty()) return true;
                after_value = true;
                continue;
            }
            if (after_value) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            // Just after an opener that is not closed at once, the first member is read next.
            break;
        }
        // In an object, the key and colon are read before looping back for the member's value; in
        // a list the loop goes straight to the next element.
        if (open.back() == '{') {
            skip_blanks();
            if (i_ == s_.size()) return fail_peek("EOF while parsing an object");
            if (s_[i_] != '"') return fail_peek("key must be a string");
            ++i_;
            if (!skip_string()) return false;
            skip_blanks();
            if (i_ == s_.size()) return fail_peek("EOF while parsing an object");
            if (s_[i_] != ':') return fail_peek("expected `:`");
            ++i_;
        }
    }
}

}  // namespace velnor::json
