#include "framework/http_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velnor::framework {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto WRITE_WAIT = std::chrono::seconds(5);  // for the peer to take more of an answer
constexpr std::size_t READ_CHUNK = 64 * 1024;
// After an answer, unread bytes of the peer are taken and dropped this long before closing, so that closing does
// not reset the connection before the peer has read the answer.
constexpr auto LINGER = std::chrono::milliseconds(200);
constexpr std::size_t LINGER_BYTES = 1024 * 1024;

thread_local bool t_close_after = false;

// One connection while the host holds it.
struct Conn {
    int fd = -1;
    std::string buffer;  // bytes received and not yet parsed
    Clock::time_point deadline;
    std::size_t served = 0;  // requests answered on it
    std::string peer;        // the peer's address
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
// deadline, writes wait a bounded time for the peer.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(Conn& conn, Clock::time_point read_deadline) : conn_(conn), deadline_(read_deadline) {}
    ~ConnStream() override { conn_.buffer.erase(0, offset_); }  // what is left belongs to the next request

    bool is_readable() const override {
        return offset_ < conn_.buffer.size() || wait_for(conn_.fd, POLLIN, deadline_ - Clock::now());
    }
    bool is_writable() const override { return wait_for(conn_.fd, POLLOUT, WRITE_WAIT); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ == conn_.buffer.size()) {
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
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(conn_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(conn_.fd, POLLOUT, WRITE_WAIT)) return -1;
                continue;
            }
            if (n <= 0) return -1;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(conn_.fd, false, ip, port); }
    socket_t socket() const override { return conn_.fd; }

private:
    Conn& conn_;
    Clock::time_point deadline_;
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
        for (std::size_t i = 0; i < limits.workers; ++i) workers.emplace_back([this] { run_worker(); });
    }

    GuardedServer& server;
    const ConnectionLimits limits;
    std::mutex mutex;
    std::condition_variable work_ready, streams_done;
    std::deque<Conn> incoming;  // to the intake: accepted, or back from a worker
    std::deque<Conn> requests;  // to the workers: heads complete
    std::size_t held = 0;       // connections in any state
    std::size_t streams = 0;    // event streams running
    bool halting = false;
    int wake_fd = -1;
    std::thread intake;
    std::vector<std::thread> workers;

    void wake() {
        std::uint64_t one = 1;
        (void)::write(wake_fd, &one, sizeof one);
    }

    // Called with the lock held.
    void release() { --held; }

    // Every connection is taken; when the host holds too many, the intake makes room (see make_room).
    bool accept(int fd) {
        Conn c{fd, {}, Clock::now() + limits.head_deadline, 0, {}};
        int port = 0;
        address_of(fd, true, c.peer, port);
        {
            std::lock_guard lock(mutex);
            if (halting) {
                refuse(fd, "503 Service Unavailable");
                return false;
            }
            ++held;
            incoming.push_back(std::move(c));
        }
        wake();
        return true;
    }

    void drop(Conn& c, bool answered = false) {
        if (answered) close_answered(c.fd);
        else close_socket(c.fd);
        std::lock_guard lock(mutex);
        release();
    }

    // A connection whose request head has arrived: to a stream thread or to the workers.
    void route(Conn c) {
        std::unique_lock lock(mutex);
        if (!is_event_stream(std::string_view(c.buffer).substr(0, head_end(c.buffer)))) {
            requests.push_back(std::move(c));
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

    // Closes waiting connections while the host holds more than its limit, and a peer's oldest unfinished
    // heads while it holds more than its share of them. Idle kept-alive connections go first, oldest first;
    // then the oldest unfinished head of the peer that holds the most. The newest connections are the last
    // to go, so a new connection evicts an old one instead of being refused.
    void make_room(std::list<Conn>& waiting) {
        std::map<std::string, std::size_t> unfinished;
        for (const auto& c : waiting) {
            if (!c.idle()) ++unfinished[c.peer];
        }
        const std::size_t share = std::max<std::size_t>(1, limits.connections * limits.peer_share_percent / 100);
        auto close_one = [&](std::list<Conn>::iterator it) {
            if (it->idle()) {
                drop(*it);
            } else {
                --unfinished[it->peer];
                {
                    std::lock_guard lock(mutex);
                    release();
                }
                refuse(it->fd, "503 Service Unavailable");
            }
            waiting.erase(it);
        };
        for (;;) {
            std::size_t now_held;
            {
                std::lock_guard lock(mutex);
                now_held = held;
            }
            auto greedy = std::max_element(unfinished.begin(), unfinished.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            const bool over_share = greedy != unfinished.end() && greedy->second > share;
            if (now_held <= limits.connections && !over_share) return;
            auto victim = waiting.end();
            if (!over_share) victim = std::find_if(waiting.begin(), waiting.end(), [](const Conn& c) { return c.idle(); });
            if (victim == waiting.end() && greedy != unfinished.end()) {
                const std::string& peer = greedy->first;
                victim = std::find_if(waiting.begin(), waiting.end(),
                                      [&](const Conn& c) { return !c.idle() && c.peer == peer; });
            }
            if (victim == waiting.end()) return;  // all held connections are being answered
            close_one(victim);
        }
    }

    void run_intake() {
        std::list<Conn> waiting;  // oldest first
        std::vector<pollfd> fds;
        std::vector<std::list<Conn>::iterator> polled;
        for (;;) {
            std::size_t arrived = 0;
            {
                std::lock_guard lock(mutex);
                if (halting) break;
                arrived = incoming.size();
                for (auto& c : incoming) waiting.push_back(std::move(c));
                incoming.clear();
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
            const auto now = Clock::now();
            auto next = now + std::chrono::seconds(60);
            // Complete heads (a connection may come back with the next request already received) go on; late
            // ones are closed.
            for (auto it = waiting.begin(); it != waiting.end();) {
                Conn& c = *it;
                bool done = head_end(c.buffer) != std::string::npos;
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
            make_room(waiting);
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
                Conn& c = *polled[i - 1];
                const bool was_idle = c.idle();
                if (!receive(c)) {
                    drop(c);
                    waiting.erase(polled[i - 1]);
                    continue;
                }
                // The next request of a kept-alive connection has begun: its head has the usual time.
                if (was_idle && !c.buffer.empty()) c.deadline = std::min(c.deadline, read_at + limits.head_deadline);
            }
        }
        for (auto& c : waiting) drop(c);
    }

    // Answers one request of the connection; true when the connection may carry another.
    bool serve(Conn& c, bool last) {
        t_close_after = false;
        const bool close_connection = last || c.served + 1 >= server.keep_alive_max_count_;
        bool connection_closed = false;
        bool ok;
        {
            ConnStream stream(c, Clock::now() + limits.body_deadline);
            ok = server.process_request(stream, close_connection, connection_closed, nullptr);
        }
        ++c.served;
        return ok && !connection_closed && !close_connection && !t_close_after;
    }

    void run_worker() {
        for (;;) {
            Conn c;
            {
                std::unique_lock lock(mutex);
                work_ready.wait(lock, [this] { return halting || !requests.empty(); });
                if (requests.empty()) return;
                c = std::move(requests.front());
                requests.pop_front();
            }
            if (!serve(c, false)) {
                drop(c, true);
                continue;
            }
            // Kept alive for a while; a next request already received has its head's time.
            c.deadline = Clock::now() + (c.buffer.empty() ? limits.keep_alive_idle : limits.head_deadline);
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
        }
        wake();
        work_ready.notify_all();
        if (intake.joinable()) intake.join();
        for (auto& w : workers) w.join();
        workers.clear();
        std::unique_lock lock(mutex);
        streams_done.wait(lock, [this] { return streams == 0; });
        for (auto* queue : {&incoming, &requests}) {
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

void GuardedServer::close_after_answer() { t_close_after = true; }

bool GuardedServer::process_and_close_socket(socket_t sock) { return impl_->accept(sock); }

}  // namespace velnor::framework
