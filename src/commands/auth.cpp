/*
 * Runs the account commands against the account service and keeps the local session in step with
 * its answers. Sign-in posts the credentials with a device id, stores the returned tokens and
 * user, and answers {"user":...}; registration and both password-reset steps go through
 * message_request, which sends no token. Sign-out tells the service about the stored refresh token
 * when there is one, then clears the local auth data. The session check sends the stored access
 * token to /api/auth/me and, on a 401, refreshes once and asks again; other refusals clear the
 * session unless the service reports its own fault. The read_* functions decode each reply shape
 * through json::read_struct.
 */
#include "commands/auth.hpp"

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/settings.hpp"
#include "platform/credential_store.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::auth {
namespace {

using database::Connection;
using database::connection::with_connection;
namespace keys = database::keys;
namespace queries = database::queries;

// POSTs a JSON body without a session and answers the `message` of a 2xx MessageResponse, the
// `error` of an ErrorResponse, or `fallback`.
CommandResult message_request(std::string_view path, std::string body, std::string_view fallback) {
    http::Client client;
    // No bearer token is attached. A send that fails has no status, so it becomes the connection
    // error before any status is looked at.
    auto res = client.post(api::api_url(path)).json(std::move(body)).send();
    if (!res) return CommandResult::error(api::unable_to_connect(res.error()));
    if (!res->is_success()) return CommandResult::error(api::error_text(*res, fallback));
    auto reply = api::read_reply<MessageResponse>(*res, read_message_response);
    if (!reply.has_value()) return CommandResult::error(reply.error());
    std::string out;
    // The message is written as a JSON string literal, quotes and escapes included, because the
    // command answer is JSON text: Check your email becomes "Check your email".
    json::append_string(out, reply->message);
    return CommandResult::value(std::move(out));
}

CommandResult clear_and_answer_null() {
    // The stored session is cleared first; if clearing fails, the caller gets that error rather
    // than null, so a null answer means the local data really is gone.
    auto cleared = api::clear_auth_data();
    if (!cleared) return CommandResult::error(cleared.error());
    return CommandResult::null();
}

// The identity request refused: signed out, unless the service only failed for a while.
CommandResult identity_refused(const http::Response& res) {
    // A server fault keeps the stored tokens, since the session itself may still be good; any
    // refusal that is_server_fault does not cover is taken as a dead session.
    if (api::is_server_fault(res)) return CommandResult::error(api::error_text(res, "Session check failed"));
    return clear_and_answer_null();
}

}  // namespace

AuthUser to_auth_user(const ServerUser& u) { return AuthUser{u.id, u.email, u.email_verified}; }

// Writes the three fields in the order id, email, email_verified.
std::string to_json(const AuthUser& u) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("id", u.id).field("email", u.email).field("email_verified", u.email_verified);
    w.finish();
    return out;
}

std::string auth_result_json(const AuthUser& u) {
    std::string out;
    json::ObjectWriter w(out);
    // raw inserts the already serialised user object without quoting it, giving
    // {"user":{"id":7,"email":"...","email_verified":false}}.
    w.raw("user", to_json(u));
    w.finish();
    return out;
}

// Each field carries the false flag, as do the backup readers' fields for every value read without
// a read_optional_* reader.
bool read_login_response(json::Reader& r, LoginResponse& out) {
    return json::read_struct(
        r, "struct LoginResponse",
        {{"access_token", false, [&](json::Reader& x) { return x.read_string(out.access_token); }},
         {"refresh_token", false, [&](json::Reader& x) { return x.read_string(out.refresh_token); }},
         {"user", false, [&](json::Reader& x) { return api::read_server_user(x, out.user); }}});
}

bool read_me_response(json::Reader& r, MeResponse& out) {
    return json::read_struct(r, "struct MeResponse",
                            {{"user", false, [&](json::Reader& x) { return api::read_server_user(x, out.user); }}});
}

bool read_message_response(json::Reader& r, MessageResponse& out) {
    return json::read_struct(r, "struct MessageResponse",
                            {{"message", false, [&](json::Reader& x) { return x.read_string(out.message); }}});
}

// Uses DeviceIdSource::Create, whereas the backup module refreshes with DeviceIdSource::ReadOnly.
api::RefreshOutcome refresh_tokens(std::string_view used_access_token) {
    return api::refresh_tokens(api::DeviceIdSource::Create, used_access_token);
}

}  // namespace velnor::commands::auth

namespace velnor::commands::handlers {

using namespace velnor::commands::auth;
namespace api = velnor::commands::api;

CommandResult auth_login(std::string email, std::string password) {
    // The device id is obtained before anything is sent, so a failure to read or create it ends
    // sign-in without a request.
    auto device_id = api::get_or_create_device_id();
    if (!device_id) return CommandResult::error(device_id.error());

    std::string body = api::JsonBody()
                           .set("app_version", api::APP_VERSION)
                           .set("device_id", *device_id)
                           .set("device_name", api::device_name())
                           .set("email", email)
                           .set("password", password)
                           .set("platform", api::PLATFORM)
                           .str();
    http::Client client;
    auto res = client.post(api::api_url("/api/auth/login")).json(std::move(body)).send();
    if (!res) return CommandResult::error(api::unable_to_connect(res.error()));
    if (!res->is_success()) return CommandResult::error(api::error_text(*res, "Login failed"));

    auto reply = api::read_reply<LoginResponse>(*res, read_login_response);
    if (!reply.has_value()) return CommandResult::error(reply.error());
    const LoginResponse& login = *reply;
    // The tokens and user are stored before answering; if storing fails the command reports that
    // error even though the service accepted the credentials.
    auto stored = api::store_auth_data(login.access_token, login.refresh_token, login.user);
    if (!stored) return CommandResult::error(stored.error());
    return CommandResult::value(auth_result_json(to_auth_user(login.user)));
}

CommandResult auth_register(std::string email, std::string password) {
    return message_request("/api/auth/register", api::JsonBody().set("email", email).set("password", password).str(),
                           "Registration failed");
}

CommandResult auth_logout() {
    // A failure to read the refresh token returns at once and leaves the local session in place.
    auto refresh_token = api::get_refresh_token();
    if (!refresh_token) return CommandResult::error(refresh_token.error());
    // Without a stored refresh token no request is made; the local data is still cleared below.
    if (*refresh_token) {
        // The answer, or its absence, changes nothing: the local session ends either way.
        http::Client client;
        (void)client.post(api::api_url("/api/auth/logout"))
            .json(api::JsonBody().set("refresh_token", **refresh_token).str())
            .send();
    }
    return clear_and_answer_null();
}

CommandResult auth_check_session() {
    // Reading the stored token can fail, which answers an error, or find no token, which answers
    // null without any request.
    auto token = api::get_access_token();
    if (!token) return CommandResult::error(token.error());
    if (!*token) return CommandResult::null();

    http::Client client;
    // The URL is kept because the same identity request may be sent a second time after a refresh.
    const std::string url = api::api_url("/api/auth/me");
    auto res = client.get(url).bearer_auth(**token).send();
    if (!res) return CommandResult::error(api::unable_to_connect(res.error()));

    if (res->is_success()) {
        auto me = api::read_reply<MeResponse>(*res, read_me_response);
        if (!me.has_value()) return CommandResult::error(me.error());
        const ServerUser& user = me->user;
        // The user's email and verification flag are written to the settings, the flag as the text
        // "true" or "false"; VELNOR_TRY returns the first write's error without attempting the
        // second.
        auto written = with_connection([&](Connection& c) -> Result<void> {
            VELNOR_TRY(queries::set_setting(c, keys::AUTH_USER_EMAIL, user.email));
            return queries::set_setting(c, keys::AUTH_EMAIL_VERIFIED, user.email_verified ? "true" : "false");
        });
        if (!written) return CommandResult::error(written.error());
        return CommandResult::value(to_json(to_auth_user(user)));
    }
    // Any refusal other than 401 goes to identity_refused; only 401 leads to the refresh below.
    if (res->status() != 401) return identity_refused(*res);

    // 401: one refresh, then one more identity request. Whatever stops the refresh answers null.
    auto refreshed = auth::refresh_tokens(**token);
    // A failed refresh answers null without clearing the stored data.
    if (!refreshed.ok()) return CommandResult::null();
    auto again_token = api::get_access_token();
    if (!again_token) return CommandResult::error(again_token.error());
    // A refresh that succeeds but leaves no stored access token is reported as an error, not as
    // signed out.
    if (!*again_token) return CommandResult::error("No token after refresh");

    // The retry reuses the client and URL with the newly stored token; a second refusal, another
    // 401 included, goes to identity_refused, so a check makes at most one refresh.
    auto again = client.get(url).bearer_auth(**again_token).send();
    if (!again) return CommandResult::error(api::unable_to_connect(again.error()));
    if (!again->is_success()) return identity_refused(*again);
    auto me = api::read_reply<MeResponse>(*again, read_me_response);
    if (!me.has_value()) return CommandResult::error(me.error());
    return CommandResult::value(to_json(to_auth_user(me->user)));
}

CommandResult auth_forgot_password(std::string email) {
    return message_request("/api/auth/forgot-password", api::JsonBody().set("email", email).str(),
                           "Failed to send reset email");
}

CommandResult auth_reset_password(std::string token, std::string password) {
    return message_request("/api/auth/reset-password",
                           api::JsonBody().set("password", password).set("token", token).str(),
                           "Failed to reset password");
}

CommandResult auth_session_storage() {
    // The literals already carry their JSON quotes, so the answer is the JSON string "memory" for
    // a session-only credential store and "keyring" otherwise.
    return CommandResult::value(platform::credential_store().session_only() ? R"("memory")" : R"("keyring")");
}

}  // namespace velnor::commands::handlers
