// Account-service conventions, the session store, the token refresh and authenticated requests,
// against the fake account service on 127.0.0.1.
#include "commands/api_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "commands/auth.hpp"
#include "support/account_env.hpp"

namespace api = velnor::commands::api;
using velnor::commands::auth::MeResponse;
using velnor::commands::auth::read_me_response;
using velnor::testing::AccountEnv;
using velnor::testing::ScriptedReply;

namespace {

TEST(ApiConventions, BodiesAreCompactWithSortedKeys) {
    EXPECT_EQ(api::JsonBody().set("refresh_token", "r").set("device_id", "d").str(),
              R"({"device_id":"d","refresh_token":"r"})");
    EXPECT_EQ(api::JsonBody().set("frequency", "weekly").set("enabled", true).str(),
              R"({"enabled":true,"frequency":"weekly"})");
    EXPECT_EQ(api::JsonBody().set("b", "say \"hi\"\n/é").set("a", std::int64_t{-3}).str(),
              "{\"a\":-3,\"b\":\"say \\\"hi\\\"\\n/é\"}");
    EXPECT_EQ(api::JsonBody().str(), "{}");
}

TEST(ApiConventions, PlatformTextsAndUrls) {
    EXPECT_EQ(api::PLATFORM, "linux");
    EXPECT_EQ(api::device_name(), "Velnor (linux)");
    EXPECT_EQ(api::telemetry_platform(), "linux-x86_64");
    EXPECT_EQ(api::APP_VERSION, "0.6.6");
    ::setenv("VELNOR_API_BASE_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(api::api_url("/api/backup/download/-5"), "http://127.0.0.1:9/api/backup/download/-5");
    ::unsetenv("VELNOR_API_BASE_URL");
    EXPECT_EQ(api::api_base_url(), VELNOR_API_BASE_URL);
}

TEST(ApiConventions, RepliesAreReadStrictly) {
    struct Case {
        const char* body;
        bool readable;
    };
    const Case cases[] = {
        {R"({"id":7,"email":"a@b.c","email_verified":true})", true},
        {R"(  {"email_verified":false,"email":"a@b.c","id":-7,"extra":{"x":[1,{"y":null}]}} )", true},
        {R"([7,"a@b.c",true])", true},
        {R"({"id":9223372036854775807,"email":"","email_verified":false})", true},
        {R"({"id":7,"email":"a@b.c"})", false},                                // missing field
        {R"({"id":7,"id":8,"email":"a@b.c","email_verified":true})", false},   // repeated key
        {R"({"id":2.0,"email":"a@b.c","email_verified":true})", false},        // fraction
        {R"({"id":2e0,"email":"a@b.c","email_verified":true})", false},        // exponent
        {R"({"id":9223372036854775808,"email":"a","email_verified":true})", false},
        {R"({"id":"7","email":"a@b.c","email_verified":true})", false},
        {R"({"id":7,"email":null,"email_verified":true})", false},
        {R"({"id":7,"email":"a@b.c","email_verified":"true"})", false},
        {R"({"id":7,"email":"a@b.c","email_verified":1})", false},
        {R"({"ID":7,"email":"a@b.c","email_verified":true})", false},  // keys match exactly
        {R"({"id":7,"email":"a@b.c","email_verified":true} x)", false},
        {R"({"id":7,"email":"a@b.c","email_verified":true}{})", false},
        {R"([7,"a@b.c"])", false},
        {R"([7,"a@b.c",true,1])", false},
        {"", false},
        {"   ", false},
        {"null", false},
        {"<html>oops</html>", false},
    };
    for (const auto& c : cases) {
        auto u = api::read_body<api::ServerUser>(c.body, api::read_server_user);
        EXPECT_EQ(u.has_value(), c.readable) << c.body;
    }
    auto u = api::read_body<api::ServerUser>(R"({"email_verified":false,"email":" A@b.C ","id":-7})", api::read_server_user);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->id, -7);
    EXPECT_EQ(u->email, " A@b.C ");
    EXPECT_FALSE(u->email_verified);
}

TEST(ApiConventions, ErrorResponsesAndFallbacks) {
    AccountEnv env;
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {500, R"({"error":"Server exploded"})", "Server exploded"},
        {400, R"({"code":42,"error":"Bad thing","detail":{"a":[1]}})", "Bad thing"},
        {401, R"({"error":""})", ""},
        {500, "", "Fallback"},
        {500, "<html><body>502</body></html>", "Fallback"},
        {500, R"({"message":"no error key"})", "Fallback"},
        {500, R"({"error":5})", "Fallback"},
        {500, R"({"error":"a","error":"b"})", "Fallback"},
        {500, R"({"error":"a"} trailing)", "Fallback"},
        {300, R"({"error":"Not success either"})", "Not success either"},
    };
    velnor::http::Client client;
    for (const auto& c : cases) {
        env.api.script("GET", "/e", {c.status, c.body});
        auto res = client.get(api::api_url("/e")).send();
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(api::error_text(*res, "Fallback"), c.want) << c.body;
    }
}

TEST(ApiConventions, TransportFailureTexts) {
    AccountEnv env;
    velnor::http::Client client;
    std::string refused = velnor::testing::refused_base_url() + "/api/sync/pull";
    auto r1 = client.get(refused).send();
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(api::network_error_message(r1.error()), "Unable to connect to server. Please check your internet connection.");
    EXPECT_EQ(api::unable_to_connect(r1.error()), "Unable to connect to server: error sending request for url (" + refused + ")");

    ScriptedReply cut;
    cut.cut = ScriptedReply::Cut::BeforeAnswer;
    env.api.script("GET", "/cut", cut);
    auto r2 = client.get(api::api_url("/cut")).send();
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(api::network_error_message(r2.error()), "Failed to send request. Please check your internet connection.");

    ScriptedReply slow{200, "{}"};
    slow.delay = std::chrono::milliseconds(3000);
    env.api.script("GET", "/slow", slow);
    velnor::http::ClientOptions opts;
    opts.stall_timeout = std::chrono::seconds(1);
    velnor::http::Client impatient(opts);
    auto r3 = impatient.get(api::api_url("/slow")).send();
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(api::network_error_message(r3.error()), "Connection timed out. Please try again.");

    ScriptedReply away{302, ""};
    away.headers = {{"Location", "http://localhost:" + std::to_string(env.api.port()) + "/x"}};
    env.api.script("GET", "/away", away);
    auto r4 = client.get(api::api_url("/away")).send();
    ASSERT_FALSE(r4.has_value());
    EXPECT_EQ(api::network_error_message(r4.error()), "Network error: error following redirect for url (" + api::api_url("/away") + ")");

    auto r5 = client.get(api::api_url("/x")).bearer_auth("a\r\nb").send();
    ASSERT_FALSE(r5.has_value());
    EXPECT_EQ(api::network_error_message(r5.error()), "Network error: builder error");
}

TEST(SessionStore, TokensLiveOnlyInTheCredentialStore) {
    AccountEnv env;
    EXPECT_EQ(*api::get_access_token(), std::nullopt);
    EXPECT_EQ(*api::get_refresh_token(), std::nullopt);
    EXPECT_TRUE(env.credentials().items().empty());

    ASSERT_TRUE(api::store_auth_data("acc-1", "ref-1", {-42, "Ann@Example.com", false}).has_value());
    EXPECT_EQ(*api::get_access_token(), "acc-1");
    EXPECT_EQ(*api::get_refresh_token(), "ref-1");
    EXPECT_EQ(env.item("auth_access_token"), "acc-1");
    EXPECT_EQ(env.row("auth_access_token"), "");
    EXPECT_EQ(env.row("auth_refresh_token"), "");
    EXPECT_EQ(env.row("auth_user_id"), "-42");
    EXPECT_EQ(env.row("auth_user_email"), "Ann@Example.com");
    EXPECT_EQ(env.row("auth_email_verified"), "false");

    ASSERT_TRUE(api::store_auth_data("a", "r", {9223372036854775807, "x", true}).has_value());
    EXPECT_EQ(env.row("auth_user_id"), "9223372036854775807");
    EXPECT_EQ(env.row("auth_email_verified"), "true");

    ASSERT_TRUE(api::store_refreshed_tokens("acc-2", "ref-2").has_value());
    EXPECT_EQ(*api::get_access_token(), "acc-2");
    EXPECT_EQ(env.row("auth_user_email"), "x");

    std::string device = *api::get_or_create_device_id();
    ASSERT_TRUE(api::clear_auth_data().has_value());
    EXPECT_EQ(*api::get_access_token(), std::nullopt);
    EXPECT_EQ(*api::get_refresh_token(), std::nullopt);
    EXPECT_TRUE(env.credentials().items().empty());
    for (const char* key : {"auth_user_id", "auth_user_email", "auth_email_verified", "auth_access_token"})
        EXPECT_EQ(env.row(key), "") << key;
    EXPECT_EQ(*api::get_or_create_device_id(), device);

    // An empty item reads as none.
    ASSERT_TRUE(env.credentials().write("auth_access_token", "").has_value());
    EXPECT_EQ(*api::get_access_token(), std::nullopt);
}

TEST(SessionStore, LegacyTokenRowsMoveIntoTheCredentialStore) {
    AccountEnv env;
    env.set_row("auth_refresh_token", "legacy-refresh");
    EXPECT_EQ(*api::get_refresh_token(), "legacy-refresh");
    EXPECT_EQ(env.item("auth_refresh_token"), "legacy-refresh");
    EXPECT_EQ(env.row("auth_refresh_token"), "");
    EXPECT_EQ(*api::get_refresh_token(), "legacy-refresh");

    // An item already present wins; the row is emptied all the same.
    ASSERT_TRUE(env.credentials().write("auth_access_token", "current").has_value());
    env.set_row("auth_access_token", "old");
    EXPECT_EQ(*api::get_access_token(), "current");
    EXPECT_EQ(env.row("auth_access_token"), "");

    // A failing credential store fails the read with its text and leaves the row.
    env.set_row("auth_access_token", "old-2");
    env.credentials().fail_with("keyring locked");
    auto r = api::get_access_token();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("keyring locked"), std::string::npos);
    env.credentials().fail_with(std::nullopt);
    EXPECT_EQ(env.row("auth_access_token"), "old-2");
}

TEST(SessionStore, DeviceIdIsCreatedOnceAndKept) {
    AccountEnv env;
    EXPECT_EQ(*api::get_device_id(), std::nullopt);
    std::string id = *api::get_or_create_device_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
    for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(*api::get_or_create_device_id(), id);
    EXPECT_EQ(env.row("auth_device_id"), id);

    env.set_row("auth_device_id", "");
    EXPECT_EQ(*api::get_or_create_device_id(), "");
    EXPECT_EQ(env.row("auth_device_id"), "");
}

api::RequestFactory me_request() {
    return [](velnor::http::Client& c, const std::string& token) {
        auto b = c.get(api::api_url("/api/auth/me"));
        b.bearer_auth(token);
        return b;
    };
}

velnor::Outcome<MeResponse> who_am_i() {
    velnor::http::Client client;
    return api::make_authenticated_request<MeResponse>(client, me_request(), read_me_response);
}

TEST(AuthenticatedRequest, NotLoggedInSendsNothing) {
    AccountEnv env;
    auto r = who_am_i();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Not logged in");
    EXPECT_TRUE(env.api.requests().empty());
}

TEST(AuthenticatedRequest, ExpiredTokenIsRefreshedOnceAndTheRequestRetried) {
    AccountEnv env;
    auto old = env.sign_in();
    env.api.expire_access_tokens();

    auto r = who_am_i();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->user.email, "ann@example.com");

    auto me = env.api.requests("GET", "/api/auth/me");
    ASSERT_EQ(me.size(), 2u);
    EXPECT_EQ(me[0].header("Authorization"), "Bearer " + old.access_token);
    std::string fresh = **api::get_access_token();
    EXPECT_NE(fresh, old.access_token);
    EXPECT_EQ(me[1].header("Authorization"), "Bearer " + fresh);

    auto refresh = env.api.requests("POST", "/api/auth/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_FALSE(refresh[0].header("Authorization"));
    EXPECT_EQ(refresh[0].body, R"({"device_id":"11111111-2222-4333-8444-555555555555","refresh_token":")" +
                                   old.refresh_token + "\"}");
    EXPECT_NE(**api::get_refresh_token(), old.refresh_token);
}

TEST(AuthenticatedRequest, RefusedRefreshClearsTheSession) {
    for (int status : {400, 401, 404}) {
        AccountEnv env;
        env.sign_in();
        env.api.expire_access_tokens();
        env.api.script("POST", "/api/auth/refresh", {status, R"({"error":"server text not shown"})"});
        auto r = who_am_i();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Session expired, please login again") << status;
        EXPECT_EQ(*api::get_access_token(), std::nullopt);
        EXPECT_EQ(*api::get_refresh_token(), std::nullopt);
        EXPECT_EQ(env.row("auth_user_email"), "");
        EXPECT_EQ(env.row("auth_device_id"), "11111111-2222-4333-8444-555555555555");
        EXPECT_EQ(env.api.count("GET", "/api/auth/me"), 1u);
        // Signed out now: the next request sends nothing.
        EXPECT_EQ(who_am_i().error(), "Not logged in");
    }
}

TEST(AuthenticatedRequest, RefreshFailuresThatKeepTheSession) {
    struct Case {
        const char* name;
        std::function<void(AccountEnv&)> arrange;
        std::string want;
        bool refresh_sent;
    };
    const Case cases[] = {
        {"no device id", [](AccountEnv& e) { (void)velnor::database::connection::with_connection([](velnor::database::Connection& c) { return c.execute("DELETE FROM settings WHERE key = 'auth_device_id'"); }); (void)e; },
         "No device ID", false},
        {"no refresh token", [](AccountEnv& e) { (void)e.credentials().remove("auth_refresh_token"); },
         "No refresh token available", false},
        {"reply lacks refresh_token", [](AccountEnv& e) { e.api.script("POST", "/api/auth/refresh", {200, R"({"access_token":"x"})"}); },
         "Failed to parse response: error decoding response body", true},
        {"refresh cut", [](AccountEnv& e) { ScriptedReply cut; cut.cut = ScriptedReply::Cut::BeforeAnswer; e.api.script("POST", "/api/auth/refresh", cut); },
         "Failed to send request. Please check your internet connection.", true},
        {"refresh 503", [](AccountEnv& e) { e.api.script("POST", "/api/auth/refresh", {503, R"({"error":"Maintenance"})"}); },
         "Maintenance", true},
        {"refresh 500 html", [](AccountEnv& e) { e.api.script("POST", "/api/auth/refresh", {500, "<html></html>"}); },
         "Token refresh failed", true},
    };
    for (const auto& c : cases) {
        AccountEnv env;
        env.sign_in();
        env.api.expire_access_tokens();
        std::string access = **api::get_access_token();
        std::optional<std::string> refresh = env.item("auth_refresh_token");
        c.arrange(env);
        auto r = who_am_i();
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), c.refresh_sent ? 1u : 0u) << c.name;
        EXPECT_EQ(**api::get_access_token(), access) << c.name;
        EXPECT_EQ(env.row("auth_user_email"), "ann@example.com") << c.name;
    }
}

TEST(AuthenticatedRequest, SecondRefusalIsNotRefreshedAgain) {
    AccountEnv env;
    env.sign_in();
    env.api.script("GET", "/api/auth/me", {401, R"({"error":"first"})"});
    env.api.script("GET", "/api/auth/me", {401, R"({"error":"Token revoked"})"});
    auto r = who_am_i();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Token revoked");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);
    std::string pair = **api::get_access_token();

    env.api.script("GET", "/api/auth/me", {401, ""}, 2);
    auto r2 = who_am_i();
    EXPECT_EQ(r2.error(), "Request failed");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 2u);
    EXPECT_NE(**api::get_access_token(), pair);  // the second refresh's pair stays stored
}

TEST(AuthenticatedRequest, ReplyRuleOnTheFirstAnswer) {
    AccountEnv env;
    env.sign_in();
    env.api.script("GET", "/api/auth/me", {500, R"({"error":"Database down"})"});
    EXPECT_EQ(who_am_i().error(), "Database down");
    env.api.script("GET", "/api/auth/me", {404, "<html></html>"});
    EXPECT_EQ(who_am_i().error(), "Request failed");
    env.api.script("GET", "/api/auth/me", {200, R"({"user":{"id":1,"email":"a"}})"});
    EXPECT_EQ(who_am_i().error(), "Failed to parse response: error decoding response body");
    ScriptedReply cut{200, R"({"user":{"id":1,"email":"a","email_verified":true}})"};
    cut.cut = ScriptedReply::Cut::MidBody;
    env.api.script("GET", "/api/auth/me", cut);
    EXPECT_EQ(who_am_i().error(), "Failed to parse response: request or response body error");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 0u);
}

TEST(AuthenticatedRequest, ConcurrentRefusalsShareOneRefresh) {
    AccountEnv env;
    env.sign_in();
    env.api.expire_access_tokens();
    // Both first requests reach the service before either is answered, so both are refused.
    env.api.hold("GET", "/api/auth/me", 2);
    velnor::Outcome<MeResponse> a, b;
    std::thread ta([&] { a = who_am_i(); });
    std::thread tb([&] { b = who_am_i(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);
    EXPECT_EQ(env.api.count("GET", "/api/auth/me"), 4u);
    EXPECT_TRUE(api::get_access_token()->has_value());
}

TEST(AuthenticatedRequest, ConcurrentRefusalsAfterARefusedRefreshBothEndTheSession) {
    AccountEnv env;
    env.sign_in();
    env.api.expire_all_tokens();
    env.api.hold("GET", "/api/auth/me", 2);
    velnor::Outcome<MeResponse> a, b;
    std::thread ta([&] { a = who_am_i(); });
    std::thread tb([&] { b = who_am_i(); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.error(), "Session expired, please login again");
    EXPECT_EQ(b.error(), "Session expired, please login again");
    EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 1u);
}

}  // namespace
