#pragma once
// The six framework services the application registers, in registration order.
#include "framework/service.hpp"

namespace velnor::framework::services {

Service opener();        // opens links with the system's default handler
Service dialog();        // open, save and yes/no dialogs
Service fs();            // file access for the page, within the scope of picked paths
Service window_state();  // saves and restores the window's state
Service updater();       // checks for, downloads and installs signed updates
Service process();       // restart and exit

}  // namespace velnor::framework::services
