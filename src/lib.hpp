#pragma once
// Process start-up: configures the framework, opens the record store and runs the event loop.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/context.hpp"

namespace velnor {

// Configures, builds and runs the application; never returns (the process exits with the loop's status).
// A start on a data folder that another running instance holds prints "Velnor is already running with this
// data folder" to standard error and ends with status 1 before anything opens; --version and --help take no lock.
[[noreturn]] int run(int argc, char** argv);

// Opens (creating if needed) the record store; on failure prints "Failed to initialize database: {debug}"
// to standard error and stops the process with status 101. The application handle is not used.
void setup_hook(framework::AppHandle& app);

// The builder with everything the application registers, in order: the six services, the managed
// WatcherState, setup_hook and dispatch_command.
framework::Builder make_builder();

// Builds the AppContext on a thread of its own with an 8 MiB stack and waits for it. Stops the process
// when that thread cannot be started or the context cannot be created.
framework::AppContext create_context();

struct Options {
    bool serve = false;      // --serve: the loopback host even when a display is present
    std::uint16_t port = 0;  // --port N
    bool version = false;    // --version: prints "velnor {version}" and exits
    bool help = false;       // --help: prints the usage line and exits
};

inline constexpr const char* USAGE = "usage: velnor [--serve] [--port N] [--version] [--help]";
// The command line; none (with a message in `error`) when it cannot be read.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

}  // namespace velnor
