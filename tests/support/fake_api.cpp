#include "support/fake_api.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/fake_api_backup.hpp"
#include "support/fake_api_sync.hpp"

namespace velnor::testing {
namespace {

using nlohmann::json;

// A user's id is one more than the user count when the user is added, so ids run 1, 2, 3 in order
// of creation.
struct User {
    std::int64_t id;
    std::string email;
    std::string password;
    bool email_verified;
};

// Requests on a held route wait until `expected` of them have arrived, and then all proceed
// together.
struct Hold {
    int expected = 0;
    int arrived = 0;
};

// Compares header names ASCII-case-insensitively, so "authorization" matches "Authorization".
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The key is the method and path with no query, e.g. "POST /api/auth/login", and it indexes both
// scripts and holds.
std::string route_key(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
}

json user_json(const User& u) { return {{"id", u.id}, {"email", u.email}, {"email_verified", u.email_verified}}; }

// Closes the accepted socket of one connection, found by its two ports, so the peer sees the
// connection end without an answer (after `raw`, written as it stands).
void cut_connection(int local_port, int remote_port, std::string_view raw = {}) {
    // Finds the connection by scanning this process's descriptors for the IPv4 socket whose local
    // and peer ports match.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        // Entries "." and ".." parse as 0 and are skipped along with the standard descriptors.
        int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
            // MSG_NOSIGNAL keeps a send to an already closed peer from raising SIGPIPE.
            if (!raw.empty()) (void)!::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
            // shutdown ends the connection for the peer and leaves the descriptor itself for the
            // server library to close.
            shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    closedir(dir);
}

}  // namespace

// Returns the first header whose name matches case-insensitively.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ieq(k, name)) return v;
    return std::nullopt;
}

// State is shared between the server thread and the public FakeApi methods; every field from
// `stopping` on is read and written only under `mu`.
struct FakeApi::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;

    std::vector<User> users;
    std::map<std::string, std::int64_t> access_tokens;   // live access token -> user id
    std::map<std::string, std::int64_t> refresh_tokens;  // live refresh token -> user id
    std::map<std::string, std::string> reset_tokens;     // reset token -> email
    std::map<std::string, std::string> last_reset_token; // email -> reset token
    FakeBackupService backup;
    std::map<std::string, std::deque<ScriptedReply>> scripts;
    // `times` plays of `reply`, the first after its `after` requests served as usual.
    void add_script(const std::string& key, ScriptedReply reply, int times) {
        // Only the first queued copy keeps `after`. For after = 2 and times = 3, two requests are
        // served normally and the next three get the reply.
        auto& q = scripts[key];
        for (int i = 0; i < times; ++i) {
            q.push_back(reply);
            reply.after = 0;
        }
    }
    std::map<std::string, Hold> holds;
    // Gate tickets go out in arrival order, and the ticket-k request proceeds once gates_released
    // reaches k. A release made before any request arrives therefore opens the next gate in
    // advance.
    std::uint64_t gates_arrived = 0;
    std::uint64_t gates_released = 0;
    std::vector<RecordedRequest> log;
    FakeSyncStore sync;
    std::uint64_t token_counter = 0;
    std::mt19937_64 rng{std::random_device{}()};

    // Helpers below expect `mu` to be held.
    User* find_user(std::string_view email) {
        for (auto& u : users)
            if (u.email == email) return &u;
        return nullptr;
    }
    User* find_user(std::int64_t id) {
        for (auto& u : users)
            if (u.id == id) return &u;
        return nullptr;
    }
    // The counter keeps tokens unique, and the random part adds 16 hex digits, as in "at.1.<16 hex
    // digits>".
    std::string token(const char* prefix) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%llu.%016llx", prefix, static_cast<unsigned long long>(++token_counter),
                      static_cast<unsigned long long>(rng()));
        return buf;
    }
    // A new pair does not revoke the user's earlier tokens; several sessions stay valid side by
    // side.
    Tokens issue(std::int64_t user_id) {
        Tokens t{token("at."), token("rt.")};
        access_tokens[t.access_token] = user_id;
        refresh_tokens[t.refresh_token] = user_id;
        return t;
    }
    std::optional<std::int64_t> bearer_user(const RecordedRequest& r) {
        auto h = r.header("Authorization");
        // The "Bearer " prefix is matched case-sensitively, and the token is the remainder after
        // its 7 characters.
        if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
        auto it = access_tokens.find(h->substr(7));
        if (it == access_tokens.end()) return std::nullopt;
        return it->second;
    }

    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    static Answer ok(const json& j, int status = 200) { return {status, j.dump()}; }
    // Error answers carry a JSON body of the form {"error": text}.
    static Answer err(int status, const std::string& text) { return {status, json{{"error", text}}.dump()}; }

    Answer serve(const RecordedRequest& r, const std::vector<httplib::MultipartFormData>& parts);
    Answer control(const RecordedRequest& r);
    void handle(const httplib::Request& req, httplib::Response& res, std::string body,
                std::vector<httplib::MultipartFormData> parts);
};

FakeApi::State::Answer FakeApi::State::serve(const RecordedRequest& r,
                                             const std::vector<httplib::MultipartFormData>& parts) {
    const std::string& m = r.method;
    const std::string& p = r.path;
    // Parsing without exceptions turns bad JSON into a discarded value; str then finds no field
    // and the route answers 400.
    json body = json::parse(r.body, nullptr, false);
    auto str = [&](const char* key) -> std::optional<std::string> {
        if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
        return body[key].get<std::string>();
    };

    if (m == "POST" && p == "/api/auth/login") {
        auto email = str("email");
        auto password = str("password");
        // device_id must be present as a string but its value is not checked; email and password
        // match exactly, case included.
        if (!email || !password || !str("device_id")) return err(400, "Invalid request body");
        User* u = find_user(*email);
        if (!u || u->password != *password) return err(401, "Invalid email or password");
        Tokens t = issue(u->id);
        return ok({{"access_token", t.access_token}, {"refresh_token", t.refresh_token}, {"user", user_json(*u)}});
    }
    if (m == "POST" && p == "/api/auth/register") {
        auto email = str("email");
        auto password = str("password");
        if (!email || !password) return err(400, "Invalid request body");
        if (email->find('@') == std::string::npos) return err(400, "Invalid email address");
        if (password->size() < 8) return err(400, "Password must be at least 8 characters");
        if (find_user(*email)) return err(409, "An account with this email already exists");
        // Registered users start unverified, unlike users added through add_user or
        // /__control/users, which default to verified.
        users.push_back({static_cast<std::int64_t>(users.size()) + 1, *email, *password, false});
        return ok({{"message", "Registration successful. Please check your email to verify your account."}}, 201);
    }
    if (m == "POST" && p == "/api/auth/logout") {
        auto rt = str("refresh_token");
        if (!rt) return err(400, "Invalid request body");
        // An unknown refresh token still gets 200. A known one also revokes every access token of
        // that user, including those of other sessions.
        auto it = refresh_tokens.find(*rt);
        if (it != refresh_tokens.end()) {
            std::int64_t uid = it->second;
            refresh_tokens.erase(it);
            std::erase_if(access_tokens, [&](const auto& kv) { return kv.second == uid; });
        }
        return ok({{"message", "Logged out successfully"}});
    }
    if (m == "POST" && p == "/api/auth/refresh") {
        auto rt = str("refresh_token");
        if (!rt || !str("device_id")) return err(400, "Invalid request body");
        auto it = refresh_tokens.find(*rt);
        if (it == refresh_tokens.end()) return err(401, "Invalid or expired refresh token");
        std::int64_t uid = it->second;
        // The old access tokens of the session stay valid; only the spent refresh token is gone.
        refresh_tokens.erase(it);  // rotation: a refresh token is spent once
        Tokens t = issue(uid);
        return ok({{"access_token", t.access_token}, {"refresh_token", t.refresh_token}});
    }
    if (m == "POST" && p == "/api/auth/forgot-password") {
        auto email = str("email");
        if (!email) return err(400, "Invalid request body");
        // The answer is the same whether or not the account exists. Older reset tokens of the
        // email stay usable while last_reset_token keeps only the newest.
        if (find_user(*email)) {
            std::string t = token("reset.");
            reset_tokens[t] = *email;
            last_reset_token[*email] = t;
        }
        return ok({{"message", "If an account with that email exists, a password reset link has been sent."}});
    }
    if (m == "POST" && p == "/api/auth/reset-password") {
        auto t = str("token");
        auto password = str("password");
        if (!t || !password) return err(400, "Invalid request body");
        auto it = reset_tokens.find(*t);
        // The token is checked before the password length, so a too-short password leaves the
        // token unspent.
        if (it == reset_tokens.end()) return err(400, "Invalid or expired reset token");
        if (password->size() < 8) return err(400, "Password must be at least 8 characters");
        if (User* u = find_user(it->second)) u->password = *password;
        last_reset_token.erase(it->second);
        reset_tokens.erase(it);
        return ok({{"message", "Password has been reset successfully"}});
    }
    if (m == "POST" && p == "/api/telemetry/ping") {
        if (!str("device_id") || !str("app_version") || !str("platform")) return err(400, "Invalid request body");
        // Empty body and empty content type make handle set no content for this 204.
        return {204, "", ""};
    }

    // Everything below needs a signed-in user.
    bool bearer_route = p == "/api/auth/me" || p.rfind("/api/sync/", 0) == 0 || p.rfind("/api/backup/", 0) == 0;
    // Unknown routes outside the bearer prefixes answer 404 before any token check; unknown paths
    // under those prefixes answer 401 without a valid token.
    if (!bearer_route) return err(404, "Not found");
    auto uid = bearer_user(r);
    if (!uid) return err(401, "Invalid or expired token");
    User* user = find_user(*uid);
    if (!user) return err(401, "Invalid or expired token");

    if (m == "GET" && p == "/api/auth/me") return ok({{"user", user_json(*user)}});

    if (p.rfind("/api/sync/", 0) == 0) {
        SyncAnswer a = sync.serve(*uid, m, p, r.query, r.body);
        return {a.status, a.body};
    }

    // The backup service answers none for a route it does not know, which falls through to 404.
    if (auto a = backup.serve(m, p, *uid, r.body, parts)) return {a->status, std::move(a->body), std::move(a->content_type)};
    return err(404, "Not found");
}

// Control routes for a driver in another process.
FakeApi::State::Answer FakeApi::State::control(const RecordedRequest& r) {
    // An empty control body counts as an empty object, so every field takes its default.
    json body = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    if (!body.is_object()) return err(400, "Invalid control body");
    if (r.method == "POST" && r.path == "/__control/users") {
        std::string email = body.value("email", "");
        if (find_user(email)) return err(409, "exists");
        // Defaults to a verified user with an empty password; the id follows the same
        // count-plus-one rule as registration.
        users.push_back({static_cast<std::int64_t>(users.size()) + 1, email, body.value("password", ""),
                         body.value("email_verified", true)});
        return ok({{"id", users.back().id}});
    }
    if (r.method == "POST" && r.path == "/__control/expire") {
        access_tokens.clear();
        if (body.value("refresh", false)) refresh_tokens.clear();
        return ok(json::object());
    }
    if (r.method == "POST" && r.path == "/__control/script") {
        ScriptedReply reply;
        reply.status = body.value("status", 200);
        reply.body = body.value("body", "");
        reply.content_type = body.value("content_type", "application/json");
        std::string cut = body.value("cut", "none");
        // Any cut name not listed, "none" included, means the reply is sent normally.
        reply.cut = cut == "before_answer" ? ScriptedReply::Cut::BeforeAnswer
                    : cut == "mid_body"    ? ScriptedReply::Cut::MidBody
                    : cut == "not_http"    ? ScriptedReply::Cut::NotHttp
                                           : ScriptedReply::Cut::None;
        reply.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
        if (body.contains("headers") && body["headers"].is_object())
            for (const auto& [k, v] : body["headers"].items())
                if (v.is_string()) reply.headers.emplace_back(k, v.get<std::string>());
        reply.after = body.value("after", 0);
        reply.gated = body.value("gate", false);
        // The route key defaults to "GET /" and the play count to 1.
        add_script(route_key(body.value("method", "GET"), body.value("path", "/")), reply, body.value("times", 1));
        return ok(json::object());
    }
    if (r.method == "POST" && r.path == "/__control/release") {
        ++gates_released;
        cv.notify_all();
        return ok(json::object());
    }
    if (r.method == "POST" && r.path == "/__control/reset-token") {
        auto it = last_reset_token.find(body.value("email", ""));
        if (it == last_reset_token.end()) return err(404, "no reset token");
        return ok({{"token", it->second}});
    }
    // Each logged request is listed with its headers as [name, value] pairs in their received
    // order.
    if (r.method == "GET" && r.path == "/__control/requests") {
        json list = json::array();
        for (const auto& q : log) {
            json headers = json::array();
            for (const auto& [k, v] : q.headers) headers.push_back({k, v});
            list.push_back({{"method", q.method}, {"path", q.path}, {"query", q.query}, {"headers", headers},
                            {"body", q.body}});
        }
        return ok(list);
    }
    if (r.method == "DELETE" && r.path == "/__control/requests") {
        log.clear();
        return ok(json::object());
    }
    return err(404, "Not found");
}

void FakeApi::State::handle(const httplib::Request& req, httplib::Response& res, std::string body,
                            std::vector<httplib::MultipartFormData> parts) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // The query is the raw text after '?', not decoded or split.
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
        // The server library adds the socket addresses as pseudo headers.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        r.headers.emplace_back(k, v);
    }
    r.body = std::move(body);
    // A request with parts "file" (filename a.zip, type application/zip) and "meta" records
    // "--file; filename=a.zip; type=application/zip\n<content>\n--meta\n<content>\n".
    if (!parts.empty() && r.body.empty()) {
        // Multipart bodies are recorded part by part, in order, as "name[; filename][; type]\n<content>".
        for (const auto& part : parts) {
            r.body += "--" + part.name;
            if (!part.filename.empty()) r.body += "; filename=" + part.filename;
            if (!part.content_type.empty()) r.body += "; type=" + part.content_type;
            r.body += "\n" + part.content + "\n";
        }
    }

    // The lock is held for the rest of handle; condition waits release it while blocked, and the
    // cut path unlocks explicitly.
    std::unique_lock lock(mu);
    // Control routes are never logged, held or scripted.
    if (r.path.rfind("/__control/", 0) == 0) {
        Answer a = control(r);
        res.status = a.status;
        res.set_content(a.body, a.content_type.c_str());
        return;
    }
    // Logging comes before holds and scripts, so held, delayed and cut requests still show in
    // requests().
    log.push_back(r);
    std::string key = route_key(r.method, r.path);

    // For hold(…, 2), the first request waits; the second one completes the count, so both proceed
    // and the hold is removed. A third request passes straight through. A wait also ends after 10
    // s or on stop.
    if (auto h = holds.find(key); h != holds.end() && h->second.arrived < h->second.expected) {
        ++h->second.arrived;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] {
            auto it = holds.find(key);
            return stopping || it == holds.end() || it->second.arrived >= it->second.expected;
        });
        if (auto it = holds.find(key); it != holds.end() && it->second.arrived >= it->second.expected) holds.erase(it);
    }

    std::optional<ScriptedReply> scripted;
    // The counting-down `after` serves a request normally and keeps the reply queued; otherwise
    // the front reply is taken off the queue for this one request.
    if (auto s = scripts.find(key); s != scripts.end() && !s->second.empty()) {
        if (s->second.front().after > 0) {
            --s->second.front().after;
        } else {
            scripted = s->second.front();
            s->second.pop_front();
        }
    }
    // The delay is cut short only by stop(); no other wake-up ends it early.
    if (scripted && scripted->delay.count() > 0) cv.wait_for(lock, scripted->delay, [&] { return stopping; });
    if (scripted && scripted->gated) {
        const std::uint64_t ticket = ++gates_arrived;
        cv.wait(lock, [&] { return stopping || gates_released >= ticket; });
        // A gated reply with status 0 only pauses the request; once released, the request is
        // served normally.
        if (scripted->status == 0) scripted.reset();
    }

    Answer a;
    if (scripted) {
        a = {scripted->status, scripted->body, scripted->content_type};
        for (const auto& [k, v] : scripted->headers) res.set_header(k.c_str(), v);
        // The lock is released before scanning descriptors so other requests can proceed. The 500
        // is never delivered, because the socket is already shut down after any NotHttp raw bytes.
        if (scripted->cut == ScriptedReply::Cut::BeforeAnswer || scripted->cut == ScriptedReply::Cut::NotHttp) {
            lock.unlock();
            cut_connection(req.local_port, req.remote_port,
                           scripted->cut == ScriptedReply::Cut::NotHttp ? std::string_view(a.body) : std::string_view());
            res.status = 500;
            return;
        }
        if (scripted->cut == ScriptedReply::Cut::MidBody) {
            res.status = a.status;
            std::string partial = a.body.substr(0, a.body.size() / 2);
            // The declared length exceeds the body, and the provider writes half and then stops.
            // For a 100-byte body the client sees Content-Length 116 and gets 50 bytes.
            res.set_content_provider(a.body.size() + 16, a.content_type, [partial](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0 && !partial.empty()) sink.write(partial.data(), partial.size());
                return false;  // ends the connection with the body incomplete
            });
            return;
        }
    } else {
        a = serve(r, parts);
    }
    res.status = a.status;
    // Content is set only when there is a body or a type, so a 204 stays without a body or
    // Content-Type.
    if (!a.body.empty() || !a.content_type.empty()) res.set_content(a.body, a.content_type.c_str());
}

// Ignoring SIGPIPE process-wide keeps writes to sockets closed by a client from ending the test
// process.
FakeApi::FakeApi(int port) : state_(std::make_unique<State>()) {
    std::signal(SIGPIPE, SIG_IGN);
    State* s = state_.get();
    // GET and DELETE use the body the library already read; POST and PUT read it themselves so
    // multipart parts can be collected separately.
    auto plain = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res, req.body, {}); };
    auto with_reader = [s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        std::vector<httplib::MultipartFormData> parts;
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& header) {
                    parts.push_back(header);
                    return true;
                },
                [&](const char* data, size_t n) {
                    // Data chunks append to the part whose header came last.
                    parts.back().content.append(data, n);
                    return true;
                });
        } else {
            reader([&](const char* data, size_t n) {
                body.append(data, n);
                return true;
            });
        }
        s->handle(req, res, std::move(body), std::move(parts));
    };
    s->server.Get(".*", plain);
    s->server.Delete(".*", plain);
    s->server.Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
    s->server.Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
    s->server.set_keep_alive_timeout(1);
    // A test's client on a loaded machine may stall for seconds while it reads a long answer or sends a body.
    s->server.set_read_timeout(60);
    s->server.set_write_timeout(60);
    s->server.set_tcp_nodelay(true);

    // Port 0 binds any free port, and its number is recorded for base_url.
    if (port == 0) {
        s->port = s->server.bind_to_any_port("127.0.0.1");
    } else {
        s->port = s->server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (s->port <= 0) throw std::runtime_error("fake account service: cannot listen on 127.0.0.1");
    // Waiting for is_running avoids a stop() from the destructor coming before listen starts and
    // being lost.
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop wakes any request waiting on a hold, delay or gate, so the join does not wait out those
// waits.
FakeApi::~FakeApi() {
    stop();
    if (state_->thread.joinable()) state_->thread.join();
}

int FakeApi::port() const { return state_->port; }
std::string FakeApi::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Blocks until the server thread ends, which happens only after stop() is called from another
// thread or from a control path.
void FakeApi::wait() {
    if (state_->thread.joinable()) state_->thread.join();
}

// Setting `stopping` under the lock and notifying wakes every waiting handle call before the
// server is told to stop.
void FakeApi::stop() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    state_->server.stop();
}

std::int64_t FakeApi::add_user(const std::string& email, const std::string& password, bool email_verified) {
    std::lock_guard lock(state_->mu);
    // An existing email returns its id and leaves the password and verification unchanged.
    if (User* u = state_->find_user(email)) return u->id;
    state_->users.push_back({static_cast<std::int64_t>(state_->users.size()) + 1, email, password, email_verified});
    return state_->users.back().id;
}

void FakeApi::set_email_verified(const std::string& email, bool verified) {
    std::lock_guard lock(state_->mu);
    if (User* u = state_->find_user(email)) u->email_verified = verified;
}

std::optional<std::string> FakeApi::password_of(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    if (User* u = state_->find_user(email)) return u->password;
    return std::nullopt;
}

Tokens FakeApi::issue_tokens(const std::string& email) {
    std::lock_guard lock(state_->mu);
    User* u = state_->find_user(email);
    // Unlike the HTTP routes, an unknown user here throws std::runtime_error instead of returning
    // an error answer.
    if (!u) throw std::runtime_error("fake account service: no such user");
    return state_->issue(u->id);
}

void FakeApi::expire_access_tokens() {
    std::lock_guard lock(state_->mu);
    state_->access_tokens.clear();
}

void FakeApi::expire_all_tokens() {
    std::lock_guard lock(state_->mu);
    state_->access_tokens.clear();
    state_->refresh_tokens.clear();
}

std::optional<std::string> FakeApi::reset_token(const std::string& email) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->last_reset_token.find(email);
    if (it == state_->last_reset_token.end()) return std::nullopt;
    return it->second;
}

FakeBackupService& FakeApi::backups() { return state_->backup; }

// Same queueing as the /__control/script route: the first play comes after `reply.after` normal
// requests.
void FakeApi::script(const std::string& method, const std::string& path, ScriptedReply reply, int times) {
    std::lock_guard lock(state_->mu);
    state_->add_script(route_key(method, path), std::move(reply), times);
}

// Opens one gate, the oldest ticket not yet released, or the next one to arrive.
void FakeApi::release() {
    std::lock_guard lock(state_->mu);
    ++state_->gates_released;
    state_->cv.notify_all();
}

// Only queued replies are dropped; holds, waiting gates and the request log stay.
void FakeApi::clear_scripts() {
    std::lock_guard lock(state_->mu);
    state_->scripts.clear();
}

// Replaces any hold on the route and restarts its arrival count at zero.
void FakeApi::hold(const std::string& method, const std::string& path, int count) {
    std::lock_guard lock(state_->mu);
    state_->holds[route_key(method, path)] = Hold{count, 0};
}

std::vector<RecordedRequest> FakeApi::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
}

// Matches method and path exactly; the query is ignored.
std::vector<RecordedRequest> FakeApi::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(state_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->log)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeApi::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

FakeSyncStore& FakeApi::sync() { return state_->sync; }

void FakeApi::clear_requests() {
    std::lock_guard lock(state_->mu);
    state_->log.clear();
}

}  // namespace velnor::testing
