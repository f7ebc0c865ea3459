#pragma once
// The platform's credential store: named secret text items of this application, kept outside the
// record database. The desktop backend talks to the Secret Service (libsecret), where each item is
// stored under service "org.velnor.app" with its name as the account attribute and the text only in the
// secret. An in-memory backend serves unit tests.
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
};

// The Secret Service on the session bus. When none answers, every operation fails with an Auth error
// saying so.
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
