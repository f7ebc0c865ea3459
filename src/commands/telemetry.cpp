/*
 * Keeps one device id in the settings store and sends it, with the application version and
 * platform, in a usage ping that needs no session. get_or_create_device_id holds the connection
 * lock across both the lookup and the write, so two first calls cannot store two different ids.
 * send_telemetry_ping builds the body with ping_body, posts it, and turns a transport failure or a
 * non-success status into an error result.
 */
#include "commands/telemetry.hpp"

#include "commands/api_client.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/settings.hpp"

namespace velnor::commands::telemetry {

Result<std::string> get_or_create_device_id() {
    // The guard lives until the function returns, so a fresh id is written under the same lock
    // that found no row.
    auto guard = database::connection::lock_connection();
    if (!guard) return std::unexpected(std::move(guard).error());
    auto& conn = guard->connection();
    auto stored = database::queries::get_setting(conn, database::keys::AUTH_DEVICE_ID);
    if (!stored) return std::unexpected(std::move(stored).error());
    // An existing id is returned as stored, so every ping from this store carries the same id.
    if (*stored) return std::move(**stored);
    std::string id = api::new_uuid_v4();
    VELNOR_TRY(database::queries::set_setting(conn, database::keys::AUTH_DEVICE_ID, id));
    return id;
}

std::string ping_body(const std::string& device_id) {
    return api::JsonBody()
        .set("app_version", api::APP_VERSION)
        .set("device_id", device_id)
        .set("platform", api::telemetry_platform())
        .str();
}

}  // namespace velnor::commands::telemetry

namespace velnor::commands::handlers {

CommandResult send_telemetry_ping() {
    auto device_id = telemetry::get_or_create_device_id();
    if (!device_id) return CommandResult::error(device_id.error());
    http::Client client;
    auto res = client.post(api::api_url("/api/telemetry/ping")).json(telemetry::ping_body(*device_id)).send();
    if (!res) return CommandResult::error("Telemetry ping failed: " + res.error().to_string());
    // A reply that arrives but is not a success is still a failure, reported with its status text.
    if (!res->is_success()) return CommandResult::error("Telemetry ping returned status: " + http::status_text(res->status()));
    return CommandResult::null();
}

}  // namespace velnor::commands::handlers
