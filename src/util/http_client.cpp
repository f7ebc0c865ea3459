// The one libcurl wrapper: requests, redirects, multipart forms, deadlines and error classification share the
// easy handle's setup, so they stay in one file (the transfer watch is in http_watch.hpp).
#include "util/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/http_watch.hpp"

namespace velnor::http {
namespace {

// Gives the text that opens Error::to_string for each kind. The return after the switch is reached
// only by a value that is not one of the enumerators, such as one made by a cast.
std::string_view kind_text(ErrorKind k) {
    switch (k) {
        case ErrorKind::Builder: return "builder error";
        case ErrorKind::Request: return "error sending request";
        case ErrorKind::Redirect: return "error following redirect";
        case ErrorKind::Body: return "request or response body error";
        case ErrorKind::Decode: return "error decoding response body";
    }
    return "error";
}

// Compares ASCII text without regard to case, for header and host names. The lengths are checked
// first, so "Content-Type" equals "content-type" but "Host" never equals "Hosts". Each char is
// cast to unsigned char so that bytes above 0x7f never reach tolower as negative values.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A character allowed in a token (a header name, a media type or a parameter name): a letter, a
// digit or one of the listed marks.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty text is not a token, so header("", v) records a builder error.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// type "/" subtype, then optional "; name=value" parameters.
bool is_media_type(std::string_view s) {
    // Control characters reject the whole value up front, so the checks below see only printable
    // bytes and tabs.
    if (!is_valid_header_value(s)) return false;
    auto semi = s.find(';');
    // The essence is the part before the first ';', with trailing spaces trimmed, so "text/plain ;
    // charset=utf-8" passes.
    std::string_view essence = s.substr(0, semi);
    while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    // Type and subtype must both be non-empty tokens. "text/", "/plain" and "text/plain/x" all
    // fail, the last because '/' is not a token character.
    if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) return false;
    if (semi == std::string_view::npos) return true;
    std::string_view rest = s.substr(semi + 1);
    // Each parameter is trimmed of spaces and needs a token name, an '=' and a non-empty value;
    // the value is not checked further. "a/b;" passes, because nothing follows the ';' and the
    // loop never runs. "a/b; ;c=d" fails on its empty first parameter.
    while (!rest.empty()) {
        auto next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
        while (!param.empty() && param.back() == ' ') param.remove_suffix(1);
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !is_token(param.substr(0, eq)) || eq + 1 == param.size()) return false;
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    return true;
}

void global_init() {
    static std::once_flag once;
    // curl_global_init must run before any handle exists and must not run concurrently with
    // itself. call_once lets Clients built on several threads share one initialisation.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a URL-parser handle. When curl_url() fails, u is null and parse() answers false. part()
// gives an empty string both for an absent part and for one that cannot be read.
struct CurlUrl {
    CURLU* u = curl_url();
    ~CurlUrl() { curl_url_cleanup(u); }
    bool parse(const std::string& url) { return u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK; }
    std::string part(CURLUPart p, unsigned flags = 0) const {
        char* v = nullptr;
        if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return {};
        std::string s(v);
        curl_free(v);
        return s;
    }
};

struct UrlParts {
    std::string scheme, host, port;
};

std::optional<UrlParts> split_url(const std::string& url) {
    CurlUrl u;
    if (!u.parse(url)) return std::nullopt;
    UrlParts p{u.part(CURLUPART_SCHEME), u.part(CURLUPART_HOST), u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
    if (p.host.empty()) return std::nullopt;
    return p;
}

// Owns the header list given to CURLOPT_HTTPHEADER. As a local in perform it lives until
// curl_easy_perform has returned.
struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Owns the form's mime tree, which is freed only when perform returns, after the transfer that
// reads it.
struct CurlMime {
    curl_mime* mime = nullptr;
    ~CurlMime() { curl_mime_free(mime); }
};

// A form part's body read by libcurl straight from the part, which curl_mime_data would copy first (a
// backup document is as large as the store).
struct PartBody {
    const std::string* data = nullptr;
    std::size_t at = 0;

    // Copies at most the bytes still unread, so returning 0 tells libcurl the part has ended. For
    // example, a 10-byte part read into 4-byte buffers gives 4, 4, 2 and then 0.
    static std::size_t read(char* buffer, std::size_t size, std::size_t items, void* arg) {
        auto* body = static_cast<PartBody*>(arg);
        const std::size_t n = std::min(size * items, body->data->size() - body->at);
        std::memcpy(buffer, body->data->data() + body->at, n);
        body->at += n;
        return n;
    }
    // Lets libcurl rewind a part when it has to send the body again. Only absolute positions from
    // 0 to the part's size are accepted.
    static int seek(void* arg, curl_off_t offset, int origin) {
        auto* body = static_cast<PartBody*>(arg);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body->data->size())
            return CURL_SEEKFUNC_FAIL;
        body->at = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// What one transfer received.
struct Received {
    // The status of the latest status line, so an interim 1xx block is replaced by the final one.
    int status = 0;
    // Set by the blank line that ends a block with a status of 200 or more; perform uses it to
    // tell a body failure from a request failure.
    bool headers_done = false;
    std::vector<Header> headers;
    std::string body;
    // Copied from max_body_bytes. The kept body never grows past it, so limit minus body size
    // cannot go below zero.
    std::optional<std::size_t> limit;
    // Tells an abort by the size limit apart from the other write failures, which also end with a
    // zero return.
    bool too_large = false;
    const BodySink* sink = nullptr;
};

// The statuses after which perform asks libcurl for the redirect target; 300 and 304 answers are
// returned as they are.
bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    // A redirect answer's body is kept even when a sink is set, so the sink receives only the
    // final answer's body. A sink without on_piece accepts the bytes and drops them.
    if (r->sink && !is_redirect_status(r->status)) {
        if (r->sink->on_piece && !r->sink->on_piece(std::string_view(data, size * n))) {
            return 0;  // aborts the transfer
        }
        return size * n;
    }
    // The check compares the piece with the room that is left, which does not overflow. With a
    // limit of 100, a kept body of 90 and a 20-byte piece, 20 > 10 aborts the transfer with
    // too_large set.
    if (r->limit && size * n > *r->limit - r->body.size()) {
        r->too_large = true;
        return 0;  // aborts the transfer
    }
    r->body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    // libcurl calls this once per header line, counting the status line and the blank line that
    // ends the block.
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new header block (an interim 1xx answer may come before the final one).
        r->headers.clear();
        // Clearing the body here drops whatever an earlier block of the same transfer left behind.
        r->body.clear();
        r->headers_done = false;
        auto sp = line.find(' ');
        // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" gives
        // 404 and "HTTP/2 200" gives 200.
        r->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
        // Interim 1xx blocks never mark the headers done and never reach on_headers; redirect
        // answers never reach on_headers either.
        if (r->status >= 200) {
            r->headers_done = true;
            if (r->sink && r->sink->on_headers && !is_redirect_status(r->status) &&
                !r->sink->on_headers(r->status, r->headers)) {
                return 0;  // aborts the transfer
            }
        }
    } else {
        // A line without a colon is dropped. Names keep their case, and values are trimmed of
        // spaces and tabs.
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            r->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        }
    }
    return size * n;
}

// The codes that count as a failure to establish the connection: name resolution, TCP connect, and
// the TLS handshake or its certificates.
bool is_connect_code(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string Error::to_string() const {
    std::string s(kind_text(kind_));
    if (url_) {
        s += " for url (";
        s += *url_;
        s += ')';
    }
    return s;
}

// A linear search of the table. Codes it lacks, such as 306 or 425, give none.
std::optional<std::string_view> canonical_reason(int status) {
    static constexpr std::pair<int, std::string_view> table[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : table)
        if (code == status) return phrase;
    return std::nullopt;
}

// For example, 306 gives "306 <unknown status code>".
std::string status_text(int status) {
    auto reason = canonical_reason(status);
    return std::to_string(status) + " " + std::string(reason ? *reason : "<unknown status code>");
}

// Bytes of 0x80 and above pass, so UTF-8 text is allowed. CR and LF are refused, and an empty
// value is valid.
bool is_valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

bool redirect_allowed(const std::string& from, const std::string& to) {
    auto a = split_url(from);
    auto b = split_url(to);
    if (!a || !b) return false;
    if (!ieq(a->host, b->host)) return false;
    if (a->scheme == b->scheme) return a->port == b->port;
    return a->scheme == "http" && b->scheme == "https";
}

std::string append_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
    if (params.empty()) return url;
    // Encodes byte by byte: letters, digits and * - . _ stay, a space becomes '+', and anything
    // else becomes %XX in upper case. So "a b&c" becomes "a+b%26c".
    auto encode = [](std::string& out, std::string_view s) {
        static constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string fragment;
    // The fragment is cut off and put back at the end so that the parameters land before '#'.
    if (auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    auto q = url.find('?');
    if (q == std::string::npos) {
        url += '?';
    } else if (q + 1 != url.size() && url.back() != '&') {
        url += '&';
    }
    bool first = true;
    for (const auto& [k, v] : params) {
        if (!first) url += '&';
        first = false;
        encode(url, k);
        url += '=';
        encode(url, v);
    }
    return url + fragment;
}

Form& Form::text(std::string name, std::string value) {
    // Text parts are not validated.
    parts_.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
    return *this;
}

std::optional<Error> Form::file(std::string name, std::string data, std::string file_name, std::string content_type) {
    // On failure nothing is added, and the error goes back to the caller rather than into the
    // request.
    if (!is_media_type(content_type)) return Error::builder();
    parts_.push_back({std::move(name), std::move(data), std::move(file_name), std::move(content_type)});
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const {
    // Only the first header with a matching name, compared without regard to case, is answered.
    for (const auto& h : headers_)
        if (ieq(h.name, name)) return h.value;
    return std::nullopt;
}

Expected<std::string> Response::bytes() const {
    // The body is copied on each call.
    if (body_error_) return std::unexpected(*body_error_);
    return body_;
}

RequestBuilder::RequestBuilder(Client& client, std::string method, std::string url) : client_(client) {
    req_.method = std::move(method);
    req_.url = std::move(url);
}

// Only the first builder failure is kept. The header is stored even when invalid, and it replaces
// every earlier header of the same name, compared without regard to case.
RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
    if (!req_.error && (!is_token(name) || !is_valid_header_value(value))) req_.error = Error::builder();
    for (auto it = req_.headers.begin(); it != req_.headers.end();) {
        it = ieq(it->name, name) ? req_.headers.erase(it) : it + 1;
    }
    req_.headers.push_back({std::move(name), std::move(value)});
    return *this;
}

RequestBuilder& RequestBuilder::bearer_auth(std::string_view token) {
    // The token passes through header(), so a token with a control character records a builder
    // error.
    return header("Authorization", "Bearer " + std::string(token));
}

RequestBuilder& RequestBuilder::json(std::string body) {
    header("Content-Type", "application/json");
    req_.body = std::move(body);
    // A JSON body and a form exclude each other: each setter clears the other one.
    req_.form.reset();
    return *this;
}

RequestBuilder& RequestBuilder::query(const std::vector<std::pair<std::string, std::string>>& params) {
    req_.url = append_query(std::move(req_.url), params);
    return *this;
}

RequestBuilder& RequestBuilder::multipart(Form form) {
    req_.form = std::move(form);
    req_.body.reset();
    return *this;
}

RequestBuilder& RequestBuilder::stream(BodySink sink) {
    req_.sink = std::move(sink);
    return *this;
}

// execute takes the request by reference and copies it, so the builder keeps its request
// unchanged.
Expected<Response> RequestBuilder::send() { return client_.execute(req_); }

// Every request of a Client goes through this one easy handle, which is reset before each
// transfer, so transfers on one Client must not overlap.
struct Client::Impl {
    ClientOptions options;
    CURL* curl = nullptr;

    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }

    // One transfer without following redirects, ending by `deadline` when there is one. Answers the response, or
    // the failure.
    Expected<Response> perform(const Request& req, std::optional<std::string>& location,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
        // Cleared first, so a failure or an answer that is not a redirect leaves it empty; execute
        // depends on this to stop.
        location.reset();
        // curl_easy_init may have failed when the Client was constructed.
        if (!curl) return std::unexpected(Error::request(req.url, false, false).with_detail("curl handle unavailable"));
        // Drops every option of the previous transfer (method, body, callbacks) before this one is
        // set up.
        curl_easy_reset(curl);
        Received got;
        got.limit = options.max_body_bytes;
        got.sink = req.sink ? &*req.sink : nullptr;
        std::array<char, CURL_ERROR_SIZE> errbuf{};
        CurlList headers;
        CurlMime mime;
        std::vector<PartBody> part_bodies;  // outlives the transfer, which reads them
        bool has_content_type = false;
        for (const auto& h : req.headers) {
            // "Name;" is libcurl's way to send a header with an empty value; "Name:" would instead
            // remove the header.
            headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
            if (ieq(h.name, "Content-Type")) has_content_type = true;
        }
        // Removes libcurl's automatic "Expect: 100-continue", so a large body is sent without
        // waiting for an interim answer.
        headers.add("Expect:");

        curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed by execute, so that redirect_allowed and the method rewrite apply
        // to them.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its time-outs, which a threaded program cannot
        // share.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A connection is never reused: libcurl would silently send a request again on a reused
        // connection that closed without an answer, and every request must be sent exactly once.
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        // With a limit of 1 byte per second over stall_timeout seconds, a transfer that receives
        // nothing for that long is aborted.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
        if (deadline) {
            // The remaining time is computed anew for each hop, so redirects share one budget.
            // With total_timeout at 10 s and 7 s spent on the first hop, the second gets about
            // 3000 ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::unexpected(Error::request(req.url, false, true).with_detail("deadline passed"));
            }
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        detail::Watch watch;
        watch.options = &options;
        // The progress callback runs often, so it is installed only when a minimum rate or a
        // cancel flag needs it.
        if (options.min_rate || options.cancel) {
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &detail::Watch::on_progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
        }
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf.data());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got);

        if (req.form) {
            mime.mime = curl_mime_init(curl);
            // Reserved first so that emplace_back never moves a PartBody whose address was already
            // given to libcurl.
            part_bodies.reserve(req.form->parts().size());
            for (const auto& p : req.form->parts()) {
                curl_mimepart* part = curl_mime_addpart(mime.mime);
                curl_mime_name(part, p.name.c_str());
                PartBody& body = part_bodies.emplace_back(PartBody{&p.data, 0});
                // Giving the size lets libcurl know each part's length ahead of time. There is no
                // free callback, because part_bodies owns every PartBody.
                curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), PartBody::read, PartBody::seek, nullptr,
                                  &body);
                if (p.file_name) curl_mime_filename(part, p.file_name->c_str());
                if (p.content_type) curl_mime_type(part, p.content_type->c_str());
            }
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.mime);
            // CURLOPT_MIMEPOST implies POST; other methods keep the form body and only replace the
            // verb.
            if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        } else if (req.body) {
            // "Content-Type:" removes the form-urlencoded type that libcurl would otherwise add to
            // a POSTFIELDS body.
            if (!has_content_type) headers.add("Content-Type:");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            // libcurl does not copy POSTFIELDS, so req.body must stay unchanged until
            // curl_easy_perform returns.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
            if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        } else if (req.method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "POST") {
            if (!has_content_type) headers.add("Content-Type:");
            // An empty POST still goes out as a POST, with Content-Length 0.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        } else {
            // Other methods without a body (DELETE, or PUT without one) are sent by name alone.
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

        CURLcode rc = curl_easy_perform(curl);
        // libcurl's own message is preferred when it filled the buffer; otherwise the generic text
        // for the code is used.
        std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
        if (rc != CURLE_OK) {
            // The final answer's status and headers arrived, so the caller gets a Response whose
            // bytes() reports the failure. This covers aborts by the size limit, by a sink, by
            // stalls and by cancellation.
            if (got.headers_done) {
                // The answer arrived, its body did not arrive whole.
                auto body_error = got.too_large ? Error::body_too_large() : Error::body(rc == CURLE_OPERATION_TIMEDOUT);
                body_error.with_detail(detail);
                if (watch.too_slow) body_error.too_slow();
                if (watch.cancelled) body_error.cancelled();
                return Response(got.status, req.url, std::move(got.headers), std::move(got.body), body_error);
            }
            // The URL's scheme was checked before the send, so CURLE_UNSUPPORTED_PROTOCOL here is an
            // answer that is not HTTP at all (curl's "Received HTTP/0.9"): a failed request.
            if (rc == CURLE_URL_MALFORMAT) return std::unexpected(Error::builder().with_detail(detail));
            // A connect time of 0 means no TCP connection was made. For https the TLS handshake
            // must also have finished, so a timeout during the handshake counts as a connect
            // error.
            curl_off_t connected_at = 0;
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_at);
            if (connected_at > 0 && req.url.compare(0, 8, "https://") == 0) {
                curl_off_t tls_at = 0;
                curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &tls_at);
                if (tls_at == 0) connected_at = 0;
            }
            bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
            // A timeout before the connection was made is both a connect error and a timeout.
            bool connect = is_connect_code(rc) || (timeout && connected_at == 0);
            auto error = Error::request(req.url, connect, timeout).with_detail(detail);
            if (watch.too_slow) error.too_slow();
            if (watch.cancelled) error.cancelled();
            return std::unexpected(std::move(error));
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The redirect target comes from libcurl already resolved against the request URL, so a
        // relative Location works.
        if (is_redirect_status(static_cast<int>(status))) {
            char* target = nullptr;
            if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) location = target;
        }
        return Response(static_cast<int>(status), req.url, std::move(got.headers), std::move(got.body), std::nullopt);
    }
};

Client::Client() : Client(ClientOptions{}) {}

// When curl_easy_init fails, curl stays null and each perform reports the failure.
Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = options;
    impl_->curl = curl_easy_init();
}

Client::~Client() = default;

Expected<Response> Client::execute(const Request& request) {
    // The checks are repeated here because a Request can reach execute without going through
    // RequestBuilder.
    if (request.error) return std::unexpected(*request.error);
    if (!split_url(request.url)) return std::unexpected(Error::builder());
    for (const auto& h : request.headers)
        if (!is_token(h.name) || !is_valid_header_value(h.value)) return std::unexpected(Error::builder());

    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The deadline is fixed once, before the first hop.
    if (impl_->options.total_timeout) deadline = std::chrono::steady_clock::now() + *impl_->options.total_timeout;
    // A copy, so rewriting the method, body and URL for redirects leaves the caller's request
    // unchanged.
    Request current = request;
    // hops counts the redirects followed. With max_redirects at 10 the eleventh redirect answer
    // fails; with 0 the first one does.
    for (int hops = 0;; ++hops) {
        std::optional<std::string> location;
        auto answer = impl_->perform(current, location, deadline);
        // Returns a failure, or any answer without a redirect target, including a 3xx without a
        // Location.
        if (!answer || !location) return answer;
        if (hops >= impl_->options.max_redirects || !redirect_allowed(current.url, *location))
            return std::unexpected(Error::redirect(current.url));
        int status = answer->status();
        // 301, 302 and 303 turn any method but GET and HEAD into a bodiless GET, so Content-Type
        // goes too. 307 and 308 keep the method and the body.
        if ((status == 301 || status == 302 || status == 303) && current.method != "GET" && current.method != "HEAD") {
            current.method = "GET";
            current.body.reset();
            current.form.reset();
            std::erase_if(current.headers, [](const Header& h) { return ieq(h.name, "Content-Type"); });
        }
        // The other headers, Authorization included, and the sink carry over to the next hop.
        current.url = *location;
    }
}

}  // namespace velnor::http
