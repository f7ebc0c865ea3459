#pragma once
// The application handle: what a command receives from the framework to reach the host (events).
#include <string>
#include <string_view>

namespace velnor::framework {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends one event with its JSON payload to the page (desktop host) or to /__events (loopback host).
    // Callable from any thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace velnor::framework
