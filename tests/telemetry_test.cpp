// The usage ping against the fake account service on 127.0.0.1.
#include "commands/telemetry.hpp"

#include <gtest/gtest.h>

#include "commands/handlers.hpp"
#include "support/account_env.hpp"

namespace h = velnor::commands::handlers;
using velnor::testing::AccountEnv;
using velnor::testing::ScriptedReply;

namespace {

// The first ping creates and stores a 36-character device id and sends it, with app version and
// platform, as a JSON body without an Authorization header; the call's result serialises to
// "null". Later pings and the login request reuse the same stored id.
TEST(TelemetryPing, FirstPingCreatesTheDeviceIdThatSignInReuses) {
    AccountEnv env;
    auto r = h::send_telemetry_ping();
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r.json(), "null");
    auto id = env.row("auth_device_id");
    ASSERT_TRUE(id && id->size() == 36);
    auto sent = env.api.requests("POST", "/api/telemetry/ping");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"app_version":"0.6.6","device_id":")" + *id + R"(","platform":"linux-x86_64"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // The header lookup is empty when the request carried no such header.
    EXPECT_FALSE(sent[0].header("Authorization"));

    ASSERT_TRUE(h::send_telemetry_ping().ok());
    EXPECT_NE(env.api.requests("POST", "/api/telemetry/ping")[1].body.find(*id), std::string::npos);
    env.api.add_user("a@b.c", "password-1");
    ASSERT_TRUE(h::auth_login("a@b.c", "password-1").ok());
    EXPECT_NE(env.api.requests("POST", "/api/auth/login")[0].body.find(*id), std::string::npos);
}

// A stored id is used even when empty: no new id is generated and the row stays empty.
TEST(TelemetryPing, StoredEmptyIdIsSentAsItIs) {
    AccountEnv env;
    env.set_row("auth_device_id", "");
    ASSERT_TRUE(h::send_telemetry_ping().ok());
    EXPECT_EQ(env.api.requests()[0].body, R"({"app_version":"0.6.6","device_id":"","platform":"linux-x86_64"})");
    EXPECT_EQ(env.row("auth_device_id"), "");
}

// Any success status passes, even when the body is not JSON. Other statuses fail with the code and
// its reason phrase, and an unlisted code such as 599 gets "<unknown status code>".
TEST(TelemetryPing, StatusesAreReportedWithTheirReasonPhrase) {
    struct Case {
        int status;
        std::string body;
        std::string want;  // empty: success
    };
    const Case cases[] = {
        {204, "", ""},
        {200, "not even json", ""},
        {401, R"({"error":"no"})", "Telemetry ping returned status: 401 Unauthorized"},
        {503, R"({"error":"maintenance"})", "Telemetry ping returned status: 503 Service Unavailable"},
        {404, "", "Telemetry ping returned status: 404 Not Found"},
        {599, "", "Telemetry ping returned status: 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        AccountEnv env;
        // Signing in makes a token available, so the checks below show the ping ignores it.
        env.sign_in();
        env.api.script("POST", "/api/telemetry/ping", {c.status, c.body});
        auto r = h::send_telemetry_ping();
        if (c.want.empty()) {
            EXPECT_TRUE(r.ok()) << c.status << ": " << r.error_text();
        } else {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.error_text(), c.want);
        }
        // No token is read or refreshed, signed in or not.
        EXPECT_EQ(env.api.count("POST", "/api/auth/refresh"), 0u);
        // Exactly one request per case: the ping itself, with no retry.
        EXPECT_EQ(env.api.requests().size(), 1u);
    }
}

// Three points of failure, each with its own error text. A refused connection names the full
// request URL. A missing settings table fails the device-id read before any request is sent. A
// store that is not open gives a database error.
TEST(TelemetryPing, FailuresBeforeAndDuringTheSend) {
    {
        AccountEnv env;
        std::string refused = velnor::testing::refused_base_url();
        ::setenv("VELNOR_API_BASE_URL", refused.c_str(), 1);
        auto r = h::send_telemetry_ping();
        EXPECT_EQ(r.error_text(), "Telemetry ping failed: error sending request for url (" + refused + "/api/telemetry/ping)");
    }
    {
        AccountEnv env;
        velnor::testing::exec_sql("DROP TABLE settings");
        auto r = h::send_telemetry_ping();
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error_text().rfind("Database error: ", 0), 0u) << r.error_text();
        EXPECT_TRUE(env.api.requests().empty());
    }
    {
        // With the store closed, the device-id lookup fails, so the ping cannot be sent.
        velnor::database::connection::reset_for_testing();  // the store is not open
        auto r = h::send_telemetry_ping();
        EXPECT_EQ(r.error_text(), "Database error: Query is not read-only");
    }
}

}  // namespace
