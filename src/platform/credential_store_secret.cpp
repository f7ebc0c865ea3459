// The Secret Service backend of the credential store (libsecret).
#include <libsecret/secret.h>

#include "platform/credential_store.hpp"

namespace velnor::platform {
namespace {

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

AppError failure(const char* verb, std::string_view item, GError* e) {
    std::string text = std::string("Could not ") + verb + " " + std::string(item) + " in the credential store: ";
    if (!e) {
        text += "unknown error";
    } else if (is_unreachable(e)) {
        text += std::string("no Secret Service answered on the session bus (") + e->message + ")";
    } else {
        text += e->message;
    }
    if (e) g_error_free(e);
    return AppError::auth(std::move(text));
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read(std::string_view item) override {
        const std::string name(item);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", CREDENTIAL_SERVICE.data(),
                                                    "account", name.c_str(), nullptr);
        if (error) return std::unexpected(failure("read", item, error));
        if (!secret) return std::optional<std::string>();
        std::optional<std::string> out(secret);
        secret_password_free(secret);
        return out;
    }

    Result<void> write(std::string_view item, std::string_view secret) override {
        const std::string name(item);
        const std::string text(secret);
        const std::string label = "Velnor " + name;
        GError* error = nullptr;
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                       &error, "service", CREDENTIAL_SERVICE.data(), "account", name.c_str(), nullptr);
        if (!ok || error) return std::unexpected(failure("store", item, error));
        return {};
    }

    Result<void> remove(std::string_view item) override {
        const std::string name(item);
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", CREDENTIAL_SERVICE.data(), "account",
                                   name.c_str(), nullptr);
        if (error) return std::unexpected(failure("remove", item, error));
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace velnor::platform
