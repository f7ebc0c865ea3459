#include "framework/host_http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "framework/http_connections.hpp"
#include "util/json_writer.hpp"

namespace velnor::framework {
namespace {

constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(15);
constexpr auto STOP_POLL = std::chrono::milliseconds(250);

// Above the largest legitimate body: a restore document of a million records is about 2 GB as an argument.
constexpr std::uint64_t MAX_BODY_BYTES = 4ull << 30;

// Why a request's body must not be read: 411 when its length is not given up front, 413 when it is above
// MAX_BODY_BYTES, or above 0 for a path that takes no body; nothing when it may be read.
std::optional<int> body_refusal(const httplib::Request& req, bool takes_body) {
    const std::string& m = req.method;
    if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE" && m != "PRI") return std::nullopt;
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return 411;
    const std::string length = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc::result_out_of_range) return 413;
    if (ec != std::errc() || end != length.data() + length.size()) return 400;
    if (n > (takes_body ? MAX_BODY_BYTES : 0)) return 413;
    return std::nullopt;
}

std::string random_token() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::fprintf(stderr, "Failed to setup app: no random source for the access token\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    return out;
}

bool same_secret(const std::string& given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Whether Accept-Encoding names br without refusing it (q=0).
bool accepts_brotli(const httplib::Request& req) {
    const std::string header = req.get_header_value("Accept-Encoding");
    std::string_view list = header;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        auto semicolon = item.find(';');
        std::string_view name = item.substr(0, semicolon), params = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (name != "br") continue;
        params.remove_prefix(std::min(params.find_first_not_of(' '), params.size()));
        return !(params.rfind("q=0", 0) == 0 && params.find_first_not_of("0.", 2) == std::string_view::npos);
    }
    return false;
}

std::string media_type(const std::string& content_type) {
    std::string t = content_type.substr(0, content_type.find(';'));
    t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
}

// Command answers go out as they are: compressing a large answer at the library's Brotli level takes far longer
// than sending it over loopback (an 11 MB analytics answer: 23 s against 2 s). A provider of known length is
// never compressed by the server.
void send_as_is(httplib::Response& res, std::string body, const char* type) {
    if (body.empty()) {
        res.set_content(body, type);  // nothing to compress
        return;
    }
    auto data = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(data->size(), type, [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(data->data() + offset, length);
    });
}

void answer_error(httplib::Response& res, std::string_view text) {
    std::string body;
    json::append_string(body, text);
    res.status = 400;
    res.set_content(body, "application/json");
}

// Tasks run one at a time on the thread that runs the host: the main thread.
class MainQueue {
public:
    bool post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        return true;
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
            if (stopped_) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        tasks_.clear();
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
};

// Events waiting for one /__events connection.
struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> frames;
};

class HttpHost final : public Host {
public:
    explicit HttpHost(HttpHostOptions options) : options_(std::move(options)) {}

    int run(Application& app) override {
        std::signal(SIGPIPE, SIG_IGN);
        token_ = random_token();
        server_.prioritize("X-Velnor-Token", token_);  // the page's calls have workers others cannot take
        int port = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                      : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
        if (port <= 0) {
            std::fprintf(stderr, "Failed to setup app: cannot listen on 127.0.0.1:%u\n", unsigned(options_.port));
            return 1;
        }
        server_.use_full_backlog();
        port_ = std::to_string(port);
        std::string address = "http://127.0.0.1:" + port_ + "/?token=" + token_;
        if (options_.on_address) {
            options_.on_address(address);
        } else {
            std::fprintf(stdout, "%s\n", address.c_str());
            std::fflush(stdout);
        }

        app.ready();
        routes(app);
        std::thread listener([this] {
            server_.listen_after_bind();
            listen_done_ = true;
            queue_.stop();
        });
        // stop() takes effect on the server only once it runs.
        while (!server_.is_running() && !listen_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queue_.run();
        stopping_ = true;
        server_.stop();
        listener.join();
        server_.halt();
        return 0;
    }

    // Called on the main thread too, from the very command that asks for it: the server stops once run() has
    // left the queue, after that command's answer has gone out.
    void stop() override {
        stopping_ = true;
        queue_.stop();
    }

private:
    bool own_address(const httplib::Request& req) const {
        if (req.get_header_value("Host") != "127.0.0.1:" + port_) return false;
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://127.0.0.1:" + port_) return false;
        return true;
    }

    bool has_token(const httplib::Request& req, bool query_allowed) const {
        if (req.has_header("X-Velnor-Token")) return same_secret(req.get_header_value("X-Velnor-Token"), token_);
        if (query_allowed && req.has_param("token")) return same_secret(req.get_param_value("token"), token_);
        return false;
    }

    void routes(Application& app) {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            bool ipc = req.path == "/__ipc" || req.path.rfind("/__ipc/", 0) == 0;
            bool events = req.path == "/__events";
            std::optional<int> refused;
            // A header that decides where the request goes or how much of it is read must be given once:
            // two of them could be read differently by whatever stands between the page and the host.
            if (req.get_header_value_count("Host") > 1 || req.get_header_value_count("Content-Length") > 1) refused = 400;
            else if (!own_address(req) || ((ipc || events) && !has_token(req, events))) refused = 403;
            else refused = body_refusal(req, ipc);
            if (!refused) return httplib::Server::HandlerResponse::Unhandled;
            res.status = *refused;
            GuardedServer::close_after_answer();  // the body, if any, is left unread
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.Post(R"(/__ipc/([\s\S]+))", [this, &app](const httplib::Request& req, httplib::Response& res,
                                                         const httplib::ContentReader& content) {
            ipc(app, req, res, content);
        });
        server_.Get("/__events", [this, &app](const httplib::Request&, httplib::Response& res) { events(app, res); });
        server_.Get(R"(/__[\s\S]*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server_.Get(R"([\s\S]*)", [&app](const httplib::Request& req, httplib::Response& res) {
            const AssetStore* assets = app.context().assets ? &*app.context().assets : nullptr;
            auto key = assets ? assets->resolve(req.path) : std::nullopt;
            if (!key) {
                res.status = 404;
                return;
            }
            // A page load: the browser navigates to the page's document (every route falls back to it; so do
            // stray requests like /favicon.ico, which are no navigation).
            if (*key == "/index.html" && req.get_header_value("Sec-Fetch-Dest") == "document") app.page_loaded();
            res.set_header("Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY));
            res.set_header("Cache-Control", "no-cache");
            res.set_header("Vary", "Accept-Encoding");
            // A client that takes Brotli gets the stored stream as it is, any other the bytes decoded once for
            // all; both go out through a provider of known length, which the server sends as given, without
            // compressing it again.
            std::shared_ptr<const std::string> decoded;
            std::span<const unsigned char> bytes;
            if (accepts_brotli(req)) {
                res.set_header("Content-Encoding", "br");
                bytes = *assets->stored(*key);
            } else {
                decoded = assets->decoded(*key);
                if (!decoded) {
                    res.status = 404;
                    return;
                }
                bytes = {reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size()};
            }
            res.set_content_provider(bytes.size(), std::string(mime_type(*key)),
                                     [decoded, bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(reinterpret_cast<const char*>(bytes.data()) + offset, length);
                                     });
        });
    }

    void ipc(Application& app, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
        // The body is read once, into a buffer of its stated length, and the arguments are read from that
        // buffer: a command's body can be gigabytes.
        std::string received;
        {
            const std::string length = req.get_header_value("Content-Length");
            std::uint64_t n = 0;
            std::from_chars(length.data(), length.data() + length.size(), n);
            received.reserve(static_cast<std::size_t>(std::min(n, MAX_BODY_BYTES)));
        }
        if (!content([&received](const char* data, std::size_t size) {
                received.append(data, size);
                return true;
            })) {
            res.status = 400;
            return;
        }
        const std::string name = req.matches[1];
        InvokeBody body;
        std::string type = media_type(req.get_header_value("Content-Type"));
        try {
            if (type == "application/octet-stream") {
                auto args = read_arguments_object(req.get_header_value("X-Velnor-Args"));
                if (!args) return answer_error(res, "X-Velnor-Args must be a JSON object: " + args.error());
                body = InvokeBody::from_bytes(std::move(received), std::move(*args));
            } else if (type == "application/json" || (type.empty() && received.empty())) {
                // The services read their arguments from the JSON tree alone.
                auto parsed = name.starts_with("plugin:") ? InvokeBody::tree_from_json_text(std::move(received))
                                                          : InvokeBody::from_json_text(std::move(received));
                if (!parsed) return answer_error(res, "invalid JSON arguments: " + parsed.error());
                body = std::move(*parsed);
            } else {
                return answer_error(res, "unsupported Content-Type " + type + " for an IPC call");
            }
        } catch (const nlohmann::json::exception& e) {
            return answer_error(res, std::string("invalid JSON arguments: ") + e.what());
        }

        auto promise = std::make_shared<std::promise<Reply>>();
        auto answer = promise->get_future();
        CommandRequest request;
        request.name = name;
        request.body = std::move(body);
        request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        promise.reset();
        if (!queue_.post([&app, request = std::move(request)]() mutable { app.handle(std::move(request)); })) {
            res.status = 503;
            return;
        }
        Reply reply;
        try {
            reply = answer.get();
        } catch (const std::future_error&) {
            res.status = 503;  // the host stopped before the call was answered
            return;
        }
        switch (reply.kind) {
            case Reply::Kind::Json: send_as_is(res, std::move(reply.body), "application/json"); break;
            case Reply::Kind::Bytes: send_as_is(res, std::move(reply.body), "application/octet-stream"); break;
            case Reply::Kind::Error: answer_error(res, reply.body); break;
        }
    }

    void events(Application& app, httplib::Response& res) {
        auto queue = std::make_shared<EventQueue>();
        int id = app.subscribe([queue](const std::string& event, const std::string& payload) {
            std::lock_guard lock(queue->mutex);
            queue->frames.push_back("event: " + event + "\ndata: " + payload + "\n\n");
            queue->cv.notify_one();
        });
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, queue, opened = false](std::size_t, httplib::DataSink& sink) mutable {
                if (!opened) {
                    opened = true;
                    return sink.write(": connected\n\n", 13);
                }
                std::unique_lock lock(queue->mutex);
                auto deadline = std::chrono::steady_clock::now() + KEEP_ALIVE_INTERVAL;
                while (queue->frames.empty() && !stopping_) {
                    if (std::chrono::steady_clock::now() >= deadline) break;
                    queue->cv.wait_for(lock, STOP_POLL);
                }
                if (stopping_) {
                    sink.done();
                    return true;
                }
                std::string out;
                while (!queue->frames.empty()) {
                    out += queue->frames.front();
                    queue->frames.pop_front();
                }
                lock.unlock();
                if (out.empty()) out = ": keep-alive\n\n";
                return sink.write(out.data(), out.size());
            },
            [&app, id](bool) { app.unsubscribe(id); });
    }

    HttpHostOptions options_;
    GuardedServer server_;
    MainQueue queue_;
    std::string token_;
    std::string port_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listen_done_{false};
};

}  // namespace

std::unique_ptr<Host> make_http_host(HttpHostOptions options) { return std::make_unique<HttpHost>(std::move(options)); }

}  // namespace velnor::framework
