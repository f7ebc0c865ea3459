#pragma once
// What every client of the account service shares: the base address and URLs, the constant values
// sent, compact JSON bodies, strict reply reading, the error reply and transport failure texts, the
// session store (tokens in the credential store, user fields and device id in settings), the token
// refresh and the authenticated request with its one retry after 401.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_fields.hpp"
#include "util/outcome.hpp"
#include "util/http_client.hpp"
#include "util/json_reader.hpp"
#include "util/result.hpp"

namespace velnor::commands::api {

// ---- Constants ----------------------------------------------------------------------------------

inline constexpr std::string_view APP_VERSION = VELNOR_VERSION;
// The platform text of sign-in and of the backup upload form.
inline constexpr std::string_view PLATFORM = "linux";
// "Velnor (linux)": the device name of sign-in.
std::string device_name();
// The operating system and processor architecture of this build, "linux-x86_64": the telemetry form.
std::string telemetry_platform();

// ---- Addresses ----------------------------------------------------------------------------------

// The account service's base address: scheme and host, no trailing slash. Fixed at build time; a
// testing build takes VELNOR_API_BASE_URL from the environment when it is set.
std::string api_base_url();
// The base address followed directly by the path.
std::string api_url(std::string_view path);

// ---- Bodies -------------------------------------------------------------------------------------

// A JSON object built key by key; it leaves compact, with its keys in ascending byte order.
class JsonBody {
public:
    JsonBody& set(std::string_view key, std::string_view value);
    JsonBody& set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }
    JsonBody& set(std::string_view key, bool value);
    JsonBody& set(std::string_view key, std::int64_t value);
    std::string str() const;

private:
    std::map<std::string, std::string, std::less<>> members_;  // key -> value in JSON form
};

// ---- Reading replies ----------------------------------------------------------------------------

// Reads a whole body as one value followed by nothing but blanks; none when it does not fit.
template <class T, class ReadFn>
std::optional<T> read_body(std::string_view body, ReadFn read) {
    json::Reader r(body);
    T value{};
    if (!read(r, value) || !r.finish()) return std::nullopt;
    return value;
}

// The body of a 2xx answer read as a reply type; "Failed to parse response: {}" when it does not fit.
template <class T, class ReadFn>
Outcome<T> read_reply(const http::Response& res, ReadFn read) {
    auto v = res.json([&](std::string_view body) { return read_body<T>(body, read); });
    if (!v) return std::unexpected("Failed to parse response: " + v.error().to_string());
    return std::move(v).value();
}

// The `error` text of an ErrorResponse body, or none when the body is not one.
std::optional<std::string> read_error_response(const http::Response& res);
// The error text of a non-2xx answer: its ErrorResponse text, else `fallback`.
std::string error_text(const http::Response& res, std::string_view fallback);
// A 5xx answer: a passing fault of the service, not a refusal of the credentials, so it never ends
// the stored session.
inline bool is_server_fault(const http::Response& res) { return res.status() >= 500 && res.status() <= 599; }

// ---- Transport failures -------------------------------------------------------------------------

// The text of a transport failure in the sync and backup commands.
std::string network_error_message(const http::Error& e);
// The text of a transport failure in the account commands.
std::string unable_to_connect(const http::Error& e);

// ---- Session store ------------------------------------------------------------------------------

// The user as the account service describes it.
struct ServerUser {
    std::int64_t id = 0;
    std::string email;
    bool email_verified = false;
};
bool read_server_user(json::Reader& r, ServerUser& out);

// Each runs whole within one hold of the store's lock and answers its value or the AppError that
// stopped it. A token item that is missing or empty reads as none.
Result<std::optional<std::string>> get_access_token();
Result<std::optional<std::string>> get_refresh_token();
// A whole new session: both tokens, the legacy token rows emptied, then the user fields.
Result<void> store_auth_data(std::string_view access_token, std::string_view refresh_token, const ServerUser& user);
Result<void> store_refreshed_tokens(std::string_view access_token, std::string_view refresh_token);
// Removes both tokens and empties the session rows; the device id stays.
Result<void> clear_auth_data();
// The stored device id, creating and storing a fresh version-4 UUID when there is no row.
Result<std::string> get_or_create_device_id();
// The stored device id without creating one.
Result<std::optional<std::string>> get_device_id();
// A fresh version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

// ---- Token refresh ------------------------------------------------------------------------------

enum class DeviceIdSource {
    ReadOnly,  // a missing device id stops the refresh with "No device ID"
    Create,    // a missing device id is created (the session check's refresh)
};

struct RefreshOutcome {
    std::optional<std::string> access_token;  // the new access token on success
    std::string error;
    bool refused = false;  // the service refused: the session has been cleared
    bool ok() const { return access_token.has_value(); }
};

// Exchanges the stored refresh token for a new pair and stores it; a refusal (a non-2xx answer other
// than a server fault) clears the session, a server fault answers its error text or "Token refresh
// failed" and keeps it. Refreshes are single-flight across the process: a caller that finds the
// stored access token already differing from `used_access_token` (another refresh replaced it while
// it waited) answers that token without refreshing again.
RefreshOutcome refresh_tokens(DeviceIdSource source, std::string_view used_access_token);

// ---- Authenticated requests ---------------------------------------------------------------------

// Builds one request with the given access token on the operation's client; called once per send.
using RequestFactory = std::function<http::RequestBuilder(http::Client&, const std::string& access_token)>;

// The stored access token ("Not logged in" when none), one send, and on a 401 answer one refresh
// and one more send with the new token on the same client. Answers the last response, or the text
// of what stopped it (transport failures as network_error_message).
Outcome<http::Response> send_authenticated(http::Client& client, const RequestFactory& make);

// send_authenticated, then the reply rule: a 2xx body read as T, else the ErrorResponse text or
// "Request failed".
template <class T, class ReadFn>
Outcome<T> make_authenticated_request(http::Client& client, const RequestFactory& make, ReadFn read) {
    auto res = send_authenticated(client, make);
    if (!res.has_value()) return std::unexpected(std::move(res).error());
    if (!res->is_success()) return std::unexpected(error_text(*res, "Request failed"));
    return read_reply<T>(*res, read);
}

}  // namespace velnor::commands::api
