#pragma once
// A framework service (URL opener, dialogs, file system, window state, updater, process control): registered
// by name with the builder, reached by the page as "plugin:<name>|<operation>".
#include <functional>
#include <string>
#include <string_view>

#include "framework/ipc.hpp"

namespace velnor::framework {

struct Service {
    std::string name;
    // Takes one operation call and answers it; returns false for an operation the service does not have.
    std::function<bool(std::string_view operation, CommandRequest& request)> handle;
    // Called when the window starts loading a page (a first load or a reload): what the page before it held
    // through this service is no longer held. Optional.
    std::function<void()> page_loaded = nullptr;
};

}  // namespace velnor::framework
