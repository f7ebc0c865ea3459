// The HTTP client against a real server on 127.0.0.1 (the fake account service).
#include "util/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "support/fake_api.hpp"

using velnor::http::Client;
using velnor::http::ClientOptions;
using velnor::http::ErrorKind;
using velnor::http::Form;
using velnor::testing::FakeApi;
using velnor::testing::ScriptedReply;

namespace {

// Decoder for res->json that turns any body into a string and never fails, so a failure from
// json() can only come from reading the body.
std::optional<std::string> accept_any(std::string_view body) { return std::string(body); }

// A port on which nothing listens: one a server had a moment ago.
int closed_port() {
    // The FakeApi is destroyed when the function returns, so the caller gets a port whose server
    // is already gone.
    auto api = std::make_unique<FakeApi>();
    int port = api->port();
    return port;
}

// Apart from the Content-Type set by json() and the Authorization set by bearer_auth(), the client
// must add nothing: no User-Agent, no Expect and no Cookie header.
TEST(HttpClient, SendsJsonBodyWithOnlyTheHeadersItIsGiven) {
    FakeApi api;
    api.script("POST", "/echo", {201, R"({"ok":true})"});
    Client client;
    auto res = client.post(api.base_url() + "/echo").bearer_auth("tok-1").json(R"({"a":1})").send();
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    EXPECT_EQ(res->status(), 201);
    EXPECT_TRUE(res->is_success());
    EXPECT_EQ(res->bytes().value(), R"({"ok":true})");

    auto log = api.requests("POST", "/echo");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, R"({"a":1})");
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-1");
    EXPECT_FALSE(log[0].header("User-Agent"));
    EXPECT_FALSE(log[0].header("Expect"));
    EXPECT_FALSE(log[0].header("Cookie"));
}

TEST(HttpClient, SuccessIsExactly200To299) {
    FakeApi api;
    Client client;
    // 200 and 299 are the edges of the success range; 300, 401 and 500 fall outside it. The 300
    // has no Location, so it comes back as an ordinary answer rather than being followed as a
    // redirect.
    for (int status : {200, 204, 299, 300, 401, 500}) {
        api.script("GET", "/s", {status, ""});
        auto res = client.get(api.base_url() + "/s").send();
        ASSERT_TRUE(res.has_value()) << status;
        EXPECT_EQ(res->status(), status);
        EXPECT_EQ(res->is_success(), status >= 200 && status <= 299) << status;
    }
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreNeverSent) {
    FakeApi api;
    Client client;
    // The cases are CRLF followed by a second header line, a lone LF, a lone CR and an embedded
    // NUL. The NUL string is built with an explicit length of 5 because the char* constructor
    // would stop at the NUL and leave just "tok".
    for (std::string bad : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("tok\r"), std::string("tok\0x", 5)}) {
        auto res = client.get(api.base_url() + "/api/auth/me").bearer_auth(bad).send();
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::Builder);
        EXPECT_EQ(res.error().to_string(), "builder error");
    }
    // The server logged nothing, so the bad values are rejected while the request is built, before
    // any connection is opened.
    EXPECT_EQ(api.requests().size(), 0u);
    // A tab is a valid header character.
    EXPECT_TRUE(client.get(api.base_url() + "/t").header("X-A", "a\tb").send().has_value());
}

TEST(HttpClient, TransportFailuresAreClassified) {
    FakeApi api;
    // The connection is refused, so the error kind is Request with is_connect() set, and the
    // message quotes the full URL.
    std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/auth/login";
    Client client;
    {
        auto res = client.post(refused).json("{}").send();
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::Request);
        EXPECT_TRUE(res.error().is_connect());
        EXPECT_EQ(res.error().to_string(), "error sending request for url (" + refused + ")");
    }
    {
        // The server drops the connection after reading the request and before answering. A
        // connection was made, so this is a request error but neither a connect error nor a
        // time-out.
        ScriptedReply cut;
        cut.cut = ScriptedReply::Cut::BeforeAnswer;
        api.script("POST", "/cut", cut);
        auto res = client.post(api.base_url() + "/cut").json("{}").send();
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(res.error().is_request());
        EXPECT_FALSE(res.error().is_connect());
        EXPECT_FALSE(res.error().is_timeout());
        EXPECT_EQ(res.error().to_string(), "error sending request for url (" + api.base_url() + "/cut)");
    }
    {
        // No byte for longer than the stall limit: the transfer is aborted as a time-out.
        ScriptedReply slow{200, "{}"};
        // The reply is held back for 3 s against a 1 s stall limit, so the client gives up first.
        // The result counts both as a time-out and as a request error.
        slow.delay = std::chrono::milliseconds(3000);
        api.script("GET", "/slow", slow);
        ClientOptions opts;
        opts.stall_timeout = std::chrono::seconds(1);
        Client impatient(opts);
        auto res = impatient.get(api.base_url() + "/slow").send();
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(res.error().is_timeout());
        EXPECT_FALSE(res.error().is_connect());
        EXPECT_TRUE(res.error().is_request());
    }
}

// The status line and headers arrive intact, so send() succeeds with status 200. The truncated
// body is only noticed when bytes() reads it.
TEST(HttpClient, CutBodyFailsOnlyWhenTheBodyIsRead) {
    FakeApi api;
    ScriptedReply cut{200, R"({"message":"a long enough body"})"};
    cut.cut = ScriptedReply::Cut::MidBody;
    api.script("GET", "/cut", cut);
    Client client;
    auto res = client.get(api.base_url() + "/cut").send();
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    EXPECT_EQ(res->status(), 200);
    auto body = res->bytes();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), ErrorKind::Body);
    EXPECT_EQ(body.error().to_string(), "request or response body error");
    // Through json() the same failure is still reported as a body error, not a decode error, since
    // accept_any itself cannot fail.
    auto decoded = res->json(accept_any);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), "request or response body error");
}

TEST(HttpClient, DecodeFailureCarriesNoUrl) {
    FakeApi api;
    api.script("GET", "/j", {200, "not json"});
    Client client;
    auto res = client.get(api.base_url() + "/j").send();
    ASSERT_TRUE(res.has_value());
    // A decoder that returns nullopt turns into a decode error. Unlike the transport errors above,
    // its message carries no URL.
    auto v = res->json([](std::string_view) -> std::optional<int> { return std::nullopt; });
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().to_string(), "error decoding response body");
}

TEST(HttpClient, RedirectsStayOnTheSameHost) {
    FakeApi api;
    Client client;
    std::string base = api.base_url();
    {
        // 307 keeps the method and the body.
        ScriptedReply moved{307, ""};
        // A relative Location is resolved against the request URL, and url() reports where the
        // client ended up, not where it started.
        moved.headers = {{"Location", "/there"}};
        api.script("POST", "/here", moved);
        api.script("POST", "/there", {200, "arrived"});
        auto res = client.post(base + "/here").json(R"({"k":"v"})").send();
        ASSERT_TRUE(res.has_value()) << res.error().to_string();
        EXPECT_EQ(res->bytes().value(), "arrived");
        EXPECT_EQ(res->url(), base + "/there");
        auto log = api.requests("POST", "/there");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].body, R"({"k":"v"})");
    }
    {
        // 303 turns a POST into a GET without a body.
        ScriptedReply other{303, ""};
        // An absolute Location on the same host is followed as well. The GET logged at /result has
        // an empty body.
        other.headers = {{"Location", base + "/result"}};
        api.script("POST", "/form", other);
        api.script("GET", "/result", {200, "done"});
        auto res = client.post(base + "/form").json("{}").send();
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->bytes().value(), "done");
        EXPECT_EQ(api.requests("GET", "/result")[0].body, "");
    }
    {
        // Another host name (the same server under "localhost") is not followed.
        ScriptedReply away{302, ""};
        // localhost reaches this same server, but its host name differs from 127.0.0.1. The
        // redirect is refused, and the zero count at /x shows it was never requested.
        away.headers = {{"Location", "http://localhost:" + std::to_string(api.port()) + "/x"}};
        api.script("GET", "/away", away);
        auto res = client.get(base + "/away").send();
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::Redirect);
        EXPECT_EQ(res.error().to_string(), "error following redirect for url (" + base + "/away)");
        EXPECT_EQ(api.count("GET", "/x"), 0u);
    }
    {
        // An endless loop ends after ten hops.
        ScriptedReply loop{302, ""};
        loop.headers = {{"Location", "/loop"}};
        api.script("GET", "/loop", loop, 20);
        auto res = client.get(base + "/loop").send();
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::Redirect);
        // 11 requests are the first one plus ten followed hops. The 302 answering the eleventh
        // request is not followed, and the error is reported instead.
        EXPECT_EQ(api.count("GET", "/loop"), 11u);
    }
    {
        // A 3xx without a Location is an ordinary answer.
        api.script("GET", "/plain300", {300, "choices"});
        auto res = client.get(base + "/plain300").send();
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->status(), 300);
    }
}

TEST(HttpClient, QueryParametersAreFormEncoded) {
    struct Case {
        std::string url;
        std::vector<std::pair<std::string, std::string>> params;
        std::string want;
    };
    // An empty value is kept as "cursor=". A space becomes '+', while '&', '=' and '/' are
    // percent-encoded, and é is encoded as its two UTF-8 bytes. Of "*-._~" only '~' is escaped, as
    // %7E. An existing query is extended with '&', and no parameters leave the URL without a '?'.
    const Case cases[] = {
        {"https://h/p", {{"cursor", ""}, {"limit", "100"}}, "https://h/p?cursor=&limit=100"},
        {"https://h/p", {{"cursor", "a b&c=d/é"}}, "https://h/p?cursor=a+b%26c%3Dd%2F%C3%A9"},
        {"https://h/p?x=1", {{"y", "*-._~"}}, "https://h/p?x=1&y=*-._%7E"},
        {"https://h/p", {}, "https://h/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(velnor::http::append_query(c.url, c.params), c.want);

    FakeApi api;
    Client client;
    auto res = client.get(api.base_url() + "/api/sync/pull").query({{"cursor", "c 1"}, {"limit", "100"}}).send();
    ASSERT_TRUE(res.has_value());
    // The logged query is the text after '?', encoded the same way: "c 1" arrives as c+1.
    EXPECT_EQ(api.requests("GET", "/api/sync/pull")[0].query, "cursor=c+1&limit=100");
}

TEST(HttpClient, MultipartFormKeepsPartOrderNamesAndTypes) {
    FakeApi api;
    api.script("POST", "/upload", {200, "{}"});
    Form form;
    form.text("backup_type", "manual").text("platform", "linux");
    // file() returns something empty on success and something set when the part is refused.
    ASSERT_FALSE(form.file("backup", R"({"doc":1})", "backup.json", "application/json"));
    // Both calls are refused, one for a type without a slash and one for a type containing a line
    // break. Neither part appears in the body checked below, which holds only the three accepted
    // parts in the order they were added.
    EXPECT_TRUE(form.file("bad", "x", "x.bin", "not a type"));
    EXPECT_TRUE(form.file("bad", "x", "x.bin", "text/plain\r\nX: y"));
    Client client;
    auto res = client.post(api.base_url() + "/upload").bearer_auth("t").multipart(form).send();
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    auto log = api.requests("POST", "/upload");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body,
              "--backup_type\nmanual\n--platform\nlinux\n--backup; filename=backup.json; type=application/json\n"
              "{\"doc\":1}\n");
    // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is checked because the boundary
    // value itself is not fixed.
    EXPECT_EQ(log[0].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST(HttpClient, StatusTextsUseReasonPhrases) {
    EXPECT_EQ(velnor::http::status_text(404), "404 Not Found");
    EXPECT_EQ(velnor::http::status_text(401), "401 Unauthorized");
    EXPECT_EQ(velnor::http::status_text(503), "503 Service Unavailable");
    // 599 and 299 have no reason phrase, even though 299 counts as success in is_success().
    EXPECT_EQ(velnor::http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(velnor::http::status_text(299), "299 <unknown status code>");
}

TEST(HttpClient, MalformedUrlIsABuilderError) {
    Client client;
    // The cases are an empty string, text with no scheme, an unsupported ftp scheme, and http with
    // no host. All must fail while the request is built.
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://"}) {
        auto res = client.get(url).send();
        ASSERT_FALSE(res.has_value()) << url;
        EXPECT_EQ(res.error().kind(), ErrorKind::Builder) << url;
    }
}

TEST(HttpClient, RedirectPolicy) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    // The host is compared without regard to case, and an explicit :443 matches the default https
    // port. Moving from http to https is allowed, but https to http is not. A different port,
    // another host name for the same address, and any scheme other than http or https are all
    // refused.
    const Case cases[] = {
        {"https://api.example.com/a", "https://api.example.com/b?x=1", true},
        {"https://api.example.com/a", "https://API.example.com/b", true},
        {"https://api.example.com/a", "https://api.example.com:443/b", true},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
        {"http://api.example.com/a", "https://api.example.com/b", true},
        {"https://api.example.com/a", "http://api.example.com/b", false},
        {"https://api.example.com/a", "https://evil.example.com/b", false},
        {"https://api.example.com/a", "https://api.example.com:8443/b", false},
        {"http://127.0.0.1:8080/a", "http://localhost:8080/b", false},
        {"https://api.example.com/a", "ftp://api.example.com/b", false},
        {"https://api.example.com/a", "file:///etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(velnor::http::redirect_allowed(c.from, c.to), c.allowed) << c.to;
}

// A server on 127.0.0.1 with a self-signed certificate: the client refuses it.
TEST(HttpClient, UntrustedCertificatesAreRefused) {
    // An EC P-256 key and a certificate signed with that same key, so the issuer is the subject
    // itself. Version 2 means X.509 v3, since the field counts from zero, and the validity runs
    // from an hour ago to an hour ahead.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASSERT_EQ(X509_set_version(cert, 2), 1);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

    httplib::SSLServer server(cert, key);
    ASSERT_TRUE(server.is_valid());
    server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    // bind_to_any_port picks a free port. listen_after_bind blocks, so it runs on its own thread,
    // and the loop below waits until it is serving before the client connects.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Client client;
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
    auto res = client.get(url).send();
    // The server is stopped and the thread joined before any assertion, because a failing ASSERT
    // returns early and destroying a joinable std::thread terminates the process.
    server.stop();
    t.join();
    X509_free(cert);
    EVP_PKEY_free(key);
    ASSERT_FALSE(res.has_value());
    // A refused TLS handshake is reported as a connect error, with the URL in the message.
    EXPECT_TRUE(res.error().is_connect());
    EXPECT_EQ(res.error().to_string(), "error sending request for url (" + url + ")");
}

// The program velnor-fake-api: its address on the first line, driven through its control routes.
TEST(FakeApiProgram, PrintsItsAddressAndServes) {
    std::string program = std::string(VELNOR_BINARY_DIR) + "/velnor-fake-api";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the write end of the pipe, and the read end is closed in the
    // child.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {program, "--user", "ann@example.com:password-1"};
    std::vector<char*> argv;
    // posix_spawn takes mutable char* arguments, and the list must end with nullptr.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end. If the child exits without printing, fgets then
    // sees end of file instead of blocking.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    std::string base(line);
    while (!base.empty() && base.back() == '\n') base.pop_back();
    EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

    Client client;
    // These credentials are the account seeded by --user above.
    auto login = client.post(base + "/api/auth/login")
                     .json(R"({"email":"ann@example.com","password":"password-1","device_id":"d"})")
                     .send();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->status(), 200);
    // The control route scripts a 503 reply for GET /api/auth/me. The next request to that path
    // receives it.
    auto scripted = client.post(base + "/__control/script")
                        .json(R"({"method":"GET","path":"/api/auth/me","status":503,"body":"{\"error\":\"down\"}"})")
                        .send();
    ASSERT_TRUE(scripted.has_value());
    auto me = client.get(base + "/api/auth/me").send();
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->status(), 503);
    EXPECT_EQ(me->bytes().value(), R"({"error":"down"})");
    auto log = client.get(base + "/__control/requests").send();
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->bytes().value().find("/api/auth/login"), std::string::npos);
    // The request log includes the login but none of the __control routes.
    EXPECT_EQ(log->bytes().value().find("/__control/"), std::string::npos);

    // The test expects the program to exit with status 0 on SIGTERM. waitpid reaps the child
    // before its status is checked.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
