#pragma once
// The loopback host's connection handling, in place of the HTTP library's one worker per connection, so that no
// local process can stall the host with slow or idle connections:
// - one intake thread waits for the head of every request (request line and headers) without holding a worker,
//   within an overall deadline and a size limit, and keeps answered connections alive for a short while;
// - a connection beyond the limit is taken all the same and makes room: the oldest idle kept-alive connection
//   is closed, else the oldest unfinished head of the peer holding the most of them; one peer may hold at most
//   a share of the slots with unfinished heads;
// - a request whose head has arrived goes to a fixed pool of request workers, which read its body, run the
//   handler, answer, and hand the connection back to the intake for its next request;
// - an event stream (GET /__events) runs on a thread of its own, a limited number at once, never on the pool.
#include <chrono>
#include <cstddef>
#include <memory>

#include <httplib.h>

namespace velnor::framework {

struct ConnectionLimits {
    std::size_t workers = 64;           // request workers (each waits for its command's answer)
    std::size_t connections = 256;      // connections held at once, event streams included
    std::size_t event_streams = 32;     // event streams at once
    std::size_t head_bytes = 64 * 1024;  // request line and headers
    // Of `connections`, what one peer address may hold of connections whose request head is unfinished.
    std::size_t peer_share_percent = 50;
    // From the moment a new connection is taken, or a kept-alive one receives its next request's first byte,
    // to the end of that request's head.
    std::chrono::milliseconds head_deadline{2'000};
    // How long a connection is kept alive after an answer without a next request.
    std::chrono::milliseconds keep_alive_idle{5'000};
    // For reading the body of one request, from the end of its head.
    std::chrono::milliseconds body_deadline{120'000};
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits = {});
    ~GuardedServer() override;

    // Ends the intake, the workers and the event streams and closes every connection they hold; call once
    // listen_after_bind has returned. Waits for handlers still running.
    void halt();

    // Once bound: the listening socket's queue of connections not yet taken becomes as long as the system
    // allows (the library asks for 5, so a burst of connections would wait for the peers' retries).
    void use_full_backlog();

    // From a handler: the connection is closed after this answer instead of waiting for another request
    // (for answers given without reading the request's body).
    static void close_after_answer();

private:
    bool process_and_close_socket(socket_t sock) override;  // takes the accepted socket over

    struct Impl;
    std::unique_ptr<Impl> impl_;
    socket_t listening_ = INVALID_SOCKET;
};

}  // namespace velnor::framework
