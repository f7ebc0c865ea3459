// Sign-in and sign-out with the real Secret Service as the credential store. Runs only inside the
// keyring CTest test, which provides a private session bus with an unlocked keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/api_client.hpp"
#include "commands/handlers.hpp"
#include "support/account_env.hpp"

namespace h = velnor::commands::handlers;

namespace {

TEST(KeyringSession, SignInKeepsTokensInTheSecretService) {
    const char* mode = std::getenv("VELNOR_SECRET_SERVICE_TEST");
    if (!mode || std::string_view(mode) != "real") GTEST_SKIP() << "needs the keyring CTest test's Secret Service";
    velnor::testing::AccountEnv env;
    velnor::platform::set_credential_store_for_testing(velnor::platform::make_secret_service_store());

    env.api.add_user("ann@example.com", "password-1");
    auto r = h::auth_login("ann@example.com", "password-1");
    ASSERT_TRUE(r.ok()) << r.error_text();
    auto access = velnor::commands::api::get_access_token();
    ASSERT_TRUE(access.has_value()) << access.error().to_string();
    ASSERT_TRUE(access->has_value());
    EXPECT_EQ(env.row("auth_access_token"), "");
    EXPECT_EQ(env.row("auth_refresh_token"), "");
    EXPECT_EQ(h::auth_check_session().json(), R"({"id":1,"email":"ann@example.com","email_verified":true})");

    // A fresh store object reads the same items back from the keyring.
    velnor::platform::set_credential_store_for_testing(velnor::platform::make_secret_service_store());
    EXPECT_EQ(*velnor::commands::api::get_access_token(), *access);

    ASSERT_TRUE(h::auth_logout().ok());
    EXPECT_EQ(*velnor::commands::api::get_access_token(), std::nullopt);
    EXPECT_EQ(*velnor::commands::api::get_refresh_token(), std::nullopt);
}

}  // namespace
