#pragma once
// A host runs the application: it owns the event loop on the main thread and the transport between the
// page and the core. The desktop host shows a window with a web view; the loopback host serves the same
// front end and the same calls over HTTP on 127.0.0.1.
#include "framework/app.hpp"

namespace velnor::framework {

class Host {
public:
    virtual ~Host() = default;
    // On the calling (main) thread: shows the application, runs app.ready(), then delivers the page's calls
    // until the application ends. Returns the exit status.
    virtual int run(Application& app) = 0;
    // Ends run() from any thread.
    virtual void stop() = 0;
};

}  // namespace velnor::framework
