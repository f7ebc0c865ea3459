// Reading a call's JSON arguments from the body as received, without copying its long strings.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "framework/ipc.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velnor::framework {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::uint32_t hex4(const char* p) {
    return static_cast<std::uint32_t>(hex_digit(p[0]) << 12 | hex_digit(p[1]) << 8 | hex_digit(p[2]) << 4 |
                                      hex_digit(p[3]));
}

char* put_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | cp >> 6);
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | cp >> 12);
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | cp >> 18);
        *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes the content of a JSON string that the reader has checked, [begin, end) between its quotes, to
// `begin` onwards: the decoded text is never longer than its escaped form. Answers the decoded size, or none
// for an escaped surrogate without its other half.
std::optional<std::size_t> unescape_in_place(char* begin, char* end) {
    char* out = begin;
    for (const char* in = begin; in < end;) {
        if (*in != '\\') {
            // Runs of plain bytes are moved in one go.
            const char* stop = in;
            while (stop < end && *stop != '\\') ++stop;
            if (out != in) std::memmove(out, in, static_cast<std::size_t>(stop - in));
            out += stop - in;
            in = stop;
            continue;
        }
        const char kind = in[1];
        in += 2;
        switch (kind) {
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4(in);
                in += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end - in < 6 || in[0] != '\\' || in[1] != 'u') return std::nullopt;
                    std::uint32_t low = hex4(in + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    in += 6;
                }
                out = put_utf8(out, cp);
                break;
            }
            default: *out++ = kind; break;  // '"', '\\', '/'
        }
    }
    return static_cast<std::size_t>(out - begin);
}

// The members of one JSON object, its long strings left in place in `text`.
Outcome<InvokeBody> read_members(std::string text) {
    InvokeBody body;
    json::Reader r(text);
    if (!r.peek()) return body;  // no arguments
    // Anything but an object is refused at its first byte, unread.
    if (!r.enter_object("a map")) return std::unexpected(r.error());
    std::string key;
    while (r.next_key(key)) {
        if (!r.colon() || !r.peek_value()) return std::unexpected(r.error());
        const std::size_t start = r.offset();
        if (!r.skip_value()) return std::unexpected(r.error());
        const std::size_t end = r.offset();
        // A later member of the same key replaces an earlier one.
        std::erase_if(body.long_strings, [&](const InvokeBody::LongString& s) { return s.key == key; });
        body.json.erase(key);
        if (text[start] == '"' && end - start >= InvokeBody::LONG_STRING + 2) {
            auto size = unescape_in_place(text.data() + start + 1, text.data() + end - 1);
            if (!size) return std::unexpected("lone surrogate in the string of `" + key + "`");
            if (!util::is_valid_utf8(std::string_view(text).substr(start + 1, *size))) {
                return std::unexpected("invalid UTF-8 in the string of `" + key + "`");
            }
            body.long_strings.push_back(InvokeBody::LongString{key, start + 1, *size});
            continue;
        }
        try {
            body.json[key] = nlohmann::json::parse(std::string_view(text).substr(start, end - start));
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(e.what());
        }
    }
    if (r.failed() || !r.end_object() || !r.finish()) return std::unexpected(r.error());
    body.bytes = std::move(text);  // its buffer, and so the long strings in it, stay where they are
    return body;
}

}  // namespace

Outcome<nlohmann::json> read_arguments_object(std::string_view text) {
    json::Reader r(text);
    auto first = r.peek();
    if (!first) return nlohmann::json::object();
    if (*first != '{') {
        r.enter_object("a map");
        return std::unexpected(r.error());
    }
    // Checked whole first, so the tree is built only for a text within the reader's limits.
    if (!r.skip_value() || !r.finish()) return std::unexpected(r.error());
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(e.what());
    }
}

// Both readers hold the body's memory until the body is gone, or, when it is refused, until they return.
Outcome<InvokeBody> InvokeBody::from_json_text(std::string text) {
    auto give_back = util::give_back_after(text.size());
    auto body = read_members(std::move(text));
    if (body) body->give_back = std::move(give_back);
    return body;
}

Outcome<InvokeBody> InvokeBody::tree_from_json_text(std::string text) {
    auto give_back = util::give_back_after(text.size());
    auto tree = read_arguments_object(text);
    text = std::string();
    if (!tree) return std::unexpected(std::move(tree).error());
    InvokeBody body = from_json(std::move(*tree));
    body.give_back = std::move(give_back);
    return body;
}

}  // namespace velnor::framework
