/*
 * Tests the credential-store backends against one shared contract: a missing item reads as none,
 * removing it succeeds, and a write replaces the stored value, an empty string included. The
 * in-memory store runs every time. The Secret Service tests run only when an environment variable
 * names their mode. The keyring-backed store is driven by a scripted fake keyring. That fake shows
 * the store switching to memory for the rest of the run once the keyring cannot be reached, and
 * asking it nothing more. A refusal from a running keyring, by contrast, is returned as an error
 * naming the verb and the item.
 */
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <map>

using velnor::platform::CredentialStore;
using velnor::platform::MemoryCredentialStore;

namespace {

// The behaviour every backend shares: missing items read as none and remove as done.
void round_trip(CredentialStore& store, const std::string& item) {
    // Clears anything left over from an earlier run, which matters for a real keyring that
    // persists between runs.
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
    // An empty token is a stored value, so it reads back as "" and not as none.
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

// True only when the variable is set and equals the mode exactly; if it is unset, the test is
// skipped.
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
    // The table copies nothing and frees nothing, so it holds only string literals that outlive
    // it.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>("auth_access_token"));
    // LOAD_SECRETS makes the item's secret available to secret_item_get_secret below; ALL returns
    // every match, not just the first.
    GList* items = secret_service_search_sync(nullptr, nullptr, query,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
    g_hash_table_unref(query);
    ASSERT_EQ(error, nullptr) << error->message;
    // Exactly one item is expected, because the second write of this account replaced the first
    // instead of adding another.
    ASSERT_EQ(g_list_length(items), 1u);
    auto* item = static_cast<SecretItem*>(items->data);
    GHashTable* attrs = secret_item_get_attributes(item);
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "service")), "org.velnor.app");
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, attrs);
    // No attribute value may carry the token, so it can live only in the secret.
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
    // Frees the list and drops one reference from each item in it.
    g_list_free_full(items, g_object_unref);

    ASSERT_TRUE(store->remove("auth_access_token").has_value());
    ASSERT_TRUE(store->remove("auth_refresh_token").has_value());
}

// Runs only inside the keyring CTest test that points the session bus at nothing: the items are kept in process
// memory, and only there.
TEST(SecretServiceStore, NoSecretServiceKeepsTheItemsInMemoryForTheRun) {
    if (!secret_service_run("unavailable")) GTEST_SKIP() << "needs the keyring CTest test's absent session bus";
    auto store = velnor::platform::make_secret_service_store();
    auto r = store->read("auth_access_token");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, std::nullopt);
    // With no bus to reach, the store reports that it keeps items only for this session.
    EXPECT_TRUE(store->session_only());
    round_trip(*store, "auth_access_token");
    ASSERT_TRUE(store->write("auth_refresh_token", "tok").has_value());
    EXPECT_EQ(*store->read("auth_refresh_token"), "tok");
    // Another store of the same process (as after a restart) has nothing: nothing was written anywhere.
    auto other = velnor::platform::make_secret_service_store();
    EXPECT_EQ(*other->read("auth_refresh_token"), std::nullopt);
}

// A keyring that answers as told; it counts what reached it.
class FakeKeyring : public velnor::platform::Keyring {
public:
    // Unreachable and Refuses fail every call: the first with the connect flag set, the second
    // with it clear. The store falls back to memory only in the first case.
    enum class Mode { Answers, Unreachable, Refuses };
    explicit FakeKeyring(Mode mode, int* calls) : mode_(mode), calls_(calls) {}

    Answer<std::optional<std::string>> lookup(const std::string& item) override {
        if (auto f = fails()) return std::unexpected(*f);
        auto it = items_.find(item);
        return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    Answer<void> store(const std::string& item, const std::string& secret) override {
        if (auto f = fails()) return std::unexpected(*f);
        items_[item] = secret;
        return {};
    }
    Answer<void> clear(const std::string& item) override {
        if (auto f = fails()) return std::unexpected(*f);
        items_.erase(item);
        return {};
    }

private:
    // Counts each call before answering, so a test can see whether the store asked the keyring at
    // all.
    std::optional<Failure> fails() {
        ++*calls_;
        if (mode_ == Mode::Unreachable) return Failure{true, "Could not connect: No such file or directory"};
        if (mode_ == Mode::Refuses) return Failure{false, "Cannot create an item in a locked collection"};
        return std::nullopt;
    }
    Mode mode_;
    // Owned by the test; it must outlive the fake, which the store owns.
    int* calls_;
    std::map<std::string, std::string> items_;
};

TEST(KeyringStore, ItemsGoToTheKeyringWhileItAnswers) {
    int calls = 0;
    auto store = velnor::platform::make_keyring_store(std::make_unique<FakeKeyring>(FakeKeyring::Mode::Answers, &calls));
    round_trip(*store, "auth_access_token");
    EXPECT_FALSE(store->session_only());
    EXPECT_GT(calls, 0);
}

TEST(KeyringStore, WithoutAnswerTheItemsLiveInMemoryAndTheKeyringIsNotAskedAgain) {
    int calls = 0;
    auto store = velnor::platform::make_keyring_store(std::make_unique<FakeKeyring>(FakeKeyring::Mode::Unreachable, &calls));
    auto r = store->read("auth_access_token");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_TRUE(store->session_only());
    // One failed call is enough to switch the store to memory.
    EXPECT_EQ(calls, 1);
    round_trip(*store, "auth_refresh_token");
    // The whole round trip then runs in memory without reaching the keyring again.
    EXPECT_EQ(calls, 1);
}

TEST(KeyringStore, ARefusalOfARunningKeyringFailsNamingTheItem) {
    int calls = 0;
    auto store = velnor::platform::make_keyring_store(std::make_unique<FakeKeyring>(FakeKeyring::Mode::Refuses, &calls));
    struct Case {
        const char* verb;
        velnor::Result<void> result;
    };
    auto read = store->read("auth_access_token");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "Authentication error: Could not read auth_access_token in the credential store: "
                                        "Cannot create an item in a locked collection");
    // Both results are computed while the list is built, write first and then remove, before any
    // of them is checked.
    for (const Case& c : {Case{"store", store->write("auth_access_token", "tok")}, Case{"remove", store->remove("auth_access_token")}}) {
        ASSERT_FALSE(c.result.has_value()) << c.verb;
        EXPECT_EQ(c.result.error().to_string(), std::string("Authentication error: Could not ") + c.verb +
                                                   " auth_access_token in the credential store: Cannot create an item in a locked collection");
    }
    // A refusal leaves the store on the keyring, unlike an unreachable keyring.
    EXPECT_FALSE(store->session_only());
}

}  // namespace
