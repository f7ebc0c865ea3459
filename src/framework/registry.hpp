#pragma once
// The application's commands as one table, and the command handler that routes calls through it.
#include <span>
#include <vector>

#include "framework/command.hpp"
#include "framework/ipc.hpp"

namespace velnor::framework {

// The registry: every application command with its argument keys, types and thread.
const std::vector<CommandSpec>& command_registry();

// The registry entry whose name equals `name` exactly, or nullptr.
const CommandSpec* find_command(std::span<const CommandSpec> registry, std::string_view name);

// Routes one call through `registry`: returns false, leaving the request untouched, for a name the table
// does not hold; otherwise takes the request and answers it once — a task command on the worker pool,
// a main command at once on the calling (main) thread. A handler that throws answers an error text.
bool dispatch(std::span<const CommandSpec> registry, CommandRequest& request);

// The application's command handler: `dispatch` over `command_registry()`.
bool dispatch_command(CommandRequest& request);

// Runs one command with its arguments, turning an exception into the call's error text.
CommandResult run_command(const CommandSpec& spec, const InvokeBody& body, const CommandContext& ctx) noexcept;

}  // namespace velnor::framework
