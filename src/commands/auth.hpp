#pragma once
// The account commands: sign-in, registration, sign-out, the session check and password reset.
// Their command handlers are auth_* in commands/handlers.hpp; this header holds the wire records and
// the session check's own token refresh.
#include <cstdint>
#include <string>

#include "commands/api_client.hpp"

namespace velnor::commands::auth {

using api::ServerUser;

// Sent to the front end: the signed-in user, keys "id", "email", "email_verified".
struct AuthUser {
    std::int64_t id = 0;
    std::string email;
    bool email_verified = false;
};
AuthUser to_auth_user(const ServerUser& u);
std::string to_json(const AuthUser& u);
// The sign-in result: {"user":AuthUser}.
std::string auth_result_json(const AuthUser& u);

struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    ServerUser user;
};
bool read_login_response(json::Reader& r, LoginResponse& out);

struct MeResponse {
    ServerUser user;
};
bool read_me_response(json::Reader& r, MeResponse& out);

struct MessageResponse {
    std::string message;
};
bool read_message_response(json::Reader& r, MessageResponse& out);

// The session check's refresh: a missing device id is created instead of stopping it.
api::RefreshOutcome refresh_tokens(std::string_view used_access_token);

}  // namespace velnor::commands::auth
