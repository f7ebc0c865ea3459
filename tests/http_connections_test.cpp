// The loopback host's connection handling with small limits, over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/http_connections.hpp"

using namespace velnor::framework;
using namespace std::chrono_literals;

namespace {

constexpr auto GUARD = 30s;  // only against a hang; never a timing assertion
constexpr std::size_t BIG = 32u << 20;

class Raw {
public:
    // `window`: a small receive buffer, for a client that takes its answer slowly or not at all.
    explicit Raw(int port, const char* from = "127.0.0.1", int window = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (window > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;

    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Bytes until `enough` holds for them, the peer closes, or the guard passes.
    template <class Enough>
    std::string read_until(Enough enough) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + GUARD;
        while (!enough(out) && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // What has arrived by now, without waiting.
    std::string take() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
        return out;
    }
    // At most `n` bytes of what has arrived, without waiting.
    std::string sip(std::size_t n) {
        std::string out(n, '\0');
        ssize_t got = ::recv(fd_, out.data(), n, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
    // Whether anything has arrived.
    bool received() const {
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    std::string read_to_end() {
        return read_until([](const std::string&) { return false; });
    }
    // Waits until the peer's system has taken everything sent (acknowledged it), so that it waits there to be read.
    bool taken() const {
        const auto until = std::chrono::steady_clock::now() + GUARD;
        int unacknowledged = 0;
        while (::ioctl(fd_, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        return unacknowledged == 0;
    }
    // Whether the peer has closed the connection (read so far).
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Holds the intake, once armed, at its next turn until released: a machine too busy to run it, while clients and
// clocks go on.
class Hold {
public:
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = !ended_;
    }
    // Usable again, for the next server.
    void begin() {
        std::lock_guard lock(mutex_);
        ended_ = false;
    }
    // Waits until the intake is held.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, GUARD, [this] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }
    // Releases the intake for good.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        armed_ = false;
        changed_.notify_all();
    }
    // On the intake's thread.
    void turn() {
        std::unique_lock lock(mutex_);
        if (!armed_) return;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !armed_; });
        holding_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false, holding_ = false, ended_ = false;
};

class Connections : public ::testing::Test {
protected:
    void start(ConnectionLimits limits) {
        stopping_ = false;
        hold_.begin();
        server_ = std::make_unique<GuardedServer>(limits);
        server_->on_intake_turn([this] { hold_.turn(); });
        server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        // Answered like /hello; the intake is held from its next turn on, the one that takes this connection back.
        server_->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
            hold_.arm();
            res.set_content("hi", "text/plain");
        });
        // Far more than the system buffers for a connection whose peer does not read.
        server_->Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(BIG, 'b'), "text/plain"); });
        server_->prioritize("X-Token", "secret");
        server_->Get("/__events", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                while (!stopping_) std::this_thread::sleep_for(10ms);
                sink.done();
                return true;
            });
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        server_->use_full_backlog();
        listener_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override { finish(); }
    // Ends the server started last.
    void finish() {
        stopping_ = true;
        hold_.end();
        if (server_) server_->stop();
        if (listener_.joinable()) listener_.join();
        if (server_) server_->halt();
        server_.reset();
    }
    std::string get(const char* path, const char* extra = "") {
        return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }
    static auto answers(std::size_t n) {
        return [n](const std::string& s) { return count_of(s, "\r\n\r\nhi") >= n; };
    }

    Hold hold_;
    std::unique_ptr<GuardedServer> server_;
    std::thread listener_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
};

}  // namespace

TEST_F(Connections, AConnectionCarriesItsNextRequestsPipelinedOrLater) {
    start({});
    Raw c(port_);
    ASSERT_TRUE(c.send(get("/hello") + get("/hold")));
    EXPECT_EQ(count_of(c.read_until(answers(2)), "HTTP/1.1 200 OK"), 2u);
    // Idle between requests: back with the intake (held at the turn that took it back), which keeps it.
    ASSERT_TRUE(hold_.wait_held());
    hold_.release();
    ASSERT_TRUE(c.send(get("/hello", "Connection: close\r\n")));
    std::string last = c.read_to_end();
    EXPECT_EQ(count_of(last, "HTTP/1.1 200 OK"), 1u) << last;
    EXPECT_TRUE(c.closed());
}

TEST_F(Connections, AHeadThatDoesNotArriveInTimeIsCutOffWithoutAnAnswer) {
    ConnectionLimits limits;
    limits.head_deadline = 300ms;
    start(limits);
    Raw idle(port_);
    Raw trickle(port_);
    ASSERT_TRUE(trickle.send("GET /hello HTTP/1.1\r\nX-Slow: "));
    std::string got;
    const auto until = std::chrono::steady_clock::now() + GUARD;
    while (!trickle.closed() && std::chrono::steady_clock::now() < until) {
        trickle.send("x");  // every byte would restart a per-read time-out
        std::this_thread::sleep_for(20ms);
        got += trickle.take();
    }
    EXPECT_TRUE(trickle.closed());
    EXPECT_EQ(got, "");
    EXPECT_EQ(idle.read_to_end(), "");
    EXPECT_TRUE(idle.closed());
}

// A deadline that passes while the intake does not run (a busy machine) is judged on what has arrived by then:
// a request whose head waits there whole is answered, on a new connection, as the next request of a kept-alive
// one just after its idle close was due, or in two parts either side of the intake's last read.
TEST_F(Connections, ARequestWaitingWhenItsDeadlinePassesIsAnswered) {
    struct Case {
        const char* what;
        std::chrono::milliseconds head_deadline, keep_alive_idle;
        std::string first;  // sent while the intake is held past the new connection's head deadline
        std::string next;   // if any: the rest of the next request, sent while the intake is held past its deadline
    };
    const Case cases[] = {
        {"a new connection's head", 0ms, GUARD, get("/hello"), ""},
        {"the next request of a kept-alive connection", GUARD, 0ms, get("/hold"), get("/hello")},
        {"a head begun before the last read", 0ms, GUARD, get("/hold") + "GET /hello HTTP/1.1\r\n", "Host: 127.0.0.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionLimits limits;
        limits.head_deadline = c.head_deadline;
        limits.keep_alive_idle = c.keep_alive_idle;
        start(limits);
        hold_.arm();
        Raw conn(port_);  // taken while the intake runs its next turn, where it is held
        ASSERT_TRUE(hold_.wait_held());
        ASSERT_TRUE(conn.send(c.first));
        ASSERT_TRUE(conn.taken());
        hold_.release();
        std::string got = conn.read_until(answers(1));
        if (!c.next.empty()) {
            ASSERT_TRUE(hold_.wait_held());  // with the connection back from its answer
            ASSERT_TRUE(conn.send(c.next));
            ASSERT_TRUE(conn.taken());
            hold_.release();
            got += conn.read_until(answers(1));
        }
        EXPECT_EQ(count_of(got, "\r\n\r\nhi"), c.next.empty() ? 1u : 2u) << got;
        finish();
    }
}

// A full host makes room for a newcomer instead of refusing it: the idle kept-alive connections go first,
// closed without a byte; with none idle, the oldest unfinished head is answered 503 and closed.
TEST_F(Connections, ANewConnectionEvictsTheOldestIdleOneThenTheOldestUnfinishedHead) {
    ConnectionLimits limits;
    limits.connections = 4;
    // Idle connections and heads end by eviction only, however slow the machine; the heads' grace keeps them
    // until the idle ones are back with the intake after their answers.
    limits.head_deadline = GUARD;
    limits.keep_alive_idle = GUARD;
    limits.head_grace = 1s;
    start(limits);
    std::vector<std::unique_ptr<Raw>> kept;
    for (int i = 0; i < 2; ++i) {
        kept.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(kept.back()->send(get("/hello")));
        ASSERT_EQ(count_of(kept.back()->read_until(answers(1)), "\r\n\r\nhi"), 1u);
    }
    std::vector<std::unique_ptr<Raw>> unfinished;
    for (int i = 0; i < 2; ++i) {
        unfinished.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(unfinished.back()->send("GET /hello HTTP/1.1\r\nX-Slow: "));
    }
    const char* refused = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct Step {
        const char* what;
        std::vector<Raw*> closed;  // closed by now (which idle one goes first depends on when each came back)
        std::vector<Raw*> open;    // not closed yet
        const char* answer;        // what the closed ones received
    };
    const Step steps[] = {
        {"an idle one", {}, {unfinished[0].get(), unfinished[1].get()}, ""},
        {"the other idle", {kept[0].get(), kept[1].get()}, {}, ""},
        {"the oldest unfinished head", {unfinished[0].get()}, {}, refused},
        {"the next unfinished head", {unfinished[1].get()}, {}, refused},
    };
    std::vector<std::unique_ptr<Raw>> newcomers;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Each newcomer's request is answered and closed, the host full of the others throughout.
        newcomers.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(newcomers.back()->send(get("/hello", "Connection: close\r\n")));
        EXPECT_EQ(count_of(newcomers.back()->read_to_end(), "\r\n\r\nhi"), 1u);
        for (Raw* c : step.closed) {
            EXPECT_EQ(c->read_to_end(), step.answer);
            EXPECT_TRUE(c->closed());
        }
        for (Raw* c : step.open) {
            EXPECT_EQ(c->take(), "");
            EXPECT_FALSE(c->closed());
        }
        // An unfinished head in its place keeps the host full.
        newcomers.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(newcomers.back()->send("GET /hello HTTP/1.1\r\nX-Slow: "));
    }
}

// Which unfinished head makes room goes by age alone, never by the peer's address: on loopback any address of
// 127/8 is free to take, and one peer may hold every slot.
TEST_F(Connections, TheOldestUnfinishedHeadMakesRoomWhateverItsAddress) {
    ConnectionLimits limits;
    limits.connections = 4;
    limits.head_deadline = GUARD;
    start(limits);
    struct Slow {
        const char* from;
        bool evicted;
    };
    const Slow slow[] = {{"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.3", false}, {"127.0.0.1", false}};
    std::vector<std::unique_ptr<Raw>> conns;
    for (const auto& s : slow) {
        conns.push_back(std::make_unique<Raw>(port_, s.from));
        ASSERT_TRUE(conns.back()->send("GET /hello HTTP/1.1\r\nX-Slow: "));
    }
    Raw request(port_, "127.0.0.4");
    ASSERT_TRUE(request.send(get("/hello")));
    EXPECT_EQ(count_of(request.read_until(answers(1)), "\r\n\r\nhi"), 1u);
    for (std::size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE(i);
        // Room was made before the request was taken: the evicted one has its answer by now.
        EXPECT_EQ(slow[i].evicted ? conns[i]->read_to_end().substr(0, 32) : conns[i]->take(),
                  slow[i].evicted ? "HTTP/1.1 503 Service Unavailable" : "");
        EXPECT_EQ(conns[i]->closed(), slow[i].evicted);
    }
}

// An idle kept-alive connection is closed after a while; a head too large is refused.
TEST_F(Connections, IdleKeptAliveConnectionsCloseAndOversizedHeadsAreRefused) {
    ConnectionLimits limits;
    limits.keep_alive_idle = 200ms;
    limits.head_bytes = 1024;
    start(limits);
    Raw kept(port_);
    ASSERT_TRUE(kept.send(get("/hello")));
    std::string got = kept.read_to_end();
    EXPECT_EQ(count_of(got, "\r\n\r\nhi"), 1u);
    EXPECT_TRUE(kept.closed());

    Raw big(port_);
    big.send("GET /hello HTTP/1.1\r\nX-Big: " + std::string(2000, 'b'));
    EXPECT_EQ(big.read_to_end().substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
}

// Answers name a time for reusing their connection well below the host's idle close (half of it), so that a
// client has stopped before the close comes; a full host keeps no connection alive, as one it kept could have to
// be closed to make room just when the client's next request comes.
TEST_F(Connections, AnswersNameAReuseTimeBelowTheIdleCloseAndAFullHostKeepsNone) {
    struct Case {
        std::chrono::milliseconds idle;
        const char* named;
    };
    const Case cases[] = {{5s, "Keep-Alive: timeout=2,"}, {2500ms, "Keep-Alive: timeout=1,"}, {GUARD, "Keep-Alive: timeout=15,"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        ConnectionLimits limits;
        limits.keep_alive_idle = c.idle;
        start(limits);
        Raw conn(port_);
        ASSERT_TRUE(conn.send(get("/hello")));
        std::string answer = conn.read_until(answers(1));
        EXPECT_NE(answer.find(std::string("\r\n") + c.named), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
        finish();
    }
    ConnectionLimits limits;
    limits.connections = 2;
    limits.head_deadline = GUARD;
    start(limits);
    Raw unfinished(port_);
    ASSERT_TRUE(unfinished.send("GET /hello HTTP/1.1\r\nX-Slow: "));
    Raw conn(port_);  // the second of two
    ASSERT_TRUE(conn.send(get("/hello")));
    std::string answer = conn.read_to_end();
    EXPECT_EQ(count_of(answer, "\r\n\r\nhi"), 1u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
    EXPECT_TRUE(conn.closed());
}

// Clients that take their answers slowly or not at all cannot take the workers of prioritized requests.
TEST_F(Connections, ClientsThatDoNotReadLeavePrioritizedRequestsAnswered) {
    ConnectionLimits limits;
    limits.workers = 3;
    limits.priority_workers = 1;
    // The slow readers hold both other workers throughout.
    limits.plain_answer_deadline = GUARD;
    limits.write_wait = GUARD;
    start(limits);
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Raw>(port_, "127.0.0.1", 4096));
        ASSERT_TRUE(slow.back()->send(get("/big")));
    }
    // Both workers that take any request are writing to a slow reader.
    const auto until = std::chrono::steady_clock::now() + GUARD;
    auto writing = [&] { return std::count_if(slow.begin(), slow.end(), [](const auto& c) { return c->received(); }); };
    while (writing() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(writing(), 2);
    const char* tokens[] = {"secret", " secret "};
    std::vector<std::unique_ptr<Raw>> calls;
    for (const char* token : tokens) {
        calls.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(calls.back()->send(get("/hello", (std::string("x-token:") + token + "\r\n").c_str())));
    }
    std::vector<std::string> answered(calls.size());
    auto all_answered = [&] { return std::all_of(answered.begin(), answered.end(), answers(1)); };
    while (!all_answered() && std::chrono::steady_clock::now() < until) {
        for (auto& c : slow) c->sip(4096);  // each read would restart a wait for progress
        for (std::size_t i = 0; i < calls.size(); ++i) answered[i] += calls[i]->take();
        std::this_thread::sleep_for(20ms);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(count_of(answered[i], "\r\n\r\nhi"), 1u) << tokens[i];
}

// The answer to a request that is not prioritized holds its worker for a bounded time, however slowly its
// client reads: then its connection is closed and the worker goes on with the next request.
TEST_F(Connections, AnAnswerThatIsNotPrioritizedIsCutOffAtItsDeadline) {
    ConnectionLimits limits;
    limits.workers = 2;
    limits.priority_workers = 1;
    limits.plain_answer_deadline = 300ms;
    limits.write_wait = GUARD;  // only the deadline ends the answer
    start(limits);
    Raw slow(port_, "127.0.0.1", 4096);
    ASSERT_TRUE(slow.send(get("/big")));
    Raw next(port_);
    ASSERT_TRUE(next.send(get("/hello", "X-Token: wrong\r\n")));
    std::string taken, answer;
    const auto until = std::chrono::steady_clock::now() + GUARD;
    while (!answers(1)(answer) && !next.closed() && std::chrono::steady_clock::now() < until) {
        taken += slow.sip(4096);  // a client that reads, slowly: every read would restart a wait for progress
        answer += next.take();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(count_of(answer, "\r\n\r\nhi"), 1u);
    taken += slow.read_to_end();
    EXPECT_TRUE(slow.closed());
    EXPECT_LT(taken.size(), BIG);
}

TEST_F(Connections, EventStreamsRunBesideTheWorkersUpToTheirLimit) {
    ConnectionLimits limits;
    limits.workers = 1;
    limits.event_streams = 2;
    start(limits);
    Raw first(port_), second(port_), third(port_);
    for (Raw* s : {&first, &second}) {
        ASSERT_TRUE(s->send(get("/__events")));
        EXPECT_EQ(s->read_until([](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }).substr(0, 15),
                  "HTTP/1.1 200 OK");
    }
    ASSERT_TRUE(third.send(get("/__events")));
    EXPECT_EQ(third.read_to_end().substr(0, 32), "HTTP/1.1 503 Service Unavailable");
    // The one worker is free for requests while both streams run.
    Raw request(port_);
    ASSERT_TRUE(request.send(get("/hello")));
    EXPECT_EQ(count_of(request.read_until(answers(1)), "\r\n\r\nhi"), 1u);
}
