#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

using velnor::platform::CredentialStore;
using velnor::platform::MemoryCredentialStore;

namespace {

// The behaviour every backend shares: missing items read as none and remove as done.
void round_trip(CredentialStore& store, const std::string& item) {
    ASSERT_TRUE(store.remove(item).has_value());
    auto missing = store.read(item);
    ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_TRUE(store.remove(item).has_value());

    ASSERT_TRUE(store.write(item, "first token").has_value());
    EXPECT_EQ(*store.read(item), "first token");
    auto replaced = store.write(item, "eyJhbGciOi.second-token_ü");
    ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
    EXPECT_EQ(*store.read(item), "eyJhbGciOi.second-token_ü");
    ASSERT_TRUE(store.write(item, "").has_value());
    EXPECT_EQ(*store.read(item), "");
    ASSERT_TRUE(store.remove(item).has_value());
    EXPECT_EQ(*store.read(item), std::nullopt);
}

TEST(MemoryCredentialStore, RoundTripAndItemsAreSeparate) {
    MemoryCredentialStore store;
    round_trip(store, "auth_access_token");
    ASSERT_TRUE(store.write("a", "1").has_value());
    ASSERT_TRUE(store.write("b", "2").has_value());
    EXPECT_EQ(*store.read("a"), "1");
    EXPECT_EQ(*store.read("b"), "2");
}

bool secret_service_run(const char* mode) {
    const char* v = std::getenv("VELNOR_SECRET_SERVICE_TEST");
    return v && std::string_view(v) == mode;
}

// Runs only inside the keyring CTest test, which starts a private session bus with an unlocked keyring.
TEST(SecretServiceStore, RoundTripKeepsTheTokenOnlyInTheSecret) {
    if (!secret_service_run("real")) GTEST_SKIP() << "needs the keyring CTest test's private Secret Service";
    auto store = velnor::platform::make_secret_service_store();
    round_trip(*store, "auth_refresh_token");

    ASSERT_TRUE(store->write("auth_access_token", "secret-value-123").has_value());
    ASSERT_TRUE(store->write("auth_refresh_token", "other-value").has_value());
    EXPECT_EQ(*store->read("auth_access_token"), "secret-value-123");
    EXPECT_EQ(*store->read("auth_refresh_token"), "other-value");

    // What the keyring shows of the item: our service and item name, and the token nowhere but the secret.
    GError* error = nullptr;
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>("auth_access_token"));
    GList* items = secret_service_search_sync(nullptr, nullptr, query,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
    g_hash_table_unref(query);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(g_list_length(items), 1u);
    auto* item = static_cast<SecretItem*>(items->data);
    GHashTable* attrs = secret_item_get_attributes(item);
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "service")), "org.velnor.app");
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        EXPECT_EQ(std::string(static_cast<const char*>(v)).find("secret-value"), std::string::npos)
            << static_cast<const char*>(k);
    }
    gchar* label = secret_item_get_label(item);
    EXPECT_EQ(std::string(label).find("secret-value"), std::string::npos);
    SecretValue* secret = secret_item_get_secret(item);
    ASSERT_NE(secret, nullptr);
    EXPECT_STREQ(secret_value_get_text(secret), "secret-value-123");
    secret_value_unref(secret);
    g_free(label);
    g_hash_table_unref(attrs);
    g_list_free_full(items, g_object_unref);

    ASSERT_TRUE(store->remove("auth_access_token").has_value());
    ASSERT_TRUE(store->remove("auth_refresh_token").has_value());
}

// Runs only inside the keyring CTest test that points the session bus at nothing.
TEST(SecretServiceStore, NoSecretServiceGivesAClearError) {
    if (!secret_service_run("unavailable")) GTEST_SKIP() << "needs the keyring CTest test's absent session bus";
    auto store = velnor::platform::make_secret_service_store();
    auto r = store->read("auth_access_token");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velnor::AppError::Kind::Auth);
    EXPECT_TRUE(r.error().to_string().starts_with(
        "Authentication error: Could not read auth_access_token in the credential store: no Secret Service answered "
        "on the session bus ("))
        << r.error().to_string();
    auto w = store->write("auth_access_token", "tok");
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().to_string().find("no Secret Service answered"), std::string::npos) << w.error().to_string();
    EXPECT_EQ(w.error().to_string().find("tok)"), std::string::npos);
    EXPECT_FALSE(store->remove("auth_access_token").has_value());
}

}  // namespace
