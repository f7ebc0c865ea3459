/*
 * Keeps named secrets in a keyring or in process memory. KeyringStore sends each operation to its
 * Keyring until one reports that nobody answered. It then switches for good to its
 * MemoryCredentialStore, which holds every item from then on, so items held in the keyring are no
 * longer read. A refusal by a reachable keyring becomes an Auth error instead. credential_store()
 * builds one process-wide store under g_mutex and returns a reference to it.
 */
#include "platform/credential_store.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velnor::platform {
namespace {

std::mutex g_mutex;
std::unique_ptr<CredentialStore> g_store;

// Example: verb "read", item "token" and text "denied" give "Could not read token in the
// credential store: denied".
AppError refused(const char* verb, std::string_view item, const std::string& text) {
    return AppError::auth("Could not " + std::string(verb) + " " + std::string(item) + " in the credential store: " + text);
}

// The keyring while it answers, process memory from the first time it does not.
class KeyringStore final : public CredentialStore {
public:
    explicit KeyringStore(std::unique_ptr<Keyring> keyring) : keyring_(std::move(keyring)) {}

    Result<std::optional<std::string>> read(std::string_view item) override {
        // The flag is read under the mutex, but the keyring call runs without it, so concurrent
        // callers can both reach the keyring. fall_back keeps only the first cause.
        if (!fallen_back()) {
            auto found = keyring_->lookup(std::string(item));
            if (found) return std::move(*found);
            // Only a failure where nobody answered switches to memory. Any other failure is
            // returned, and the keyring is tried again on the next call.
            if (!found.error().unreachable) return std::unexpected(refused("read", item, found.error().text));
            fall_back(found.error().text);
        }
        return memory_.read(item);
    }

    Result<void> write(std::string_view item, std::string_view secret) override {
        if (!fallen_back()) {
            auto stored = keyring_->store(std::string(item), std::string(secret));
            if (stored) return {};
            if (!stored.error().unreachable) return std::unexpected(refused("store", item, stored.error().text));
            fall_back(stored.error().text);
        }
        // Said once, when the first item is kept in memory (a sign-in), never for reading without a keyring.
        if (!told_.exchange(true)) {
            // told_.exchange lets only one caller print this, even when several writes fall back
            // at once. The cause is the failure text kept by fall_back.
            std::fprintf(stderr, "No Secret Service answered on the session bus (%s): the account session is kept "
                                 "in memory until the application ends\n", cause().c_str());
        }
        return memory_.write(item, secret);
    }

    Result<void> remove(std::string_view item) override {
        if (!fallen_back()) {
            auto cleared = keyring_->clear(std::string(item));
            if (cleared) return {};
            if (!cleared.error().unreachable) return std::unexpected(refused("remove", item, cleared.error().text));
            fall_back(cleared.error().text);
        }
        return memory_.remove(item);
    }

    bool session_only() const override { return fallen_back(); }

private:
    bool fallen_back() const {
        std::lock_guard lock(mutex_);
        return fallen_back_;
    }

    void fall_back(const std::string& cause) {
        std::lock_guard lock(mutex_);
        // Falling back is one-way, and a later cause never replaces the first.
        if (fallen_back_) return;
        fallen_back_ = true;
        cause_ = cause;
    }

    std::string cause() const {
        std::lock_guard lock(mutex_);
        return cause_;
    }

    std::unique_ptr<Keyring> keyring_;
    MemoryCredentialStore memory_;
    mutable std::mutex mutex_;
    bool fallen_back_ = false;
    std::string cause_;
    // Set by the first write after falling back. It is atomic so that exchange alone decides which
    // caller prints.
    std::atomic<bool> told_{false};
};

}  // namespace

std::unique_ptr<CredentialStore> make_keyring_store(std::unique_ptr<Keyring> keyring) {
    return std::make_unique<KeyringStore>(std::move(keyring));
}

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view item) {
    std::lock_guard lock(mutex_);
    // A failure set by fail_with wins over every stored item until fail_with is called with none.
    if (failure_) return std::unexpected(AppError::auth(*failure_));
    auto it = items_.find(item);
    // A missing item is a success holding no value, not an error.
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::write(std::string_view item, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(AppError::auth(*failure_));
    items_.insert_or_assign(std::string(item), std::string(secret));
    return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view item) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(AppError::auth(*failure_));
    // Removing an item that is not there still succeeds.
    if (auto it = items_.find(item); it != items_.end()) items_.erase(it);
    return {};
}

void MemoryCredentialStore::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

// Returns a copy taken under the lock, so the caller gets a snapshot.
std::map<std::string, std::string, std::less<>> MemoryCredentialStore::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

CredentialStore& credential_store() {
    std::lock_guard lock(g_mutex);
    if (!g_store) {
#ifdef VELNOR_TESTING
        // Read only when the store is first made. Later changes to the variable have no effect
        // until the store is reset.
        const char* choice = std::getenv("VELNOR_CREDENTIAL_STORE");
        if (choice && std::string_view(choice) == "memory") {
            g_store = std::make_unique<MemoryCredentialStore>();
            return *g_store;
        }
#endif
        g_store = make_secret_service_store();
    }
    return *g_store;
}

#ifdef VELNOR_TESTING
void set_credential_store_for_testing(std::unique_ptr<CredentialStore> store) {
    std::lock_guard lock(g_mutex);
    // A null store makes the next credential_store() call build the default again.
    g_store = std::move(store);
}
#endif

}  // namespace velnor::platform
