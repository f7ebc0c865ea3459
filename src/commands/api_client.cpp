/*
 * Implements the shared helpers of the account-service client: addresses, compact JSON bodies,
 * error texts, the session store and token refresh. Session tokens go to the platform credential
 * store, while the user id, email, verification flag and device id are settings rows, and each
 * store operation runs inside one with_connection call. refresh_tokens serialises refreshes on a
 * process-wide mutex and remembers the last refused access token, so callers that waited learn the
 * same outcome. send_authenticated calls it once after a 401 answer and resends with the token it
 * returns.
 */
#include "commands/api_client.hpp"

#include <uuid/uuid.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "database/connection.hpp"
#include "database/settings.hpp"
#include "platform/credential_store.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::api {
namespace {

using database::Connection;
using database::connection::with_connection;
namespace keys = database::keys;
namespace queries = database::queries;

// Chosen at compile time from the compiler's target macros; on a target not listed here the
// telemetry platform reads "linux-unknown" instead of, for example, "linux-aarch64".
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

// Both token getters come through here; the query receives both the connection and the credential
// store.
Result<std::optional<std::string>> read_token(std::string_view key) {
    return with_connection([&](Connection& c) {
        return queries::read_session_token(c, platform::credential_store(), key);
    });
}

// The process-wide lock that makes token refreshes single-flight, and (under it) the access token
// whose refresh the service last refused, so that callers that waited learn the same outcome.
std::mutex& refresh_mutex() {
    // Function-local statics are created on first use, and C++ makes that creation thread-safe, so
    // no order of static initialisation is needed.
    static std::mutex m;
    return m;
}
std::string& refused_access_token() {
    // Read and written only while refresh_mutex is held; it keeps just the latest refused token,
    // so a newer refusal replaces an older one.
    static std::string token;
    return token;
}

struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;
};

bool read_refresh_response(json::Reader& r, RefreshResponse& out) {
    return read_struct(r, "struct RefreshResponse",
                       {{"access_token", false, [&](json::Reader& x) { return x.read_string(out.access_token); }},
                        {"refresh_token", false, [&](json::Reader& x) { return x.read_string(out.refresh_token); }}});
}

struct ErrorResponse {
    std::string error;
};

bool read_error(json::Reader& r, ErrorResponse& out) {
    return read_struct(r, "struct ErrorResponse",
                       {{"error", false, [&](json::Reader& x) { return x.read_string(out.error); }}});
}

}  // namespace

std::string device_name() { return "Velnor (" + std::string(PLATFORM) + ")"; }

std::string telemetry_platform() { return std::string(PLATFORM) + "-" + std::string(kArch); }

std::string api_base_url() {
#ifdef VELNOR_TESTING
    if (const char* env = std::getenv("VELNOR_API_BASE_URL"); env && *env) return env;
#endif
    return VELNOR_API_BASE_URL;
}

std::string api_url(std::string_view path) { return api_base_url() + std::string(path); }

// insert_or_assign means a key set twice keeps its last value; the value is stored already
// JSON-encoded, so str() can emit it raw.
JsonBody& JsonBody::set(std::string_view key, std::string_view value) {
    std::string v;
    json::append_string(v, value);
    members_.insert_or_assign(std::string(key), std::move(v));
    return *this;
}

JsonBody& JsonBody::set(std::string_view key, bool value) {
    members_.insert_or_assign(std::string(key), value ? "true" : "false");
    return *this;
}

JsonBody& JsonBody::set(std::string_view key, std::int64_t value) {
    std::string v;
    json::append_int(v, value);
    members_.insert_or_assign(std::string(key), std::move(v));
    return *this;
}

// members_ is a std::map, so keys come out in ascending order. For example, set("refresh_token",
// …).set("device_id", …) still emits device_id first.
std::string JsonBody::str() const {
    std::string out;
    json::ObjectWriter w(out);
    for (const auto& [k, v] : members_) w.raw(k, v);
    w.finish();
    return out;
}

// Answers none both when the body cannot be read and when it is not exactly one ErrorResponse
// object.
std::optional<std::string> read_error_response(const http::Response& res) {
    auto body = res.bytes();
    if (!body) return std::nullopt;
    auto e = read_body<ErrorResponse>(*body, read_error);
    if (!e) return std::nullopt;
    return std::move(e->error);
}

std::string error_text(const http::Response& res, std::string_view fallback) {
    return read_error_response(res).value_or(std::string(fallback));
}

// Checked in this order, so an error that matches several kinds gets the first matching text.
std::string network_error_message(const http::Error& e) {
    if (e.is_connect()) return "Unable to connect to server. Please check your internet connection.";
    if (e.is_timeout()) return "Connection timed out. Please try again.";
    if (e.is_request()) return "Failed to send request. Please check your internet connection.";
    return "Network error: " + e.to_string();
}

std::string unable_to_connect(const http::Error& e) { return "Unable to connect to server: " + e.to_string(); }

bool read_server_user(json::Reader& r, ServerUser& out) {
    return read_struct(r, "struct ServerUser",
                       {{"id", false, [&](json::Reader& x) { return x.read_i64(out.id); }},
                        {"email", false, [&](json::Reader& x) { return x.read_string(out.email); }},
                        {"email_verified", false, [&](json::Reader& x) { return x.read_bool(out.email_verified); }}});
}

Result<std::optional<std::string>> get_access_token() { return read_token(keys::AUTH_ACCESS_TOKEN); }

Result<std::optional<std::string>> get_refresh_token() { return read_token(keys::AUTH_REFRESH_TOKEN); }

Result<void> store_auth_data(std::string_view access_token, std::string_view refresh_token, const ServerUser& user) {
    return with_connection([&](Connection& c) -> Result<void> {
        // Tokens are stored first; if that fails, VELNOR_TRY returns before any settings row
        // changes. The old token rows are then emptied, so tokens are not left in settings.
        VELNOR_TRY(queries::store_session_tokens(platform::credential_store(), access_token, refresh_token));
        VELNOR_TRY(queries::set_setting(c, keys::AUTH_ACCESS_TOKEN, ""));
        VELNOR_TRY(queries::set_setting(c, keys::AUTH_REFRESH_TOKEN, ""));
        VELNOR_TRY(queries::set_setting(c, keys::AUTH_USER_ID, std::to_string(user.id)));
        VELNOR_TRY(queries::set_setting(c, keys::AUTH_USER_EMAIL, user.email));
        return queries::set_setting(c, keys::AUTH_EMAIL_VERIFIED, user.email_verified ? "true" : "false");
    });
}

Result<void> store_refreshed_tokens(std::string_view access_token, std::string_view refresh_token) {
    // The connection is unused, but running under with_connection serialises this with the other
    // session operations.
    return with_connection([&](Connection&) {
        return queries::store_session_tokens(platform::credential_store(), access_token, refresh_token);
    });
}

Result<void> clear_auth_data() {
    return with_connection([&](Connection& c) -> Result<void> {
        VELNOR_TRY(queries::clear_session_tokens(platform::credential_store()));
        // The device id is not in this list, so it survives the clearing.
        for (auto key : {keys::AUTH_ACCESS_TOKEN, keys::AUTH_REFRESH_TOKEN, keys::AUTH_USER_ID, keys::AUTH_USER_EMAIL,
                         keys::AUTH_EMAIL_VERIFIED}) {
            VELNOR_TRY(queries::set_setting(c, key, ""));
        }
        return {};
    });
}

std::string new_uuid_v4() {
    uuid_t u;
    uuid_generate_random(u);
    // 36 characters of hyphenated UUID plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

Result<std::string> get_or_create_device_id() {
    return with_connection([](Connection& c) -> Result<std::string> {
        auto stored = queries::get_setting(c, keys::AUTH_DEVICE_ID);
        if (!stored) return std::unexpected(std::move(stored).error());
        // An existing row is returned unchanged; a new id is generated and stored only when there
        // is no row.
        if (*stored) return std::move(**stored);
        std::string id = new_uuid_v4();
        VELNOR_TRY(queries::set_setting(c, keys::AUTH_DEVICE_ID, id));
        return id;
    });
}

Result<std::optional<std::string>> get_device_id() {
    return with_connection([](Connection& c) { return queries::get_setting(c, keys::AUTH_DEVICE_ID); });
}

RefreshOutcome refresh_tokens(DeviceIdSource source, std::string_view used_access_token) {
    // refused stays false, so the caller keeps its session on every failure built here.
    auto fail = [](std::string text) { return RefreshOutcome{std::nullopt, std::move(text), false}; };
    // Held across the whole refresh, including the network request, so concurrent callers queue
    // here rather than sending parallel refreshes.
    std::lock_guard single_flight(refresh_mutex());

    // Another refresh may have replaced the pair while this one waited: use its token. If it was
    // refused instead, the session is gone for this caller too.
    if (auto current = get_access_token(); current.has_value()) {
        // Example: callers A and B both got a 401 with token T. A refreshes and stores T2; B then
        // finds T2 ≠ T and answers T2 without a second request.
        if (*current && **current != used_access_token) return RefreshOutcome{std::move(**current), {}, false};
        // If A's refresh was refused, the stored token is gone and refused_access_token equals T,
        // so B reports expiry too. An empty used token is excluded from this match.
        if (!*current && !used_access_token.empty() && refused_access_token() == used_access_token)
            return RefreshOutcome{std::nullopt, "Session expired, please login again", true};
    }

    // A failed read of the current access token skipped the checks above; the refresh still goes
    // ahead.
    auto refresh_token = get_refresh_token();
    if (!refresh_token) return fail(refresh_token.error().to_string());
    if (!*refresh_token) return fail("No refresh token available");

    std::string device_id;
    if (source == DeviceIdSource::Create) {
        auto id = get_or_create_device_id();
        if (!id) return fail(id.error().to_string());
        device_id = std::move(*id);
    } else {
        auto id = get_device_id();
        if (!id) return fail(id.error().to_string());
        if (!*id) return fail("No device ID");
        device_id = std::move(**id);
    }

    http::Client client;
    std::string body = JsonBody().set("device_id", device_id).set("refresh_token", **refresh_token).str();
    auto res = client.post(api_url("/api/auth/refresh")).json(std::move(body)).send();
    if (!res) return fail(network_error_message(res.error()));
    // A 5xx answer keeps the stored session; any other non-2xx answer is a refusal and clears it.
    if (!res->is_success()) {
        if (is_server_fault(*res)) return fail(error_text(*res, "Token refresh failed"));
        (void)clear_auth_data();  // a failure of this clearing is not reported
        // Recorded under the lock after clearing, so callers waiting with the same token take the
        // refusal branch above.
        refused_access_token() = std::string(used_access_token);
        return RefreshOutcome{std::nullopt, "Session expired, please login again", true};
    }
    auto pair = read_reply<RefreshResponse>(*res, read_refresh_response);
    if (!pair.has_value()) return fail(std::move(pair).error());
    // The new pair is stored before it is answered; a storage failure answers its error text
    // instead of the token.
    auto stored = store_refreshed_tokens(pair->access_token, pair->refresh_token);
    if (!stored) return fail(stored.error().to_string());
    return RefreshOutcome{std::move(pair->access_token), {}, false};
}

Outcome<http::Response> send_authenticated(http::Client& client, const RequestFactory& make) {
    auto token = get_access_token();
    if (!token) return std::unexpected(token.error().to_string());
    if (!*token) return std::unexpected("Not logged in");

    auto first = make(client, **token).send();
    if (!first) return std::unexpected(network_error_message(first.error()));
    // Only a 401 answer triggers a refresh; any other answer, including other non-2xx answers,
    // goes back to the caller.
    if (first->status() != 401) return std::move(first).value();

    // ReadOnly stops the refresh when no device id exists. The token just used is passed so that a
    // refresh already made by another caller is detected.
    auto refreshed = refresh_tokens(DeviceIdSource::ReadOnly, **token);
    if (!refreshed.ok()) return std::unexpected(std::move(refreshed.error));
    // Sent on the same client; its answer is returned even if it is another 401, because there is
    // no further retry.
    auto second = make(client, *refreshed.access_token).send();
    if (!second) return std::unexpected(network_error_message(second.error()));
    return std::move(second).value();
}

}  // namespace velnor::commands::api
