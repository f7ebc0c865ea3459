#pragma once
// Process start-up: configures the framework, opens the record store and runs the event loop.

namespace velnor {

int run(int argc, char** argv);

}  // namespace velnor
