#pragma once
// The desktop host: a GTK 3 window per configured window (the application has one, "main") holding a
// WebKitGTK web view. The front end is served from the secure custom scheme velnor://app with the same CSP
// and the same /__ipc/<name> calls as the loopback host; answers are finished on the GTK main loop.
// Navigation stays on velnor://app; a link that asks for a new window with http, https, mailto or tel goes
// to the system's default handler. The window's state is restored at creation and saved at exit.
#include <memory>
#include <string>

#include "framework/host.hpp"

namespace velnor::framework {

// Whether a display can be opened (GTK initialises); the host needs one. `program` becomes the program's name
// and its windows' class (the identifier, which the desktop entry names, so the launcher knows the window).
bool gtk_display_available(const std::string& program);

std::unique_ptr<Host> make_gtk_host();

}  // namespace velnor::framework
