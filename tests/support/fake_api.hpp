#pragma once
// A fake of the maker's account service on 127.0.0.1, for tests in this process and, through the
// program velnor-fake-api, for whole-program tests.
//
// It keeps users, rotating token pairs (a refresh spends its refresh token), password-reset tokens
// and a few cloud backups; answers the auth, telemetry, sync and backup routes; records every
// request; and plays scripted replies per route (a status and body, a delay, a cut connection)
// ahead of its own behaviour. Control routes let another process drive it (JSON bodies):
//   POST   /__control/users        {"email","password","email_verified"?}  -> {"id"}
//   POST   /__control/expire       {"refresh"?: bool}  every access (and refresh) token refused from now on
//   POST   /__control/script       {"method","path","status","body","content_type"?,"headers"?:{},
//                                   "cut"?: "none"|"before_answer"|"mid_body"|"not_http","delay_ms"?,
//                                   "times"?, "after"?, "gate"?: bool}  (status 0 with a gate: the
//                                   service's own answer once released)
//   POST   /__control/release      lets the oldest gated request waiting (or the next to come) go on
//   POST   /__control/reset-token  {"email"}  -> {"token"}: the latest password-reset token sent
//   GET    /__control/requests     the request log (control requests are not logged)
//   DELETE /__control/requests     empties the log
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::testing {

class FakeBackupService;
class FakeSyncStore;

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, without '?'
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
    enum class Cut {
        None,
        BeforeAnswer,  // the connection is closed before any byte of an answer
        MidBody,       // headers and part of the body are sent, then the connection is closed
        NotHttp,       // the body is written raw, with no status line, then the connection is closed
    };
    ScriptedReply() = default;
    ScriptedReply(int status_, std::string body_) : status(status_), body(std::move(body_)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers (Location, ...)
    Cut cut = Cut::None;
    std::chrono::milliseconds delay{0};  // wait before answering
    int after = 0;  // the route's next `after` requests are served as usual before this reply plays
    // The request waits for a release() before it is answered; with status 0 the service then answers it as
    // usual.
    bool gated = false;
};

struct Tokens {
    std::string access_token;
    std::string refresh_token;
};

class FakeApi {
public:
    // Listens on 127.0.0.1:port (0: a free port) and serves on its own threads until destroyed.
    explicit FakeApi(int port = 0);
    ~FakeApi();
    FakeApi(const FakeApi&) = delete;
    FakeApi& operator=(const FakeApi&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // Blocks until stop() or destruction.
    void wait();
    void stop();

    // Users. Answers the new user's id.
    std::int64_t add_user(const std::string& email, const std::string& password, bool email_verified = true);
    void set_email_verified(const std::string& email, bool verified);
    std::optional<std::string> password_of(const std::string& email) const;
    // A token pair for a user, as a sign-in gives.
    Tokens issue_tokens(const std::string& email);
    // Every access token issued so far is refused (401) from now on.
    void expire_access_tokens();
    // Every access and refresh token issued so far is refused from now on.
    void expire_all_tokens();
    // The latest reset token sent for an address.
    std::optional<std::string> reset_token(const std::string& email) const;

    // Stored backups, schedules and backup status.
    FakeBackupService& backups();

    // Plays `reply` for the next `times` requests of the route ("POST", "/api/auth/login"), after
    // `reply.after` requests served as usual.
    void script(const std::string& method, const std::string& path, ScriptedReply reply, int times = 1);
    void clear_scripts();
    // Lets one gated request go on.
    void release();
    // The next `count` requests of the route wait until all of them have arrived (at most 10 s).
    void hold(const std::string& method, const std::string& path, int count);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_requests();

    // The records kept by the sync routes, and their test controls.
    FakeSyncStore& sync();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace velnor::testing
