#pragma once
// HTTP client on libcurl. One Client per network operation; it owns one curl handle. Every request
// opens its own connection and is sent exactly once.
//
// Defaults: TLS peer and host verification on; connect time-out 15 s; a transfer that receives no
// byte for 60 s is aborted; no overall deadline and no minimum rate unless asked for; redirects are
// followed (at most 10) only to the same host and never from https to plain http; no cookies, no user
// agent. Failures carry one-line descriptions: "error sending request for url (https://...)", "error
// decoding response body", ...
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velnor::http {

enum class ErrorKind {
    Builder,   // the request could not be built (bad URL, invalid header value, bad content type)
    Request,   // the request could not be sent or no answer arrived
    Redirect,  // a redirect could not be followed
    Body,      // the body of the answer could not be received whole
    Decode,    // the body is not of the expected shape
};

// A failure of the client. Its description is its kind's text, followed by " for url (…)" when
// the failure belongs to a request under way.
class Error {
public:
    static Error builder() { return Error(ErrorKind::Builder, std::nullopt); }
    static Error request(std::string url, bool connect, bool timeout) {
        Error e(ErrorKind::Request, std::move(url));
        e.connect_ = connect;
        e.timeout_ = timeout;
        return e;
    }
    static Error redirect(std::string url) { return Error(ErrorKind::Redirect, std::move(url)); }
    static Error body(bool timeout = false) {
        Error e(ErrorKind::Body, std::nullopt);
        e.timeout_ = timeout;
        return e;
    }
    // The transfer moved less than the client's minimum rate asks for in one window (a timeout too).
    Error& too_slow() {
        timeout_ = true;
        too_slow_ = true;
        return *this;
    }
    // The transfer was ended by the client's cancel flag.
    Error& cancelled() {
        cancelled_ = true;
        return *this;
    }
    // The body of the answer was longer than the client's max_body_bytes and was not received.
    static Error body_too_large() {
        Error e(ErrorKind::Body, std::nullopt);
        e.too_large_ = true;
        return e;
    }
    static Error decode() { return Error(ErrorKind::Decode, std::nullopt); }

    ErrorKind kind() const { return kind_; }
    const std::optional<std::string>& url() const { return url_; }
    // The connection to the server could not be established (refused, unresolvable, TLS handshake).
    bool is_connect() const { return connect_; }
    bool is_timeout() const { return timeout_; }
    bool is_too_large() const { return too_large_; }
    bool is_too_slow() const { return too_slow_; }
    bool is_cancelled() const { return cancelled_; }
    // The failure happened while sending the request or waiting for the answer.
    bool is_request() const { return kind_ == ErrorKind::Request; }
    // The one-line description shown to users.
    std::string to_string() const;
    // A diagnostic detail from the transport (never shown to users, never holds secrets).
    const std::string& detail() const { return detail_; }
    Error& with_detail(std::string d) {
        detail_ = std::move(d);
        return *this;
    }

private:
    Error(ErrorKind k, std::optional<std::string> url) : kind_(k), url_(std::move(url)) {}
    ErrorKind kind_;
    std::optional<std::string> url_;
    bool connect_ = false;
    bool timeout_ = false;
    bool too_large_ = false;
    bool too_slow_ = false;
    bool cancelled_ = false;
    std::string detail_;
};

// A value or an http::Error.
template <class T>
using Expected = std::expected<T, Error>;

struct Header {
    std::string name;
    std::string value;
};

// The reason phrase of a status code ("Not Found"), or none for a code without one.
std::optional<std::string_view> canonical_reason(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// Whether a text may be sent as a header value: no control characters but horizontal tab.
bool is_valid_header_value(std::string_view v);

// Whether a redirect from one URL to another is followed: same host and port, and never from https
// to plain http (an upgrade from http to https on the same host is allowed).
bool redirect_allowed(const std::string& from, const std::string& to);

// Appends query parameters to a URL, form-encoded (space as '+'), joined by '&'.
std::string append_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);

// A multipart/form-data body; the client chooses the boundary.
class Form {
public:
    struct Part {
        std::string name;
        std::string data;
        std::optional<std::string> file_name;
        std::optional<std::string> content_type;
    };
    // A text part: no file name, no content type.
    Form& text(std::string name, std::string value);
    // A file part; fails with a builder error when the content type is not a valid media type.
    std::optional<Error> file(std::string name, std::string data, std::string file_name, std::string content_type);
    const std::vector<Part>& parts() const { return parts_; }

private:
    std::vector<Part> parts_;
};

class Response {
public:
    Response(int status, std::string url, std::vector<Header> headers, std::string body,
             std::optional<Error> body_error)
        : status_(status), url_(std::move(url)), headers_(std::move(headers)), body_(std::move(body)),
          body_error_(std::move(body_error)) {}

    int status() const { return status_; }
    bool is_success() const { return status_ >= 200 && status_ <= 299; }
    // The URL that answered (after redirects).
    const std::string& url() const { return url_; }
    const std::vector<Header>& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const;
    // The whole body, or a Body error when it could not be received whole.
    Expected<std::string> bytes() const;
    // The body read by `read`, a function from the body text to an optional value; a body that
    // could not be received gives a Body error, one that `read` refuses a Decode error.
    template <class Reader>
    auto json(Reader read) const -> Expected<typename std::invoke_result_t<Reader, std::string_view>::value_type> {
        if (body_error_) return std::unexpected(*body_error_);
        auto v = read(std::string_view(body_));
        if (!v) return std::unexpected(Error::decode());
        return std::move(*v);
    }

private:
    int status_;
    std::string url_;
    std::vector<Header> headers_;
    std::string body_;
    std::optional<Error> body_error_;
};

// Takes the body of the final answer piece by piece instead of keeping it (downloads). The response then has
// an empty body; a transfer ended by the sink carries a Body error.
struct BodySink {
    // The final answer's status and headers, before any of its body; false ends the transfer.
    std::function<bool(int status, const std::vector<Header>& headers)> on_headers;
    // One piece of the body, in order; false ends the transfer.
    std::function<bool(std::string_view piece)> on_piece;
};

struct Request {
    std::string method;
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::optional<Form> form;
    std::optional<BodySink> sink;
    std::optional<Error> error;  // a builder failure, reported when the request is sent
};

class Client;

// Builds one request on a client; a builder failure is kept and reported by send().
class RequestBuilder {
public:
    RequestBuilder(Client& client, std::string method, std::string url);
    RequestBuilder& header(std::string name, std::string value);
    // "Authorization: Bearer <token>".
    RequestBuilder& bearer_auth(std::string_view token);
    // A JSON body with the content type "application/json".
    RequestBuilder& json(std::string body);
    RequestBuilder& query(const std::vector<std::pair<std::string, std::string>>& params);
    RequestBuilder& multipart(Form form);
    // The body goes to `sink` as it arrives.
    RequestBuilder& stream(BodySink sink);
    const Request& request() const { return req_; }
    Expected<Response> send();

private:
    Client& client_;
    Request req_;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{15000};
    // A transfer that receives no byte for this long is aborted.
    std::chrono::seconds stall_timeout{60};
    int max_redirects = 10;
    // An answer whose body grows beyond this many bytes is aborted (a Body error, is_too_large()).
    std::optional<std::size_t> max_body_bytes;
    // The whole exchange, redirects included, ends by this deadline (a timeout error).
    std::optional<std::chrono::milliseconds> total_timeout;
    // A transfer that receives fewer than `bytes` in any `window` of its run is aborted (is_too_slow()).
    struct MinRate {
        std::uint64_t bytes;
        std::chrono::milliseconds window;
    };
    std::optional<MinRate> min_rate;
    // When set, a transfer ends soon after the flag turns true (is_cancelled()).
    const std::atomic<bool>* cancel = nullptr;
};

class Client {
public:
    Client();
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    RequestBuilder get(std::string url) { return RequestBuilder(*this, "GET", std::move(url)); }
    RequestBuilder post(std::string url) { return RequestBuilder(*this, "POST", std::move(url)); }
    RequestBuilder put(std::string url) { return RequestBuilder(*this, "PUT", std::move(url)); }
    RequestBuilder del(std::string url) { return RequestBuilder(*this, "DELETE", std::move(url)); }

    // Sends the request and receives the answer whole; follows permitted redirects.
    Expected<Response> execute(const Request& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::http
