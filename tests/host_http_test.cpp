// The loopback host over real HTTP on 127.0.0.1: token and address checks, calls, bytes, events, front end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "framework/assets.hpp"
#include "framework/host_http.hpp"
#include "framework/registry.hpp"
#include "support/child_process.hpp"
#include "support/store_fixtures.hpp"
#include "util/json_writer.hpp"

using namespace velnor;
using namespace velnor::framework;

namespace {

CommandResult echo(std::int64_t v) { return CommandResult::value(std::to_string(v)); }

// Both ways a handler takes a text: as a view of the arguments, and as a copy of its own.
CommandResult texts(std::string_view view, std::string copy) {
    std::string out = "[";
    json::append_string(out, view);
    out += ',';
    json::append_string(out, copy);
    out += ']';
    return CommandResult::value(std::move(out));
}

const std::vector<CommandSpec>& test_registry() {
    static const std::vector<CommandSpec> r{command<&echo>("echo", Thread::Task, {"id"}),
                                            command<&texts>("texts", Thread::Task, {"view", "copy"})};
    return r;
}

class LoopbackHost : public ::testing::Test {
protected:
    void SetUp() override {
        auto ctx = generate_context();
        ASSERT_TRUE(ctx.has_value());
        // A file-system service that answers read_file with the bytes it was sent, plus its side arguments.
        Service fs{"fs", [this](std::string_view op, CommandRequest& req) {
                       if (op != "read_file") return false;
                       last_args_ = req.body.json.dump();
                       req.reply(Reply::bytes(req.body.bytes + "|" + req.body.json.value("path", "")));
                       return true;
                   }};
        Service pages{"pages", [](std::string_view, CommandRequest&) { return false; }, [this] { ++page_loads_; }};
        app_ = std::make_unique<Application>(std::move(*ctx), std::vector<Service>{fs, pages},
                                             std::make_shared<StateManager>(),
                                             [this](AppHandle&) { setup_ran_ = true; },
                                             [](CommandRequest& r) { return dispatch(test_registry(), r); });
        std::promise<std::string> address;
        auto got = address.get_future();
        host_ = make_http_host(HttpHostOptions{0, [&address](const std::string& a) { address.set_value(a); }});
        thread_ = std::thread([this] { host_->run(*app_); });
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        address_ = got.get();
        auto colon = address_.find(':', 7);
        port_ = std::stoi(address_.substr(colon + 1));
        token_ = address_.substr(address_.find("token=") + 6);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    }
    void TearDown() override {
        if (host_) host_->stop();
        if (thread_.joinable()) thread_.join();
    }

    httplib::Headers auth(httplib::Headers extra = {}) {
        extra.emplace("X-Velnor-Token", token_);
        return extra;
    }
    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers,
                         const char* type = "application/json") {
        return client_->Post(path.c_str(), headers, body, type);
    }

    std::unique_ptr<Application> app_;
    std::unique_ptr<Host> host_;
    std::thread thread_;
    std::string address_, token_, last_args_;
    int port_ = 0;
    std::atomic<bool> setup_ran_{false};
    std::atomic<int> page_loads_{0};
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace

TEST_F(LoopbackHost, PrintsItsAddressWithARandomTokenAndRunsSetupFirst) {
    // A call is answered only after the setup hook has run.
    auto r = post("/__ipc/echo", R"({"id":1})", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(setup_ran_);
    EXPECT_EQ(address_.rfind("http://127.0.0.1:", 0), 0u);
    ASSERT_EQ(token_.size(), 64u);
    EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(LoopbackHost, AnswersCallsWithTheirValueOrTheirOneErrorText) {
    auto ok = post("/__ipc/echo", R"({"id":42})", auth());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(ok->body, "42");

    struct Case {
        const char* path;
        const char* body;
        const char* expected;
    } cases[] = {
        {"/__ipc/echo", R"({"id":4.0})", R"("invalid args `id` for command `echo`: invalid type: floating point `4.0`, expected i64")"},
        {"/__ipc/echo", "", R"("invalid args `id` for command `echo`: command echo missing required key id")"},
        {"/__ipc/Echo", "{}", R"("Command Echo not found")"},
        {"/__ipc/echo%20", "{}", R"("Command echo  not found")"},
        {"/__ipc/plugin%3Awindow%7Cset_title", "{}", R"("Command plugin:window|set_title not allowed on window main")"},
        {"/__ipc/echo", "{not json", nullptr},
    };
    for (const auto& c : cases) {
        auto r = post(c.path, c.body, auth());
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 400) << c.path << " " << c.body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        if (c.expected) EXPECT_EQ(r->body, c.expected) << c.path;
        else EXPECT_EQ(r->body.rfind("\"invalid JSON arguments: ", 0), 0u) << r->body;
    }
}

TEST_F(LoopbackHost, CarriesRawBytesBothWays) {
    std::string payload("\x00\x01\xfe\xff", 4);
    auto r = post("/__ipc/plugin%3Afs%7Cread_file", payload,
                  auth({{"X-Velnor-Args", R"({"path":"/tmp/caf\u00e9.pdf"})"}}), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->body, payload + "|/tmp/caf\xc3\xa9.pdf");

    // An application command that reads arguments refuses a bytes payload.
    auto refused = post("/__ipc/echo", payload, auth(), "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body,
              R"("invalid args `id` for command `echo`: command echo expected a value for key id but the IPC call used a bytes payload")");

    auto bad_args = post("/__ipc/plugin%3Afs%7Cread_file", payload, auth({{"X-Velnor-Args", "[1]"}}),
                         "application/octet-stream");
    ASSERT_TRUE(bad_args);
    EXPECT_EQ(bad_args->status, 400);
}

TEST_F(LoopbackHost, RefusesCallsWithoutTheTokenOrFromAnotherAddress) {
    std::string own = "http://127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* what;
        httplib::Headers headers;
    } cases[] = {
        {"no token", {}},
        {"wrong token", {{"X-Velnor-Token", std::string(64, '0')}}},
        {"token prefix", {{"X-Velnor-Token", token_.substr(0, 63)}}},
        {"foreign origin", auth({{"Origin", "http://evil.example"}})},
        {"origin on another port", auth({{"Origin", "http://127.0.0.1:1"}})},
        {"null origin", auth({{"Origin", "null"}})},
        {"foreign host", auth({{"Host", "evil.example:" + std::to_string(port_)}})},
        {"localhost host", auth({{"Host", "localhost:" + std::to_string(port_)}})},
    };
    for (const auto& c : cases) {
        auto r = post("/__ipc/echo", R"({"id":1})", c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 403) << c.what;
        EXPECT_EQ(r->body, "") << c.what;
    }
    // The token in the address's query does not stand in for the header on a call.
    auto query = post("/__ipc/echo?token=" + token_, R"({"id":1})", {});
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 403);
    // The page itself needs no token, but a foreign Origin is refused there too.
    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto foreign_page = client_->Get("/", httplib::Headers{{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign_page);
    EXPECT_EQ(foreign_page->status, 403);
    // With its own Origin the call goes through.
    auto own_origin = post("/__ipc/echo", R"({"id":3})", auth({{"Origin", own}}));
    ASSERT_TRUE(own_origin);
    EXPECT_EQ(own_origin->status, 200);
    // Events need the token as well.
    auto events = client_->Get("/__events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 403);
}

TEST_F(LoopbackHost, ServesTheFrontEndWithItsTypesAndPolicy) {
    auto index = client_->Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(index->get_header_value("Content-Security-Policy"), CONTENT_SECURITY_POLICY);
    auto route = client_->Get("/database");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->body, index->body);
    auto at = index->body.find("/assets/index-");
    ASSERT_NE(at, std::string::npos);
    std::string script = index->body.substr(at, index->body.find('"', at) - at);
    auto js = client_->Get(script.c_str());
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript");
    EXPECT_EQ(js->get_header_value("Content-Security-Policy"), CONTENT_SECURITY_POLICY);

    // The stored Brotli stream goes out as it is to a client that takes it; any other gets the plain bytes,
    // never compressed again.
    httplib::Client raw("127.0.0.1", port_);
    raw.set_decompress(false);
    const struct {
        const char* accept;
        bool brotli;
    } encodings[] = {{"br", true}, {"gzip, deflate, br", true}, {" gzip ,br ; q=0.5", true},
                     {"gzip", false}, {"br;q=0", false}, {"", false}};
    for (const auto& e : encodings) {
        auto r = raw.Get(script.c_str(), {{"Accept-Encoding", e.accept}});
        ASSERT_TRUE(r) << e.accept;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Encoding"), e.brotli ? "br" : "") << e.accept;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript");
        std::string body = r->body;
        if (e.brotli) {
            std::string out(js->body.size() + 1, '\0');
            std::size_t out_size = out.size();
            ASSERT_EQ(BrotliDecoderDecompress(body.size(), reinterpret_cast<const std::uint8_t*>(body.data()), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data())),
                      BROTLI_DECODER_RESULT_SUCCESS);
            body = out.substr(0, out_size);
        }
        EXPECT_EQ(body, js->body) << e.accept;
    }
    auto reserved = client_->Get("/__nothing");
    ASSERT_TRUE(reserved);
    EXPECT_EQ(reserved->status, 404);
}

TEST_F(LoopbackHost, StreamsEventsAsServerSentEvents) {
    std::string received;
    bool emitted = false;
    httplib::Client sse("127.0.0.1", port_);
    auto r = sse.Get(("/__events?token=" + token_).c_str(), [&](const char* data, std::size_t n) {
        received.append(data, n);
        if (!emitted && received.find(": connected") != std::string::npos) {
            emitted = true;
            app_->emit("auto-scan-result", R"({"path":"/in/a.pdf","success":false,"message":"x"})");
        }
        return received.find("\n\n", received.find("event:") == std::string::npos ? received.size() : received.find("event:")) ==
               std::string::npos;
    });
    EXPECT_NE(received.find("event: auto-scan-result\ndata: {\"path\":\"/in/a.pdf\",\"success\":false,\"message\":\"x\"}\n\n"),
              std::string::npos)
        << received;
}

namespace {

// A bare TCP connection to the host, for requests no well-behaved client would send.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval guard{60, 0};  // only against a hang
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(RawConnection&& o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything up to the host's closing the connection.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // What has arrived once anything has: all of it, taken in one read.
    std::string next_arrival() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) return {};
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string{};
    }
    // The first line of the answer.
    std::string status_line() {
        std::string out;
        char c;
        while (out.find("\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
        return out.substr(0, out.find("\r\n"));
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace

TEST_F(LoopbackHost, SlowConnectionsAndManyEventStreamsLeaveTheTokenHolderAnswered) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // A hundred connections that never finish their request head, each sending a byte now and then.
    std::vector<RawConnection> slow;
    for (int i = 0; i < 100; ++i) {
        slow.emplace_back(port_);
        ASSERT_TRUE(slow.back().connected());
        ASSERT_TRUE(slow.back().send("POST /__ipc/echo HTTP/1.1\r\n" + host + "X-Slow: "));
    }
    std::atomic<bool> trickling{true};
    std::thread feeder([&] {
        while (trickling) {
            for (auto& c : slow) c.send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (int i = 0; i < 3; ++i) {
        auto r = post("/__ipc/echo", R"({"id":42})", auth());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "42");
    }

    // More event streams than the host keeps: the rest are refused at once, and calls still go through.
    std::vector<RawConnection> streams;
    int open = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        streams.emplace_back(port_);
        ASSERT_TRUE(streams.back().send("GET /__events?token=" + token_ + " HTTP/1.1\r\n" + host + "\r\n"));
        std::string status = streams.back().status_line();
        open += status == "HTTP/1.1 200 OK";
        refused += status == "HTTP/1.1 503 Service Unavailable";
    }
    EXPECT_EQ(open, 32);
    EXPECT_EQ(refused, 8);
    auto r = post("/__ipc/echo", R"({"id":7})", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "7");
    trickling = false;
    feeder.join();
}

TEST_F(LoopbackHost, BodiesStateTheirLengthAndStayBelowTheCap) {
    const std::string head = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Velnor-Token: " + token_ +
                             "\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"5 GB announced", "POST /__ipc/echo HTTP/1.1\r\n" + head + "Content-Length: 5000000000\r\n\r\n{\"id\":1}",
         "HTTP/1.1 413 Payload Too Large"},
        {"length beyond 64 bits", "POST /__ipc/echo HTTP/1.1\r\n" + head + "Content-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"chunked", "POST /__ipc/echo HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"id\":1}\r\n0\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"no length", "POST /__ipc/echo HTTP/1.1\r\n" + head + "\r\n{\"id\":1}", "HTTP/1.1 411 Length Required"},
        {"two lengths", "POST /__ipc/echo HTTP/1.1\r\n" + head + "Content-Length: 8\r\nContent-Length: 1\r\n\r\n{\"id\":1}",
         "HTTP/1.1 400 Bad Request"},
        {"the same length twice",
         "POST /__ipc/echo HTTP/1.1\r\n" + head + "Content-Length: 8\r\ncontent-length: 8\r\n\r\n{\"id\":1}",
         "HTTP/1.1 400 Bad Request"},
        {"two hosts", "POST /__ipc/echo HTTP/1.1\r\n" + head + "Host: example.com\r\nContent-Length: 8\r\n\r\n{\"id\":1}",
         "HTTP/1.1 400 Bad Request"},
        {"two hosts for the front end", "GET / HTTP/1.1\r\n" + head + "Host: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a body for the front end", "POST /index.html HTTP/1.1\r\n" + head + "Content-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 413 Payload Too Large"},
    };
    for (const auto& c : cases) {
        RawConnection conn(port_);
        ASSERT_TRUE(conn.send(c.request)) << c.what;
        std::string answer = conn.read_to_end();  // the host closes the connection after refusing
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << c.what;
    }
    // A body within the cap is read and answered as usual.
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send("POST /__ipc/echo HTTP/1.1\r\n" + head + "Content-Length: 8\r\nConnection: close\r\n\r\n{\"id\":5}"));
    std::string answer = conn.read_to_end();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\n5")) << answer;
}

namespace {

// Connections to the host that never finish a request head, each one the host closes opened again at once:
// half send nothing, half trickle a header a byte at a time; or, from as many addresses of 127/8, all trickle
// a header line at a time. Runs until destroyed.
class Siege {
public:
    enum class Kind { IdleAndTrickling, LinesFromManyAddresses };
    Siege(int port, int connections, Kind kind = Kind::IdleAndTrickling)
        : kind_(kind), thread_([this, port, connections] { run(port, connections); }) {}
    ~Siege() {
        stop_ = true;
        thread_.join();
    }
    std::size_t reopened() const { return reopened_; }

private:
    struct Conn {
        int fd = -1;
        std::size_t sent = 0;  // bytes of the head sent
    };

    // From 127.0.0.1, or from an address of 127.1/16 of the connection's own.
    int connect_to(int port, std::size_t i) const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (kind_ == Kind::LinesFromManyAddresses) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f010000u | static_cast<std::uint32_t>(i + 1));
            (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
        return fd;
    }

    void run(int port, int connections) {
        const std::string head = "POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
        std::vector<Conn> conns(static_cast<std::size_t>(connections));
        for (std::size_t i = 0; i < conns.size(); ++i) conns[i].fd = connect_to(port, i);
        const bool lines = kind_ == Kind::LinesFromManyAddresses;
        std::size_t line = 0;
        std::vector<pollfd> fds(conns.size());
        auto next_trickle = std::chrono::steady_clock::now();
        while (!stop_) {
            for (std::size_t i = 0; i < conns.size(); ++i) fds[i] = pollfd{conns[i].fd, POLLIN, 0};
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < conns.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buf[512];
                ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
                ::close(conns[i].fd);
                conns[i] = Conn{connect_to(port, i), 0};
                ++reopened_;
            }
            if (std::chrono::steady_clock::now() < next_trickle) continue;
            next_trickle = std::chrono::steady_clock::now() + std::chrono::milliseconds(lines ? 300 : 100);
            const std::string header = "X-Line-" + std::to_string(line++) + ": x\r\n";
            for (std::size_t i = lines ? 0 : 1; i < conns.size(); i += lines ? 1 : 2) {
                Conn& c = conns[i];
                std::string_view bytes = c.sent < head.size() ? std::string_view(head).substr(c.sent)
                                         : lines                ? std::string_view(header)
                                                                : "x";
                ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) c.sent += static_cast<std::size_t>(n);
            }
        }
        for (auto& c : conns) ::close(c.fd);
    }

    const Kind kind_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

void raise_file_limit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Waits until the siege has been cut and reconnected `n` more times than `since`.
bool wait_for_reopened(const Siege& siege, std::size_t since, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (siege.reopened() < since + n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return siege.reopened() >= since + n;
}

}  // namespace

// Idle and trickling connections by the hundred, reopened as fast as the host closes them, never lock the
// token holder out: a full host closes its oldest waiting connections to take new ones.
TEST_F(LoopbackHost, ASiegeOfIdleAndTricklingConnectionsLeavesTheTokenHolderAnswered) {
    raise_file_limit();
    for (int connections : {300, 1000}) {
        SCOPED_TRACE(connections);
        Siege siege(port_, connections);
        // Wait until the host has had to make room (it holds 256 connections at most).
        ASSERT_TRUE(wait_for_reopened(siege, 0, 100));
        for (int i = 0; i < 5; ++i) {
            httplib::Client client("127.0.0.1", port_);
            client.set_keep_alive(false);
            auto r = client.Post("/__ipc/echo", auth(), R"({"id":)" + std::to_string(i) + "}", "application/json");
            ASSERT_TRUE(r) << httplib::to_string(r.error());
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, std::to_string(i));
        }
    }
}

// A busy client that keeps its connection alive has every call answered through a siege: a full host ends each
// answered connection instead of keeping it, rather than close it to make room just as the next call comes.
TEST_F(LoopbackHost, ABusyKeptAliveClientIsAnsweredThroughASiege) {
    raise_file_limit();
    Siege siege(port_, 1000);
    ASSERT_TRUE(wait_for_reopened(siege, 0, 100));
    const std::string head = "POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nX-Velnor-Token: " + token_ + "\r\nContent-Type: application/json\r\n";
    std::optional<RawConnection> conn;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        if (!conn) conn.emplace(port_);
        const std::string body = R"({"id":)" + std::to_string(i) + "}";
        // Sent as soon as the answer before it has been read, on the same connection unless that one was ended.
        ASSERT_TRUE(conn->send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        std::string answer = conn->next_arrival();
        ASSERT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(i))) << answer;
        if (answer.find("Connection: close") != std::string::npos) conn.reset();
    }
}

// Heads trickled a line at a time from 600 addresses of 127/8, each connection reopened when the host cuts it,
// never push out the token holder's connection, though it waits a while between its connect and its request:
// room is made from the heads waited for longest, whatever their address.
TEST_F(LoopbackHost, TricklingHeadsFromManyAddressesLeaveTheTokenHolderAnswered) {
    raise_file_limit();
    Siege siege(port_, 600, Siege::Kind::LinesFromManyAddresses);
    ASSERT_TRUE(wait_for_reopened(siege, 0, 100));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        RawConnection conn(port_);
        ASSERT_TRUE(conn.connected());
        // The host cuts others while this connection waits to send its request.
        ASSERT_TRUE(wait_for_reopened(siege, siege.reopened(), 20));
        const std::string body = R"({"id":)" + std::to_string(i) + "}";
        ASSERT_TRUE(conn.send("POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nX-Velnor-Token: " + token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
        std::string answer = conn.read_to_end();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(i))) << answer;
    }
}

// A small answer leaves in one piece, head and body together, so that a kept-alive connection never waits
// for the peer's acknowledgement of the head before the body comes.
TEST_F(LoopbackHost, ASmallAnswerOnAKeptAliveConnectionComesInOnePiece) {
    const std::string request = "POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nX-Velnor-Token: " + token_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"id\":7}";
    std::optional<RawConnection> conn;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        if (!conn) conn.emplace(port_);
        ASSERT_TRUE(conn->send(request));
        // The first bytes to arrive are the whole answer.
        std::string answer = conn->next_arrival();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_TRUE(answer.ends_with("\r\n\r\n7")) << answer;
        if (answer.find("Connection: close") != std::string::npos) conn.reset();  // the host's limit per connection
    }
}

// Arguments are read from the body as it came: long strings (a restore document) are unescaped where they
// stand instead of being copied into the JSON tree, and read the same as short ones.
TEST_F(LoopbackHost, LongStringArgumentsReadTheSameAsShortOnes) {
    // The JSON text of a string with every kind of escape, and what it stands for.
    const std::string tricky = R"(quote \" backslash \\ slash \/ line\nbreak tab\t e\u0301 \u00e9 \ud83d\ude00 end)";
    const std::string decoded = "quote \" backslash \\ slash / line\nbreak tab\t e\xcc\x81 \xc3\xa9 \xf0\x9f\x98\x80 end";
    const std::string filler(70 * 1024, 'x');
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string answer;  // the whole answer, or its start where it ends in "..."
    };
    auto pair = [](const std::string& a, const std::string& b) { return nlohmann::json::array({a, b}).dump(); };
    const Case cases[] = {
        {"short", "{\"view\":\"" + tricky + "\",\"copy\":\"" + tricky + "\"}", 200, pair(decoded, decoded)},
        {"long", "{\"view\":\"" + filler + tricky + "\",\"copy\":\"" + tricky + filler + "\"}", 200,
         pair(filler + decoded, decoded + filler)},
        {"a later key wins, long over short", "{\"view\":\"a\",\"copy\":\"b\",\"view\":\"" + filler + "\"}", 200,
         pair(filler, "b")},
        {"a later key wins, short over long", "{\"view\":\"" + filler + "\",\"copy\":\"b\",\"view\":\"a\"}", 200,
         pair("a", "b")},
        {"a long string where a number belongs", "{\"id\":\"" + filler + "\"}", 400, "\"invalid args `id` for command `echo`..."},
        {"a lone surrogate in a long string", "{\"view\":\"" + filler + "\\ud83d\",\"copy\":\"\"}", 400,
         "\"invalid JSON arguments: ..."},
        {"invalid UTF-8 in a short string", "{\"view\":\"a\xff\",\"copy\":\"\"}", 400, "\"invalid JSON arguments: ..."},
        {"invalid UTF-8 in a long string", "{\"view\":\"" + filler + "\xff\",\"copy\":\"\"}", 400,
         "\"invalid JSON arguments: invalid UTF-8 in the string of `view`\""},
        {"a truncated sequence in a long string", "{\"view\":\"\",\"copy\":\"" + filler + "\xe2\x82\"}", 400,
         "\"invalid JSON arguments: invalid UTF-8 in the string of `copy`\""},
        {"no closing brace", "{\"view\":\"" + filler + "\"", 400, "\"invalid JSON arguments: ..."},
        {"an empty body", "", 400, "\"invalid args `view` for command `texts`: command texts missing required key view\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool number = std::string(c.what).find("number") != std::string::npos;
        auto r = post(number ? "/__ipc/echo" : "/__ipc/texts", c.body, auth());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.answer.ends_with("...")) {
            EXPECT_TRUE(r->body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << r->body.substr(0, 200);
        } else if (c.status == 200) {
            EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json::parse(c.answer));
        } else {
            EXPECT_EQ(r->body, c.answer);
        }
    }
}

// Every body, a command's or a service's, and the side arguments of bytes are one JSON object nested no deeper
// than the JSON reader allows: anything else is refused at once, before a tree is built of it.
TEST_F(LoopbackHost, ArgumentsAreOneObjectNestedWithinTheLimit) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string huge = nested(10'000'000);  // 19 MB
    const std::string read_file = "/__ipc/plugin%3Afs%7Cread_file";
    struct Case {
        const char* what;
        std::string path, body;
        int status;
        std::string answer;  // the whole answer, or its start where it ends in "..."
    };
    const Case cases[] = {
        {"a command, 19 MB of nested lists", "/__ipc/echo", huge, 400,
         "\"invalid JSON arguments: invalid type: sequence, expected a map at line 1 column 0\""},
        {"a command, a list", "/__ipc/echo", "[1]", 400, "\"invalid JSON arguments: invalid type: sequence, expected a map..."},
        {"a command, a number", "/__ipc/echo", "7", 400, "\"invalid JSON arguments: invalid type: integer `7`, expected a map..."},
        {"a command, a text", "/__ipc/echo", "\"x\"", 400, "\"invalid JSON arguments: invalid type: string \\\"x\\\", expected a map..."},
        {"a command, null", "/__ipc/echo", "null", 400, "\"invalid JSON arguments: invalid type: null, expected a map..."},
        {"a command, a member nested at the limit", "/__ipc/echo", "{\"id\":1,\"x\":" + nested(126) + "}", 200, "1"},
        {"a command, a member nested past it", "/__ipc/echo", "{\"id\":1,\"x\":" + nested(127) + "}", 400,
         "\"invalid JSON arguments: recursion limit exceeded..."},
        {"a service, 19 MB of nested lists", read_file, huge, 400,
         "\"invalid JSON arguments: invalid type: sequence, expected a map at line 1 column 0\""},
        {"a service, a list", read_file, "[{\"path\":\"p\"}]", 400, "\"invalid JSON arguments: invalid type: sequence..."},
        {"a service, a member nested at the limit", read_file, "{\"path\":\"p\",\"x\":" + nested(126) + "}", 200, "|p"},
        {"a service, a member nested past it", read_file, "{\"path\":\"p\",\"x\":" + nested(127) + "}", 400,
         "\"invalid JSON arguments: recursion limit exceeded..."},
        {"a service, no body", read_file, "", 200, "|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = post(c.path, c.body, auth());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.answer.ends_with("...")) {
            EXPECT_TRUE(r->body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << r->body.substr(0, 200);
        } else {
            EXPECT_EQ(r->body, c.answer);
        }
    }
    // Side arguments of bytes.
    for (const std::string& side : {std::string("[1]"), "{\"path\":" + nested(127) + "}"}) {
        auto r = post(read_file, "bytes", auth({{"X-Velnor-Args", side}}), "application/octet-stream");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << side;
        EXPECT_TRUE(r->body.starts_with("\"X-Velnor-Args must be a JSON object: ")) << r->body;
    }
}

// The services hear of every page load (so they let go of what the page before held), and of nothing else.
TEST_F(LoopbackHost, TellsTheServicesOfEachPageLoad) {
    struct Case {
        const char* path;
        const char* dest;  // Sec-Fetch-Dest; null: none sent
        int loads;         // page loads counted after the request
    } cases[] = {
        {"/", "document", 1},         {"/settings", "document", 2}, {"/favicon.ico", "image", 2},
        {"/", "empty", 2},            {"/", nullptr, 2},            {"/index.html", "document", 3},
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (c.dest) headers.emplace("Sec-Fetch-Dest", c.dest);
        auto r = client_->Get(c.path, headers);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_EQ(page_loads_.load(), c.loads) << c.path << " as " << (c.dest ? c.dest : "nothing");
    }
}

// The served program asked to end answers the call whole, then ends (each start on a fresh data folder). The
// answer used to leave with its head alone: the server, stopped at once, wrote no body.
TEST(ServedProgram, AnswersTheExitCallWholeBeforeItEnds) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        velnor::testing::TempDir home;
        velnor::testing::ChildProcess core(std::string(VELNOR_BINARY_DIR) + "/velnor", {"--serve", "--port", "0"},
                                           {{"XDG_DATA_HOME", home.path().string()},
                                            {"HOME", home.path().string()},
                                            {"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""}});
        auto line = core.read_line();
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))")));
        httplib::Client client("127.0.0.1", std::stoi(m[1]));
        client.set_read_timeout(std::chrono::seconds(60));  // only against a hang
        auto r = client.Post("/__ipc/plugin:process|exit", httplib::Headers{{"X-Velnor-Token", m[2]}}, R"({"code":0})",
                             "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "null");
        EXPECT_EQ(core.wait(), 0);
    }
}
