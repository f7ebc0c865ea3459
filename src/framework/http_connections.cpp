#include "framework/http_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velnor::framework {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Writes of an answer are gathered up to this size, so that a small answer leaves in one segment.
constexpr std::size_t GATHER_BYTES = 16 * 1024;
// After an answer, unread bytes of the peer are taken and dropped this long before closing, so that closing does
// not reset the connection before the peer has read the answer.
constexpr auto LINGER = std::chrono::milliseconds(200);
constexpr std::size_t LINGER_BYTES = 1024 * 1024;

thread_local bool t_close_after = false;

// The time a client may reuse a kept-alive connection, as answers name it (in whole seconds): half the host's own
// idle close, so that a client that is late to stop reusing it, on a busy machine, still has its next request
// taken well before the close.
time_t reuse_hint(std::chrono::milliseconds idle) { return static_cast<time_t>(idle.count() / 2'000); }

// One connection while the host holds it.
struct Conn {
    int fd = -1;
    std::string buffer;  // bytes received and not yet parsed
    Clock::time_point deadline;
    Clock::time_point since;   // taken by the intake, new or back from a worker, or its next request begun
    std::size_t served = 0;    // requests answered on it
    bool prioritized = false;  // the request whose head has arrived
    // Kept alive after an answer, and nothing of a next request received yet.
    bool idle() const { return served > 0 && buffer.empty(); }
};

void close_socket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool wait_for(int fd, short events, Clock::duration wait);

// Closes a connection that has been answered: the answer is ended first, then what the peer still sends is
// dropped for a moment.
void close_answered(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + LINGER;
    char chunk[4096];
    std::size_t dropped = 0;
    while (dropped < LINGER_BYTES && wait_for(fd, POLLIN, until - Clock::now())) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Answers with a bare status and closes, without waiting for the peer.
void refuse(int fd, std::string_view status) {
    std::string answer = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_socket(fd);
}

// Waits until the socket is ready for `events` or `wait` has passed.
bool wait_for(int fd, short events, Clock::duration wait) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60'000)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Whether the head carries header `name` (matched without regard to case) with exactly `value`; the value is
// compared in constant time.
bool carries(std::string_view head, std::string_view name, std::string_view value) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        const std::size_t start = at + 2;
        at = head.find("\r\n", start);
        std::string_view line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        const auto colon = line.find(':');
        if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        std::string_view given = line.substr(colon + 1);
        while (!given.empty() && (given.front() == ' ' || given.front() == '\t')) given.remove_prefix(1);
        while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
        return given.size() == value.size() && CRYPTO_memcmp(given.data(), value.data(), value.size()) == 0;
    }
    return false;
}

// Just past the empty line that ends a request head, or npos.
std::size_t head_end(const std::string& buffer) {
    auto at = buffer.find("\r\n\r\n");
    return at == std::string::npos ? at : at + 4;
}

bool is_event_stream(std::string_view head) {
    std::string_view line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("GET ")) return false;
    std::string_view target = line.substr(4, line.find(' ', 4) - 4);
    return target.substr(0, target.find('?')) == "/__events";
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// The connection as the HTTP library reads and writes it: bytes already received come first, reads end at a
// deadline, writes wait a bounded time for the peer and end at a deadline. When gathering, small writes are
// held until the next read, a write that would pass GATHER_BYTES, or flush.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(Conn& conn, Clock::time_point read_deadline, Clock::duration write_wait, Clock::time_point write_deadline,
               bool gather)
        : conn_(conn), deadline_(read_deadline), write_wait_(write_wait), write_deadline_(write_deadline), gather_(gather) {}
    ~ConnStream() override { conn_.buffer.erase(0, offset_); }  // what is left belongs to the next request

    bool is_readable() const override {
        if (offset_ < conn_.buffer.size()) return true;
        return flush() && wait_for(conn_.fd, POLLIN, deadline_ - Clock::now());
    }
    bool is_writable() const override { return wait_for(conn_.fd, POLLOUT, write_wait()); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ == conn_.buffer.size()) {
            if (!flush()) return -1;  // the peer may wait for what was written (100 Continue) before it sends
            conn_.buffer.clear();
            offset_ = 0;
            if (!wait_for(conn_.fd, POLLIN, deadline_ - Clock::now())) return -1;
            char chunk[READ_CHUNK];
            ssize_t n;
            do {
                n = ::recv(conn_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            conn_.buffer.assign(chunk, static_cast<std::size_t>(n));
        }
        std::size_t n = std::min(size, conn_.buffer.size() - offset_);
        std::copy_n(conn_.buffer.data() + offset_, n, ptr);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (gather_ && pending_.size() + size <= GATHER_BYTES) {
            pending_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        return flush() && send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }

    // Sends what has been gathered; false when the peer has gone or did not take it in time.
    bool flush() const {
        if (pending_.empty()) return true;
        const bool sent = send_all(pending_.data(), pending_.size());
        pending_.clear();
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, false, ip, port); }
    socket_t socket() const override { return conn_.fd; }

private:
    Clock::duration write_wait() const { return std::min<Clock::duration>(write_wait_, write_deadline_ - Clock::now()); }

    bool send_all(const char* ptr, std::size_t size) const {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(conn_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (Clock::now() >= write_deadline_ || !wait_for(conn_.fd, POLLOUT, write_wait())) return false;
                continue;
            }
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    Conn& conn_;
    Clock::time_point deadline_;
    Clock::duration write_wait_;
    Clock::time_point write_deadline_;
    bool gather_;
    mutable std::string pending_;
    std::size_t offset_ = 0;
};

// Runs each accepted socket's job at once on the accepting thread; the job only hands the socket over.
class HandOver final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

struct GuardedServer::Impl {
    Impl(GuardedServer& s, ConnectionLimits l) : server(s), limits(l) {
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        intake = std::thread([this] { run_intake(); });
        const std::size_t reserved = std::min(limits.priority_workers, limits.workers - std::min<std::size_t>(1, limits.workers));
        for (std::size_t i = 0; i < limits.workers; ++i) workers.emplace_back([this, i, reserved] { run_worker(i < reserved); });
    }

    GuardedServer& server;
    const ConnectionLimits limits;
    std::mutex mutex;
    std::condition_variable work_ready, priority_ready, streams_done, room, answered;
    std::deque<Conn> incoming;     // to the intake: accepted, or back from a worker
    std::deque<Conn> requests;     // to the workers: heads complete
    std::deque<Conn> prioritized;  // the same, prioritized: taken first, and by the reserved workers alone
    std::string priority_name, priority_value;  // the header that prioritizes a request; none when empty
    std::size_t held = 0;       // connections in any state
    std::size_t streams = 0;    // event streams running
    std::size_t admitting = 0;  // new connections waiting for room
    std::size_t serving = 0;    // requests a worker has taken and not yet answered
    bool halting = false;
    bool refusing = false;  // the server is stopping: new connections are refused
    int wake_fd = -1;
#ifdef VELNOR_TESTING
    std::function<void()> turn_hook;  // see on_intake_turn
#endif
    std::thread intake;
    std::vector<std::thread> workers;

    void wake() {
        std::uint64_t one = 1;
        (void)::write(wake_fd, &one, sizeof one);
    }

    // Called with the lock held.
    void release() {
        --held;
        room.notify_one();
    }

    // Takes a new connection once the host holds fewer than its limit; until the intake has made room (see
    // make_room), it waits, and the connections behind it wait in the system's queue.
    bool accept(int fd) {
        // Small answers leave at once instead of waiting for the peer's acknowledgement of the one before.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::unique_lock lock(mutex);
            if (held >= limits.connections && !halting && !refusing) {
                ++admitting;
                wake();
                room.wait(lock, [this] { return halting || refusing || held < limits.connections; });
                --admitting;
            }
            if (halting || refusing) {
                lock.unlock();
                refuse(fd, "503 Service Unavailable");
                return false;
            }
            ++held;
            const auto now = Clock::now();
            incoming.push_back(Conn{fd, {}, now + limits.head_deadline, now, 0, false});
        }
        wake();
        return true;
    }

    void stop_admitting() {
        std::lock_guard lock(mutex);
        refusing = true;
        room.notify_all();
    }

    // Waits until every request whose head has come is answered, for at most `limit`.
    void await_answers(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        answered.wait_for(lock, limit, [this] { return halting || (serving == 0 && requests.empty() && prioritized.empty()); });
    }

    void drop(Conn& c, bool answered = false) {
        if (answered) close_answered(c.fd);
        else close_socket(c.fd);
        std::lock_guard lock(mutex);
        release();
    }

    // A connection whose request head has arrived: to a stream thread or to the workers.
    void route(Conn c) {
        const std::string_view head = std::string_view(c.buffer).substr(0, head_end(c.buffer));
        c.prioritized = !priority_name.empty() && carries(head, priority_name, priority_value);
        std::unique_lock lock(mutex);
        if (!is_event_stream(head)) {
            if (c.prioritized) {
                prioritized.push_back(std::move(c));
                priority_ready.notify_one();
            } else {
                requests.push_back(std::move(c));
            }
            work_ready.notify_one();
            return;
        }
        if (streams >= limits.event_streams) {
            release();
            lock.unlock();
            refuse(c.fd, "503 Service Unavailable");
            return;
        }
        ++streams;
        std::thread([this, c = std::move(c)]() mutable {
            serve(c, true);
            close_answered(c.fd);
            std::lock_guard done(mutex);
            release();
            --streams;
            streams_done.notify_all();
        }).detach();
    }

    // Takes one chunk of what has arrived on the connection; false when the peer has gone.
    static bool receive(Conn& c) {
        char chunk[READ_CHUNK];
        ssize_t n;
        do {
            n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) c.buffer.append(chunk, static_cast<std::size_t>(n));
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    // receive, for a connection the intake holds: once the next request of a kept-alive connection has begun,
    // the connection is no longer idle, and its head has the usual time and grace from now.
    bool take_arrived(Conn& c, Clock::time_point now) const {
        const bool was_idle = c.idle();
        if (!receive(c)) return false;
        if (was_idle && !c.buffer.empty()) {
            c.since = now;
            c.deadline = now + limits.head_deadline;
        }
        return true;
    }

    bool full() {
        std::lock_guard lock(mutex);
        return held >= limits.connections;
    }

    // While a new connection waits for room, closes an idle kept-alive connection, else an unfinished head,
    // either once it has had its grace, the oldest first either way: a browser sends its head at once, so the
    // heads waited for longest are the ones to give up on (the peer's address tells nothing on loopback, where
    // any address of 127/8 is free to take). The grace bounds how fast connections can be made to come and go,
    // and with it how soon a new connection could be pushed out; for a kept-alive connection it leaves its client
    // the time to send its next request. The one chosen is judged on what has arrived by then: a connection whose
    // next request has begun is not idle, and a head that has come whole goes on. Answers when to try again.
    Clock::time_point make_room(std::list<Conn>& waiting) {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (admitting == 0 || held < limits.connections) return Clock::time_point::max();
            }
            auto victim = std::find_if(waiting.begin(), waiting.end(), [](const Conn& c) { return c.idle(); });
            if (victim == waiting.end()) victim = waiting.begin();
            // With none waiting, every held connection is being answered: room comes when one is done.
            if (victim == waiting.end()) return Clock::time_point::max();
            const auto now = Clock::now();
            if (now < victim->since + limits.head_grace) return victim->since + limits.head_grace;
            const bool was_idle = victim->idle();
            if (!take_arrived(*victim, now)) {
                drop(*victim);
            } else if (head_end(victim->buffer) != std::string::npos) {
                route(std::move(*victim));
            } else if (was_idle && !victim->idle()) {
                continue;  // its next request has begun, and with it its head's grace
            } else if (was_idle) {
                drop(*victim);
            } else {
                {
                    std::lock_guard lock(mutex);
                    release();
                }
                refuse(victim->fd, "503 Service Unavailable");
            }
            waiting.erase(victim);
        }
    }

    void run_intake() {
        std::list<Conn> waiting;  // oldest first
        std::vector<pollfd> fds;
        std::vector<std::list<Conn>::iterator> polled;
        for (;;) {
            std::size_t arrived = 0;
#ifdef VELNOR_TESTING
            std::function<void()> hook;
#endif
            {
                std::lock_guard lock(mutex);
                if (halting) break;
                arrived = incoming.size();
                for (auto& c : incoming) waiting.push_back(std::move(c));
                incoming.clear();
#ifdef VELNOR_TESTING
                hook = turn_hook;
#endif
            }
            // What the newcomers have sent already counts before any of them can be chosen to make room.
            for (auto it = std::prev(waiting.end(), static_cast<std::ptrdiff_t>(arrived)); it != waiting.end();) {
                if (it->served == 0 && !receive(*it)) {
                    drop(*it);
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
#ifdef VELNOR_TESTING
            if (hook) hook();
#endif
            const auto now = Clock::now();
            auto next = now + std::chrono::seconds(60);
            // Complete heads (a connection may come back with the next request already received) go on; late
            // ones are closed. A deadline may have passed while the intake did not run (a busy machine), with
            // bytes waiting that it has not read: it is judged on what has arrived by now, so that a connection
            // whose next request has begun is not closed as idle, and a head that has come whole goes on.
            for (auto it = waiting.begin(); it != waiting.end();) {
                Conn& c = *it;
                bool done = head_end(c.buffer) != std::string::npos;
                if (!done && now >= c.deadline) {
                    if (!take_arrived(c, now)) {
                        drop(c);
                        it = waiting.erase(it);
                        continue;
                    }
                    done = head_end(c.buffer) != std::string::npos;
                }
                if (!done && c.buffer.size() > limits.head_bytes) {
                    {
                        std::lock_guard lock(mutex);
                        release();
                    }
                    refuse(c.fd, "431 Request Header Fields Too Large");
                } else if (!done && now >= c.deadline) {
                    drop(c);
                } else if (done) {
                    route(std::move(c));
                } else {
                    next = std::min(next, c.deadline);
                    ++it;
                    continue;
                }
                it = waiting.erase(it);
            }
            next = std::min(next, make_room(waiting));
            fds.assign(1, pollfd{wake_fd, POLLIN, 0});
            polled.clear();
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                fds.push_back(pollfd{it->fd, POLLIN, 0});
                polled.push_back(it);
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;
            std::uint64_t count;
            while (::read(wake_fd, &count, sizeof count) > 0) {
            }
            const auto read_at = Clock::now();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                if (!take_arrived(*polled[i - 1], read_at)) {
                    drop(*polled[i - 1]);
                    waiting.erase(polled[i - 1]);
                }
            }
        }
        for (auto& c : waiting) drop(c);
    }

    // Answers one request of the connection; true when the connection may carry another.
    bool serve(Conn& c, bool last) {
        t_close_after = false;
        // A full host promises no client to keep its connection: one kept alive could be closed to make room just
        // as the client's next request comes.
        const bool close_connection = last || c.served + 1 >= server.keep_alive_max_count_ || full();
        bool connection_closed = false;
        bool ok;
        {
            const auto now = Clock::now();
            // An event stream writes as events come, for as long as it runs.
            const auto write_deadline = last || c.prioritized ? Clock::time_point::max() : now + limits.plain_answer_deadline;
            ConnStream stream(c, now + limits.body_deadline, limits.write_wait, write_deadline, !last);
            ok = server.process_request(stream, close_connection, connection_closed, nullptr);
            ok = stream.flush() && ok;
        }
        ++c.served;
        return ok && !connection_closed && !close_connection && !t_close_after;
    }

    // A reserved worker takes prioritized requests only; any other takes them first.
    void run_worker(bool reserved) {
        for (;;) {
            Conn c;
            {
                std::unique_lock lock(mutex);
                (reserved ? priority_ready : work_ready).wait(lock, [this, reserved] {
                    return halting || !prioritized.empty() || (!reserved && !requests.empty());
                });
                auto& queue = !prioritized.empty() ? prioritized : requests;
                if (queue.empty() || (reserved && &queue != &prioritized)) return;  // halting
                c = std::move(queue.front());
                queue.pop_front();
                ++serving;
            }
            const bool kept = serve(c, false);
            {
                std::lock_guard lock(mutex);
                --serving;
            }
            answered.notify_all();
            if (!kept) {
                drop(c, true);
                continue;
            }
            // Kept alive for a while; a next request already received has its head's time.
            c.since = Clock::now();
            c.deadline = c.since + (c.buffer.empty() ? limits.keep_alive_idle : limits.head_deadline);
            {
                std::lock_guard lock(mutex);
                if (!halting) {
                    incoming.push_back(std::move(c));
                    c.fd = -1;
                }
            }
            if (c.fd >= 0) drop(c);
            else wake();
        }
    }

    void halt() {
        {
            std::lock_guard lock(mutex);
            if (halting) return;
            halting = true;
            room.notify_all();
        }
        wake();
        work_ready.notify_all();
        priority_ready.notify_all();
        if (intake.joinable()) intake.join();
        for (auto& w : workers) w.join();
        workers.clear();
        std::unique_lock lock(mutex);
        streams_done.wait(lock, [this] { return streams == 0; });
        for (auto* queue : {&incoming, &requests, &prioritized}) {
            for (auto& c : *queue) {
                close_socket(c.fd);
                release();
            }
            queue->clear();
        }
        lock.unlock();
        if (wake_fd >= 0) ::close(wake_fd);
        wake_fd = -1;
    }
};

GuardedServer::GuardedServer(ConnectionLimits limits) : impl_(std::make_unique<Impl>(*this, limits)) {
    new_task_queue = [] { return new HandOver(); };
    set_keep_alive_timeout(reuse_hint(limits.keep_alive_idle));  // named in each kept-alive answer
    set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        listening_ = sock;
    });
}

void GuardedServer::use_full_backlog() {
    // A backlog above the system's maximum is cut to it.
    if (listening_ != INVALID_SOCKET) ::listen(listening_, std::numeric_limits<int>::max());
}

GuardedServer::~GuardedServer() { halt(); }

void GuardedServer::halt() { impl_->halt(); }

void GuardedServer::stop() {
    impl_->stop_admitting();
    // The library ends the answers still being written once it stops: those being answered go out whole first.
    impl_->await_answers(impl_->limits.write_wait);
    httplib::Server::stop();
}

void GuardedServer::close_after_answer() { t_close_after = true; }

#ifdef VELNOR_TESTING
void GuardedServer::on_intake_turn(std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->turn_hook = std::move(hook);
}
#endif

void GuardedServer::prioritize(std::string name, std::string value) {
    impl_->priority_name = std::move(name);
    impl_->priority_value = std::move(value);
}

bool GuardedServer::process_and_close_socket(socket_t sock) { return impl_->accept(sock); }

}  // namespace velnor::framework
