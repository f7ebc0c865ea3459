// The settings commands: read, save, list and reset the front end's and the account's settings; and the state
// of the store at start-up, which the shell asks before anything else.
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/settings.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::handlers {

using database::Connection;
using database::connection::with_connection;
using database::connection::with_settings_reader;
namespace queries = database::queries;

// Read at once also while an upgrade of the store runs: the shell needs the theme before it can show anything.
CommandResult get_setting(std::string key) {
    auto r = with_settings_reader([&](Connection& c) { return queries::get_setting(c, key); });
    if (!r) return CommandResult::error(r.error());
    if (!*r) return CommandResult::null();
    std::string out;
    json::append_string(out, **r);
    return CommandResult::value(std::move(out));
}

CommandResult save_setting(std::string key, std::string value) {
    auto r = with_connection([&](Connection& c) { return queries::set_setting(c, key, value); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::null();
}

CommandResult load_settings() {
    auto r = with_settings_reader([](Connection& c) { return queries::get_all_settings(c); });
    if (!r) return CommandResult::error(r.error());
    std::string out;
    json::ObjectWriter w(out);
    for (const auto& [k, v] : *r) w.field(k, v);
    w.finish();
    return CommandResult::value(std::move(out));
}

CommandResult reset_settings() {
    auto r = with_connection([](Connection& c) { return queries::reset_settings(c, platform::credential_store()); });
    if (!r) return CommandResult::error(r.error());
    return CommandResult::null();
}

CommandResult get_database_status() {
    const auto status = database::connection::store_status();
    std::string out;
    json::ObjectWriter w(out);
    w.field("upgrading", status.upgrading).field("done", status.done).field("total", status.total);
    w.finish();
    return CommandResult::value(std::move(out));
}

}  // namespace velnor::commands::handlers
