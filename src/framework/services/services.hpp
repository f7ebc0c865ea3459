#pragma once
// The framework services: the six the application registers, in registration order, and the framework's own
// application-information service. Each answers "plugin:<name>|<operation>" calls that passed the window's
// permission check; a granted operation this layer does not implement answers "<key> is not supported".
#include "framework/service.hpp"

namespace velnor::framework::services {

Service opener();        // open_url: addresses inside the opener's scope, with the system's default handler
Service dialog();        // open, save (each pick joins the file-system scope), ask, confirm, message
Service fs();            // read_dir, read_file, write_file (raw bytes), exists; only inside the scope
Service window_state();  // filename, save_window_state, restore_state
Service updater();       // check, download (progress as "updater-download" events), install
Service process();       // restart (after the host's clean-up) and exit

Service app_information();  // version, name, identifier, bundle_type, framework_version

}  // namespace velnor::framework::services
