// The Secret Service keyring (libsecret).
#include <libsecret/secret.h>

#include "platform/credential_store.hpp"

namespace velnor::platform {
namespace {

// Built once as a function-local static, so every call gets the same pointer. Items are matched by
// the service and account string attributes, and the entry with a null name ends the attribute
// list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.velnor.app",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Errors that mean nobody answered: no session bus, or no Secret Service on it.
bool is_unreachable(const GError* e) {
    if (e->domain == G_IO_ERROR) return true;  // connecting to the bus failed
    if (e->domain != G_DBUS_ERROR) return false;
    // These D-Bus errors mean nobody answered: a missing or unowned bus name, no reply, a lost
    // connection, a timeout, or a failed service start. Every other D-Bus error comes from a
    // running keyring.
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_FAILED: return true;
        default: return false;
    }
}

// Takes ownership of e and frees it. A null error yields a reachable failure reading "unknown
// error", which callers treat as a refusal, not as a reason to fall back.
Keyring::Failure failure(GError* e) {
    Keyring::Failure f;
    if (!e) {
        f.text = "unknown error";
        return f;
    }
    f.unreachable = is_unreachable(e);
    f.text = e->message;
    g_error_free(e);
    return f;
}

class SecretServiceKeyring final : public Keyring {
public:
    Answer<std::optional<std::string>> lookup(const std::string& item) override {
        GError* error = nullptr;
        // The attributes are name/value pairs ended by nullptr. CREDENTIAL_SERVICE views a string
        // literal, so its data() is NUL-terminated.
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", CREDENTIAL_SERVICE.data(),
                                                    "account", item.c_str(), nullptr);
        if (error) return std::unexpected(failure(error));
        // No error and no secret means no item matched.
        if (!secret) return std::optional<std::string>();
        std::optional<std::string> out(secret);
        // The text is copied into the std::string before the library's buffer is released.
        secret_password_free(secret);
        return out;
    }

    Answer<void> store(const std::string& item, const std::string& secret) override {
        // The label is only the item's display name in the keyring. Lookups find the item again by
        // its attributes.
        const std::string label = "Velnor " + item;
        GError* error = nullptr;
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                       &error, "service", CREDENTIAL_SERVICE.data(), "account", item.c_str(), nullptr);
        // A false result without an error goes through failure(nullptr) and becomes an unknown,
        // reachable failure.
        if (!ok || error) return std::unexpected(failure(error));
        return {};
    }

    Answer<void> clear(const std::string& item) override {
        GError* error = nullptr;
        // The boolean result is ignored. Finding nothing to clear is not an error, which matches
        // remove counting a missing item as removed.
        secret_password_clear_sync(schema(), nullptr, &error, "service", CREDENTIAL_SERVICE.data(), "account",
                                   item.c_str(), nullptr);
        if (error) return std::unexpected(failure(error));
        return {};
    }
};

}  // namespace

std::unique_ptr<Keyring> make_secret_service_keyring() { return std::make_unique<SecretServiceKeyring>(); }

std::unique_ptr<CredentialStore> make_secret_service_store() { return make_keyring_store(make_secret_service_keyring()); }

}  // namespace velnor::platform
