#include "platform/credential_store.hpp"

#include <cstdlib>

namespace velnor::platform {
namespace {

std::mutex g_mutex;
std::unique_ptr<CredentialStore> g_store;

}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view item) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(AppError::auth(*failure_));
    auto it = items_.find(item);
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
    if (auto it = items_.find(item); it != items_.end()) items_.erase(it);
    return {};
}

void MemoryCredentialStore::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::map<std::string, std::string, std::less<>> MemoryCredentialStore::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

CredentialStore& credential_store() {
    std::lock_guard lock(g_mutex);
    if (!g_store) {
#ifdef VELNOR_TESTING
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
    g_store = std::move(store);
}
#endif

}  // namespace velnor::platform
