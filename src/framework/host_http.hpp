#pragma once
// The loopback host: the embedded front end and the calls over HTTP on 127.0.0.1, guarded by a per-run token.
//   GET <path>                 the front end, by the serving rule (no token needed)
//   POST /__ipc/<name>         one call: JSON arguments, or raw bytes with X-Velnor-Args; header X-Velnor-Token
//   GET /__events?token=<t>    the core's events as server-sent events
// Every /__ipc or /__events request without the token, and every request whose Host or Origin names anything
// but the host's own address, is refused with 403 and an empty body. A body must state its length (else 411) and
// may not pass 4 GiB, nor be sent to any path but /__ipc (else 413). Slow and idle connections hold no worker,
// and requests with the token in X-Velnor-Token have workers of their own (see framework/http_connections.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/host.hpp"

namespace velnor::framework {

struct HttpHostOptions {
    std::uint16_t port = 0;  // 0: a free port
    // Receives "http://127.0.0.1:<port>/?token=<token>" once the port is bound, before the setup hook runs.
    // Default: the address as the first line of standard output, flushed at once.
    std::function<void(const std::string& address)> on_address;
};

std::unique_ptr<Host> make_http_host(HttpHostOptions options = {});

}  // namespace velnor::framework
