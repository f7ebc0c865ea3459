#pragma once
// Helpers shared by the services' implementations.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/ipc.hpp"

namespace velnor::framework::services::detail {

// "plugin:<service>|<operation>"
inline std::string key(std::string_view service, std::string_view operation) {
    return "plugin:" + std::string(service) + "|" + std::string(operation);
}

// Invalid UTF-8 (a file name from the disk) becomes U+FFFD instead of failing the answer.
inline std::string dump(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The context of the application that delivered the call; none outside an application.
inline const AppContext* context_of(const CommandRequest& request) {
    auto* app = dynamic_cast<Application*>(request.app);
    return app ? &app->context() : nullptr;
}

inline void answer(CommandRequest& request, const nlohmann::json& v) { request.reply(Reply::json(dump(v))); }
inline void fail(CommandRequest& request, std::string text) { request.reply(Reply::error(std::move(text))); }

// "plugin:updater|check is not supported": a granted operation this layer does not implement.
inline void not_supported(CommandRequest& request, std::string_view service, std::string_view operation) {
    fail(request, key(service, operation) + " is not supported");
}

// The argument object of a call (the side arguments of a bytes payload).
inline const nlohmann::json& args(const CommandRequest& request) {
    static const nlohmann::json empty = nlohmann::json::object();
    return request.body.json.is_object() ? request.body.json : empty;
}

// A text member; none when it is absent or null; `error` is set when it has another type.
inline std::optional<std::string> text_arg(const nlohmann::json& o, const char* name, std::string& error) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        error = std::string("invalid args `") + name + "`: expected a string";
        return std::nullopt;
    }
    return it->get<std::string>();
}

inline bool bool_arg(const nlohmann::json& o, const char* name, bool fallback = false) {
    auto it = o.find(name);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace velnor::framework::services::detail
