#pragma once
// The loopback host's connection handling, in place of the HTTP library's one worker per connection, so that no
// local process can stall the host with slow or idle connections:
// - one intake thread waits for the head of every request (request line and headers) without holding a worker,
//   within an overall deadline and a size limit, and keeps answered connections alive for a short while; a
//   deadline is judged on what has arrived by then, so that a request the intake was too busy to read in time
//   is still answered, and answers name a time for reusing their connection well before the intake closes it;
// - a connection beyond the limit waits in the system's queue while the intake makes room: the oldest idle
//   kept-alive connection is closed, else the oldest unfinished head, either once it has had a short grace,
//   whatever its address (any address of 127/8 costs nothing); while the host is full, answers close their
//   connection instead of keeping it, so that no client is promised a connection that may be closed under
//   its next request;
// - a request whose head has arrived goes to a fixed pool of request workers, which read its body, run the
//   handler, answer, and hand the connection back to the intake for its next request; prioritized requests
//   (see prioritize) go first and have workers of their own, and the answer to any other request must be
//   written within a bounded time, so that clients which do not read cannot hold the workers;
// - sockets send at once (TCP_NODELAY), and an answer's head goes out in one send with its body when small;
// - an event stream (GET /__events) runs on a thread of its own, a limited number at once, never on the pool.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

namespace velnor::framework {

struct ConnectionLimits {
    std::size_t workers = 64;           // request workers (each waits for its command's answer)
    // Of `workers`, those that answer prioritized requests only (at least one worker is left for the others).
    std::size_t priority_workers = 16;
    std::size_t connections = 256;      // connections held at once, event streams included
    std::size_t event_streams = 32;     // event streams at once
    std::size_t head_bytes = 64 * 1024;  // request line and headers
    // From the moment a new connection is taken, or a kept-alive one receives its next request's first byte,
    // to the end of that request's head.
    std::chrono::milliseconds head_deadline{2'000};
    // How long an unfinished head, or a kept-alive connection after its answer, is safe from being closed to make
    // room for a new connection.
    std::chrono::milliseconds head_grace{100};
    // How long a connection is kept alive after an answer without a next request. Answers name half of it
    // (Keep-Alive: timeout=, in whole seconds) as the time a client may reuse the connection.
    std::chrono::milliseconds keep_alive_idle{5'000};
    // For reading the body of one request, from the end of its head.
    std::chrono::milliseconds body_deadline{120'000};
    // How long a write waits for the peer to take more of an answer.
    std::chrono::milliseconds write_wait{5'000};
    // For answering a request that is not prioritized, from the end of its head to the answer's last byte.
    std::chrono::milliseconds plain_answer_deadline{2'000};
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits = {});
    ~GuardedServer() override;

    // Stops listening; connections still waiting to be taken are refused, and the requests being answered are
    // answered whole first (for at most ConnectionLimits::write_wait). Hides the library's stop.
    void stop();

    // Ends the intake, the workers and the event streams and closes every connection they hold; call once
    // listen_after_bind has returned. Waits for handlers still running.
    void halt();

    // Once bound: the listening socket's queue of connections not yet taken becomes as long as the system
    // allows (the library asks for 5, so a burst of connections would wait for the peers' retries).
    void use_full_backlog();

    // Requests whose head carries header `name` with exactly `value` are prioritized. Call before listening.
    void prioritize(std::string name, std::string value);

    // From a handler: the connection is closed after this answer instead of waiting for another request
    // (for answers given without reading the request's body).
    static void close_after_answer();

#ifdef VELNOR_TESTING
    // Runs on the intake's thread each time it is about to judge the connections it holds against their
    // deadlines (a hook that blocks there stands for a machine too busy to run the intake).
    void on_intake_turn(std::function<void()> hook);
#endif

private:
    bool process_and_close_socket(socket_t sock) override;  // takes the accepted socket over

    struct Impl;
    std::unique_ptr<Impl> impl_;
    socket_t listening_ = INVALID_SOCKET;
};

}  // namespace velnor::framework
