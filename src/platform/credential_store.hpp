#pragma once
// The platform's credential store: named secret text items of this application, kept outside the
// record database. The desktop backend talks to the Secret Service (libsecret), where each item is
// stored under service "org.velnor.app" with its name as the account attribute and the text only in the
// secret. Where no Secret Service answers (a headless machine), the items live in process memory for the
// life of the process and are never written anywhere. An in-memory backend serves unit tests.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velnor::platform {

inline constexpr std::string_view CREDENTIAL_SERVICE = "org.velnor.app";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The item's text, or none when there is no such item.
    virtual Result<std::optional<std::string>> read(std::string_view item) = 0;
    // Adds the item or replaces its text.
    virtual Result<void> write(std::string_view item, std::string_view secret) = 0;
    // Removes the item; an item that does not exist counts as removed.
    virtual Result<void> remove(std::string_view item) = 0;
    // Whether the items live only in this process (no keyring answered): they are gone when it ends.
    virtual bool session_only() const { return false; }
};

// A keyring as the credential store uses it. A failure tells whether nobody answered (no session bus, no
// Secret Service on it) or a keyring that runs refused.
class Keyring {
public:
    struct Failure {
        bool unreachable = false;
        std::string text;
    };
    template <class T>
    using Answer = std::expected<T, Failure>;

    virtual ~Keyring() = default;
    // The item's text, or none when there is no such item.
    virtual Answer<std::optional<std::string>> lookup(const std::string& item) = 0;
    virtual Answer<void> store(const std::string& item, const std::string& secret) = 0;
    virtual Answer<void> clear(const std::string& item) = 0;
};

// The Secret Service on the session bus.
std::unique_ptr<Keyring> make_secret_service_keyring();

// Items in the keyring while it answers. Once it reports that nobody answered, every item lives in process
// memory for the rest of the process (session_only() is then true); a refusal by a running keyring fails
// the operation with an Auth error naming the item.
std::unique_ptr<CredentialStore> make_keyring_store(std::unique_ptr<Keyring> keyring);

// make_keyring_store over the Secret Service.
std::unique_ptr<CredentialStore> make_secret_service_store();

// Items in process memory. fail_with() makes every later operation fail with that text (for tests of
// failure paths); none restores normal service.
class MemoryCredentialStore : public CredentialStore {
public:
    Result<std::optional<std::string>> read(std::string_view item) override;
    Result<void> write(std::string_view item, std::string_view secret) override;
    Result<void> remove(std::string_view item) override;

    void fail_with(std::optional<std::string> text);
    std::map<std::string, std::string, std::less<>> items() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
    std::optional<std::string> failure_;
};

// The process's credential store, made on first use: the Secret Service backend. A testing build uses
// the in-memory backend instead when VELNOR_CREDENTIAL_STORE is "memory".
CredentialStore& credential_store();

#ifdef VELNOR_TESTING
// Replaces the process's credential store (none: back to the default on next use).
void set_credential_store_for_testing(std::unique_ptr<CredentialStore> store);
#endif

}  // namespace velnor::platform
