#pragma once
// The setting of the account-service tests: a fresh record store with an in-memory credential store,
// the fake account service on 127.0.0.1, and the application pointed at it.
#include <cstdlib>
#include <optional>
#include <string>

#include "commands/api_client.hpp"
#include "database/connection.hpp"
#include "database/settings.hpp"
#include "platform/credential_store.hpp"
#include "support/fake_api.hpp"
#include "support/store_fixtures.hpp"

namespace velnor::testing {

class AccountEnv {
public:
    AccountEnv() { ::setenv("VELNOR_API_BASE_URL", api.base_url().c_str(), 1); }
    ~AccountEnv() { ::unsetenv("VELNOR_API_BASE_URL"); }

    platform::MemoryCredentialStore& credentials() {
        return dynamic_cast<platform::MemoryCredentialStore&>(platform::credential_store());
    }
    std::optional<std::string> item(const std::string& name) {
        auto items = credentials().items();
        auto it = items.find(name);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    // The settings row as stored (token keys included), or none.
    std::optional<std::string> row(const std::string& key) {
        auto r = database::connection::with_connection([&](database::Connection& c) -> Result<std::optional<std::string>> {
            auto stmt = c.prepare("SELECT value FROM settings WHERE key = ?");
            if (!stmt) return std::unexpected(std::move(stmt).error());
            VELNOR_TRY(stmt->bind_text(1, key));
            auto step = stmt->step();
            if (!step) return std::unexpected(std::move(step).error());
            if (!*step) return std::optional<std::string>();
            return std::optional<std::string>(std::string(stmt->column_text(0)));
        });
        return r ? *r : std::nullopt;
    }
    void set_row(const std::string& key, const std::string& value) {
        (void)database::connection::with_connection(
            [&](database::Connection& c) { return database::queries::set_setting(c, key, value); });
    }
    // A user of the fake service with a stored session, as after a sign-in.
    Tokens sign_in(const std::string& email = "ann@example.com", std::int64_t* id = nullptr) {
        std::int64_t uid = api.add_user(email, "password-1");
        if (id) *id = uid;
        Tokens t = api.issue_tokens(email);
        (void)commands::api::store_auth_data(t.access_token, t.refresh_token, {uid, email, true});
        set_row("auth_device_id", "11111111-2222-4333-8444-555555555555");
        return t;
    }

    TempStore store;
    FakeApi api;
};

// A base address on which nothing listens.
inline std::string refused_base_url() {
    int port = FakeApi().port();
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace velnor::testing
