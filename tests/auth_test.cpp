// The account commands against the fake account service on 127.0.0.1.
#include "commands/auth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/handlers.hpp"
#include "support/account_env.hpp"

namespace api = velnor::commands::api;
namespace h = velnor::commands::handlers;
using velnor::CommandResult;
using velnor::testing::AccountEnv;
using velnor::testing::ScriptedReply;

namespace {

const char* kUser = R"({"id":5,"email":"ann@example.com","email_verified":true})";

std::string login_reply(const std::string& user = kUser) {
    return R"({"access_token":"acc-new","refresh_token":"ref-new","user":)" + user + "}";
}

ScriptedReply cut_before_answer() {
    ScriptedReply r;
    r.cut = ScriptedReply::Cut::BeforeAnswer;
    return r;
}

// An answer that is not HTTP at all.
ScriptedReply not_http() {
    ScriptedReply r{200, "SSH-2.0-OpenSSH_9.2\r\n"};
    r.cut = ScriptedReply::Cut::NotHttp;
    return r;
}

void expect_error(const CommandResult& r, const std::string& text) {
    EXPECT_FALSE(r.ok()) << r.json();
    EXPECT_EQ(r.error_text(), text);
}

TEST(AuthLogin, SignsInAndKeepsTheSession) {
    AccountEnv env;
    env.api.add_user("  Ann@Example.com", "pa ss\"word", false);
    auto r = h::auth_login("  Ann@Example.com", "pa ss\"word");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.json(), R"({"user":{"id":1,"email":"  Ann@Example.com","email_verified":false}})");

    std::string device = *env.row("auth_device_id");
    auto sent = env.api.requests("POST", "/api/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"app_version":"0.6.6","device_id":")" + device +
                                R"x(","device_name":"Velnor (linux)","email":"  Ann@Example.com","password":"pa ss\"word","platform":"linux"})x");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].header("Authorization"));

    auto access = env.item("auth_access_token");
    ASSERT_TRUE(access && !access->empty());
    EXPECT_EQ(r.json().find(*access), std::string::npos);
    EXPECT_EQ(env.row("auth_access_token"), "");
    EXPECT_EQ(env.row("auth_refresh_token"), "");
    EXPECT_EQ(env.row("auth_user_id"), "1");
    EXPECT_EQ(env.row("auth_user_email"), "  Ann@Example.com");
    EXPECT_EQ(env.row("auth_email_verified"), "false");

    // Sign-out keeps the device id; the next sign-in sends the same one.
    ASSERT_TRUE(h::auth_logout().ok());
    ASSERT_TRUE(h::auth_login("  Ann@Example.com", "pa ss\"word").ok());
    auto again = nlohmann::json::parse(env.api.requests("POST", "/api/auth/login")[1].body);
    EXPECT_EQ(again["device_id"], device);
}

TEST(AuthLogin, FailuresLeaveTheEarlierSession) {
    struct Case {
        ScriptedReply reply;
        std::string want;
    };
    const std::string parse = "Failed to parse response: error decoding response body";
    ScriptedReply cut_body{200, login_reply()};
    cut_body.cut = ScriptedReply::Cut::MidBody;
    const Case cases[] = {
        {{401, R"({"error":"Invalid email or password"})"}, "Invalid email or password"},
        {{401, R"({"error":""})"}, ""},
        {{401, "<html><body>Unauthorized</body></html>"}, "Login failed"},
        {{401, ""}, "Login failed"},
        {{500, R"({"message":"no error field"})"}, "Login failed"},
        {{200, login_reply(R"({"id":5,"email":"ann@example.com"})")}, parse},
        {{200, login_reply(R"({"id":5.0,"email":"ann@example.com","email_verified":true})")}, parse},
        {{200, login_reply(R"({"id":5,"email":"a","email":"b","email_verified":true})")}, parse},
        {{200, R"({"access_token":"a","access_token":"b","refresh_token":"r","user":)" + std::string(kUser) + "}"}, parse},
        {{200, R"({"refresh_token":"r","user":)" + std::string(kUser) + "}"}, parse},
        {{204, ""}, parse},
        {cut_body, "Failed to parse response: request or response body error"},
    };
    for (const auto& c : cases) {
        AccountEnv env;
        auto old = env.sign_in("old@example.com");
        env.api.script("POST", "/api/auth/login", c.reply);
        auto r = h::auth_login("ann@example.com", "pw");
        expect_error(r, c.want);
        EXPECT_EQ(env.item("auth_access_token"), old.access_token) << c.reply.body;
        EXPECT_EQ(env.row("auth_user_email"), "old@example.com") << c.reply.body;
    }
}

TEST(AuthLogin, ExtraKeysAreDroppedAndAnotherUserIsReplaced) {
    AccountEnv env;
    env.sign_in("old@example.com");
    env.api.script("POST", "/api/auth/login",
                   {200, R"({"x":[1,2],"user":{"plan":"pro","email_verified":true,"email":"ann@example.com","id":5},)"
                         R"("refresh_token":"ref-new","access_token":"acc-new","expires_in":3600})"});
    auto r = h::auth_login("ann@example.com", "pw");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.json(), R"({"user":{"id":5,"email":"ann@example.com","email_verified":true}})");
    EXPECT_EQ(env.item("auth_access_token"), "acc-new");
    EXPECT_EQ(env.item("auth_refresh_token"), "ref-new");
    EXPECT_EQ(env.row("auth_user_id"), "5");
}

TEST(AuthLogin, StoringTheSessionFails) {
    AccountEnv env;
    env.api.add_user("ann@example.com", "password-1");
    (void)velnor::commands::api::get_or_create_device_id();
    env.credentials().fail_with("keyring locked");
    auto r = h::auth_login("ann@example.com", "password-1");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error_text().find("keyring locked"), std::string::npos) << r.error_text();
    env.credentials().fail_with(std::nullopt);
    EXPECT_EQ(*api::get_access_token(), std::nullopt);
    EXPECT_EQ(env.row("auth_user_id"), std::nullopt);
}

TEST(AuthLogin, TransportFailures) {
    AccountEnv env;
    env.api.script("POST", "/api/auth/login", cut_before_answer());
    expect_error(h::auth_login("a@b.c", "pw"),
                 "Unable to connect to server: error sending request for url (" + env.api.base_url() + "/api/auth/login)");

    std::string refused = velnor::testing::refused_base_url();
    ::setenv("VELNOR_API_BASE_URL", refused.c_str(), 1);
    expect_error(h::auth_login("a@b.c", "pw"),
                 "Unable to connect to server: error sending request for url (" + refused + "/api/auth/login)");
    expect_error(h::auth_register("a@b.c", "pw"),
                 "Unable to connect to server: error sending request for url (" + refused + "/api/auth/register)");
    // The device id made before sending stays.
    EXPECT_TRUE(env.row("auth_device_id").has_value());
}

TEST(AuthLogin, DeviceIdFailureSendsNothing) {
    AccountEnv env;
    velnor::testing::exec_sql("DROP TABLE settings");
    auto r = h::auth_login("a@b.c", "pw");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error_text().rfind("Database error: ", 0), 0u) << r.error_text();
    EXPECT_TRUE(env.api.requests().empty());
}

TEST(AuthRegister, AnswersTheServerMessageAndStoresNothing) {
    AccountEnv env;
    auto r = h::auth_register("new@example.com", "long-password");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.json(), R"("Registration successful. Please check your email to verify your account.")");
    EXPECT_EQ(env.api.requests("POST", "/api/auth/register")[0].body,
              R"({"email":"new@example.com","password":"long-password"})");
    EXPECT_TRUE(env.credentials().items().empty());
    EXPECT_EQ(env.row("auth_device_id"), std::nullopt);

    expect_error(h::auth_register("new@example.com", "long-password"), "An account with this email already exists");
    env.api.script("POST", "/api/auth/register", {200, R"({"msg":"no message key"})"});
    expect_error(h::auth_register("x@example.com", "long-password"), "Failed to parse response: error decoding response body");
    env.api.script("POST", "/api/auth/register", {204, ""});
    expect_error(h::auth_register("x@example.com", "long-password"), "Failed to parse response: error decoding response body");
    env.api.script("POST", "/api/auth/register", {502, "<html>Bad Gateway</html>"});
    expect_error(h::auth_register("x@example.com", "long-password"), "Registration failed");
}

TEST(AuthLogout, ClearsTheSessionWhetherOrNotTheServerAnswers) {
    {
        AccountEnv env;
        auto t = env.sign_in();
        ASSERT_TRUE(h::auth_logout().ok());
        auto sent = env.api.requests("POST", "/api/auth/logout");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, R"({"refresh_token":")" + t.refresh_token + "\"}");
        EXPECT_EQ(*api::get_access_token(), std::nullopt);
        EXPECT_EQ(env.row("auth_user_id"), "");
        EXPECT_EQ(env.row("auth_device_id"), "11111111-2222-4333-8444-555555555555");
        // The service ended the session too: its refresh token no longer works.
        velnor::http::Client client;
        auto spent = client.post(api::api_url("/api/auth/refresh"))
                         .json(api::JsonBody().set("device_id", "d").set("refresh_token", t.refresh_token).str())
                         .send();
        ASSERT_TRUE(spent.has_value());
        EXPECT_EQ(spent->status(), 401);
    }
    {
        AccountEnv env;
        env.sign_in();
        std::string refused = velnor::testing::refused_base_url();
        ::setenv("VELNOR_API_BASE_URL", refused.c_str(), 1);
        auto r = h::auth_logout();
        ASSERT_TRUE(r.ok()) << r.error_text();
        EXPECT_EQ(r.json(), "null");
        EXPECT_TRUE(env.credentials().items().empty());
        EXPECT_EQ(env.row("auth_user_email"), "");
    }
    {
        AccountEnv env;
        env.sign_in();
        env.api.script("POST", "/api/auth/logout", {500, "boom"});
        EXPECT_EQ(h::auth_logout().json(), "null");
        EXPECT_TRUE(env.credentials().items().empty());
    }
    {
        AccountEnv env;  // nobody signed in: nothing sent
        EXPECT_EQ(h::auth_logout().json(), "null");
        EXPECT_TRUE(env.api.requests().empty());
    }
    {
        AccountEnv env;
        env.sign_in();
        env.credentials().fail_with("keyring locked");
        auto r = h::auth_logout();
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error_text().find("keyring locked"), std::string::npos);
        env.credentials().fail_with(std::nullopt);
        EXPECT_TRUE(env.api.requests().empty());
        EXPECT_TRUE(api::get_access_token()->has_value());
    }
}

// Every row of the session check's table, by what the service answers.
TEST(AuthCheckSession, StateTable) {
    const std::string parse = "Failed to parse response: error decoding response body";
    const std::string me_ok = R"({"user":{"id":1,"email":"renamed@example.com","email_verified":false}})";
    enum class Session { Unchanged, Cleared, NewPair };
    struct Case {
        const char* name;
        std::vector<ScriptedReply> me;  // scripted identity answers, in order (none: the service's own)
        std::optional<ScriptedReply> refresh;
        bool expire = false;  // the stored access token is refused by the service
        std::string want;     // the answer's JSON, or the error text when want_error
        bool want_error = false;
        Session session = Session::Unchanged;
        bool email_rewritten = false;
    };
    const std::string signed_in_user = R"({"id":1,"email":"ann@example.com","email_verified":true})";
    const Case cases[] = {
        {"2xx readable", {{200, me_ok}}, {}, false, R"({"id":1,"email":"renamed@example.com","email_verified":false})", false,
         Session::Unchanged, true},
        {"2xx service's own", {}, {}, false, signed_in_user, false, Session::Unchanged, true},
        {"2xx unreadable", {{200, R"({"usr":{}})"}}, {}, false, parse, true},
        {"no answer", {cut_before_answer()}, {}, false, "", true},
        {"not HTTP", {not_http()}, {}, false, "", true},
        {"404", {{404, "<html></html>"}}, {}, false, "null", false, Session::Cleared},
        // A server fault is no refusal: the session stays and the check answers the error.
        {"500", {{500, R"({"error":"x"})"}}, {}, false, "x", true},
        {"503 html", {{503, "<html></html>"}}, {}, false, "Session check failed", true},
        {"401 refresh 502", {}, ScriptedReply{502, ""}, true, "null", false, Session::Unchanged},
        {"401 refresh ok, 500", {{401, ""}, {500, ""}}, {}, false, "Session check failed", true, Session::NewPair},
        {"401 refresh refused", {}, ScriptedReply{401, R"({"error":"nope"})"}, true, "null", false, Session::Cleared},
        {"401 refresh fails otherwise", {}, cut_before_answer(), true, "null", false, Session::Unchanged},
        {"401 refresh ok, no answer", {{401, ""}, cut_before_answer()}, {}, false, "", true, Session::NewPair},
        {"401 refresh ok, 2xx", {}, {}, true, signed_in_user, false, Session::NewPair},
        {"401 refresh ok, 2xx unreadable", {{401, ""}, {200, "[]"}}, {}, false, parse, true, Session::NewPair},
        {"401 refresh ok, 403", {{401, ""}, {403, R"({"error":"banned"})"}}, {}, false, "null", false, Session::Cleared},
        {"401 refresh ok, 401 again", {{401, ""}, {401, ""}}, {}, false, "null", false, Session::Cleared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountEnv env;
        auto tokens = env.sign_in();
        for (const auto& r : c.me) env.api.script("GET", "/api/auth/me", r);
        if (c.refresh) env.api.script("POST", "/api/auth/refresh", *c.refresh);
        if (c.expire) env.api.expire_access_tokens();

        auto r = h::auth_check_session();
        if (c.want_error) {
            EXPECT_FALSE(r.ok());
            std::string want = c.want.empty() ? "Unable to connect to server: error sending request for url (" +
                                                    env.api.base_url() + "/api/auth/me)"
                                              : c.want;
            EXPECT_EQ(r.error_text(), want);
        } else {
            ASSERT_TRUE(r.ok()) << r.error_text();
            EXPECT_EQ(r.json(), c.want);
        }
        auto access = env.item("auth_access_token");
        switch (c.session) {
            case Session::Unchanged: EXPECT_EQ(access, tokens.access_token); break;
            case Session::Cleared:
                EXPECT_EQ(access, std::nullopt);
                EXPECT_EQ(env.row("auth_user_id"), "");
                break;
            case Session::NewPair:
                ASSERT_TRUE(access.has_value());
                EXPECT_NE(*access, tokens.access_token);
                EXPECT_NE(env.item("auth_refresh_token"), tokens.refresh_token);
                break;
        }
        if (c.session != Session::Cleared) {
            EXPECT_EQ(env.row("auth_user_email"), c.email_rewritten && !c.me.empty() ? "renamed@example.com" : "ann@example.com");
        }
        if (c.email_rewritten && !c.me.empty()) {
            EXPECT_EQ(env.row("auth_email_verified"), "false");
        }
        EXPECT_EQ(env.row("auth_device_id"), "11111111-2222-4333-8444-555555555555");
        EXPECT_LE(env.api.count("GET", "/api/auth/me"), 2u);
        EXPECT_LE(env.api.count("POST", "/api/auth/refresh"), 1u);
    }
}

TEST(AuthCheckSession, WithoutTokensOrDeviceId) {
    {
        AccountEnv env;  // nobody signed in
        EXPECT_EQ(h::auth_check_session().json(), "null");
        EXPECT_TRUE(env.api.requests().empty());
    }
    {
        AccountEnv env;  // 401 and no refresh token: null, nothing cleared, no refresh sent
        env.sign_in();
        ASSERT_TRUE(env.credentials().remove("auth_refresh_token").has_value());
        env.api.expire_access_tokens();
        EXPECT_EQ(h::auth_check_session().json(), "null");
        EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 0u);
        EXPECT_TRUE(env.item("auth_access_token").has_value());
        EXPECT_EQ(env.row("auth_user_email"), "ann@example.com");
    }
    {
        AccountEnv env;  // 401 and no device id: the session check's refresh creates one
        env.sign_in();
        velnor::testing::exec_sql("DELETE FROM settings WHERE key = 'auth_device_id'");
        env.api.expire_access_tokens();
        auto r = h::auth_check_session();
        ASSERT_TRUE(r.ok()) << r.error_text();
        EXPECT_NE(r.json(), "null");
        auto id = env.row("auth_device_id");
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->size(), 36u);
        EXPECT_NE(env.api.requests("POST", "/api/auth/refresh")[0].body.find(*id), std::string::npos);
        // The identity on this path does not rewrite the user fields.
        EXPECT_EQ(env.row("auth_user_email"), "ann@example.com");
    }
}

TEST(AuthPasswordReset, BothStepsThenSignInWithTheNewPassword) {
    AccountEnv env;
    env.api.add_user("ann@example.com", "old-password");
    auto forgot = h::auth_forgot_password("ann@example.com");
    ASSERT_TRUE(forgot.ok()) << forgot.error_text();
    EXPECT_EQ(forgot.json(), R"("If an account with that email exists, a password reset link has been sent.")");
    EXPECT_EQ(env.api.requests("POST", "/api/auth/forgot-password")[0].body, R"({"email":"ann@example.com"})");

    auto token = env.api.reset_token("ann@example.com");
    ASSERT_TRUE(token.has_value());
    auto reset = h::auth_reset_password(*token, "new-password");
    ASSERT_TRUE(reset.ok()) << reset.error_text();
    EXPECT_EQ(reset.json(), R"("Password has been reset successfully")");
    EXPECT_EQ(env.api.requests("POST", "/api/auth/reset-password")[0].body,
              R"({"password":"new-password","token":")" + *token + "\"}");
    EXPECT_TRUE(env.credentials().items().empty());

    expect_error(h::auth_reset_password(*token, "newer-password"), "Invalid or expired reset token");
    expect_error(h::auth_login("ann@example.com", "old-password"), "Invalid email or password");
    EXPECT_TRUE(h::auth_login("ann@example.com", "new-password").ok());
}

TEST(AuthPasswordReset, Fallbacks) {
    AccountEnv env;
    const std::string parse = "Failed to parse response: error decoding response body";
    env.api.script("POST", "/api/auth/forgot-password", {404, "<html>Not Found</html>"});
    expect_error(h::auth_forgot_password("a@b.c"), "Failed to send reset email");
    env.api.script("POST", "/api/auth/forgot-password", {204, ""});
    expect_error(h::auth_forgot_password("a@b.c"), parse);
    env.api.script("POST", "/api/auth/forgot-password", {429, R"({"error":"Too many requests"})"});
    expect_error(h::auth_forgot_password("a@b.c"), "Too many requests");
    env.api.script("POST", "/api/auth/reset-password", {500, ""});
    expect_error(h::auth_reset_password("t", "p"), "Failed to reset password");
    env.api.script("POST", "/api/auth/reset-password", {200, R"({"message":1})"});
    expect_error(h::auth_reset_password("t", "p"), parse);
    env.api.script("POST", "/api/auth/reset-password", cut_before_answer());
    expect_error(h::auth_reset_password("t", "p"),
                 "Unable to connect to server: error sending request for url (" + env.api.base_url() + "/api/auth/reset-password)");
}

TEST(AuthSecrets, NeverInResultsOrErrorTexts) {
    AccountEnv env;
    env.api.add_user("ann@example.com", "hunter2-password");
    auto login = h::auth_login("ann@example.com", "hunter2-password");
    ASSERT_TRUE(login.ok());
    std::string access = *env.item("auth_access_token");
    std::string refresh = *env.item("auth_refresh_token");
    auto check = h::auth_check_session();
    env.api.script("GET", "/api/auth/me", cut_before_answer());
    auto failed = h::auth_check_session();
    for (const auto* r : {&login, &check, &failed}) {
        for (const std::string& secret : {access, refresh, std::string("hunter2-password")})
            EXPECT_EQ(r->json().find(secret), std::string::npos);
    }
    // A token that is no valid header value is refused before anything is sent, without echoing it.
    ASSERT_TRUE(env.credentials().write("auth_access_token", "tok\r\nX-Evil: 1").has_value());
    env.api.clear_requests();
    auto bad = h::auth_check_session();
    expect_error(bad, "Unable to connect to server: builder error");
    EXPECT_TRUE(env.api.requests().empty());
}

}  // namespace

namespace {

// A keyring nobody answers for, as on a machine without a Secret Service.
class AbsentKeyring : public velnor::platform::Keyring {
public:
    Answer<std::optional<std::string>> lookup(const std::string&) override { return std::unexpected(absent()); }
    Answer<void> store(const std::string&, const std::string&) override { return std::unexpected(absent()); }
    Answer<void> clear(const std::string&) override { return std::unexpected(absent()); }

private:
    static Failure absent() { return {true, "The name org.freedesktop.secrets was not provided by any .service files"}; }
};

TEST(AuthSessionStorage, WithoutAKeyringTheSessionLivesInMemoryForTheRun) {
    AccountEnv env;
    velnor::platform::set_credential_store_for_testing(velnor::platform::make_keyring_store(std::make_unique<AbsentKeyring>()));
    EXPECT_EQ(h::auth_session_storage().json(), R"("keyring")");

    // The start-up check: simply nobody signed in.
    auto check = h::auth_check_session();
    ASSERT_TRUE(check.ok()) << check.error_text();
    EXPECT_EQ(check.json(), "null");
    EXPECT_EQ(h::auth_session_storage().json(), R"("memory")");

    env.api.add_user("ann@example.com", "password-1");
    auto login = h::auth_login("ann@example.com", "password-1");
    ASSERT_TRUE(login.ok()) << login.error_text();
    EXPECT_EQ(h::auth_check_session().json(), R"({"id":1,"email":"ann@example.com","email_verified":true})");
    // Never on disk: the settings rows stay empty.
    EXPECT_EQ(env.row("auth_access_token"), "");
    EXPECT_EQ(env.row("auth_refresh_token"), "");

    ASSERT_TRUE(h::auth_logout().ok());
    EXPECT_EQ(h::auth_check_session().json(), "null");
}

TEST(AuthSessionStorage, WithoutAKeyringATokenAnEarlierVersionLeftInTheSettingsStays) {
    AccountEnv env;
    velnor::platform::set_credential_store_for_testing(velnor::platform::make_keyring_store(std::make_unique<AbsentKeyring>()));
    env.set_row("auth_access_token", "legacy-access");
    auto token = api::get_access_token();
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    EXPECT_EQ(*token, "legacy-access");
    // Moved into memory it would be gone at the next start.
    EXPECT_EQ(env.row("auth_access_token"), "legacy-access");
}

TEST(AuthSessionStorage, AKeyringSessionSaysSo) {
    AccountEnv env;
    env.sign_in();
    EXPECT_EQ(h::auth_session_storage().json(), R"("keyring")");
}

}  // namespace
