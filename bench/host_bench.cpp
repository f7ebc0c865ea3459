// Loopback-host benchmark: drives `velnor --serve` (this build's, or the one given with --velnor, so that
// another build can be measured the same way) over HTTP on 127.0.0.1, and prints "name: value unit" lines:
// - memory: the host's peak resident memory above its idle level while it answers create_local_backup of a
//   store of 100,000 and 1,000,000 records (seeded by velnor-seed) and while it takes that document back in as
//   one restore_backup body, beside the answer's and the body's size;
// - reads beside writes: get_records pages and searches by 8 clients while a batch of 1,000 report PDFs is
//   imported, and by 200 clients with nothing else running: p50 and p99 of their answer times;
// - a siege: a token holder's calls while 300 or 1,000 idle and trickling connections are reopened as fast
//   as the host closes them: how many are answered, and how fast;
// - kept alive: small answers one after another on one kept-alive connection: p50 and p99;
// - trickling heads: a token holder's calls, each sent 5 ms after its connect, while 600 connections from as
//   many 127.x.y.z addresses send a head one line every 0.3 s and reconnect when cut;
// - non-readers: the page's calls while 200 connections fetch the largest front-end file eight times over and
//   never read.
//
//   host_bench [--velnor PATH] [--records N[,N...]] [--only memory|reads|siege|keepalive|trickle|nonreaders]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.hpp"
#include "support/child_process.hpp"

namespace fs = std::filesystem;
using velnor::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Every setup failure ends the whole run here with exit status 1 and the reason on stderr, so no
// section reports numbers from a host that did not start or answer.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "host_bench: %s\n", what.c_str());
    std::exit(1);
}

// Resolves /proc/self/exe (Linux), so the default host binary and the report-PDF helper are looked
// for beside this benchmark's own binary.
fs::path program_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
double status_mb(pid_t pid, const char* field) {
    // Callers pass the field with its colon; strtod starts one character later and skips the
    // remaining blanks, so "VmHWM:  204800 kB" gives 200.0. A missing field or an unreadable file
    // gives 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    }
    return 0;
}

// Owns a fresh mkdtemp directory and removes it with its contents when destroyed; the error_code
// form keeps a removal failure from throwing out of the destructor.
struct TempFolder {
    fs::path path;
    TempFolder() {
        char pattern[] = "/tmp/velnor-host-bench-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// One `velnor --serve` on a data folder of its own.
class Host {
public:
    // Data, config and home all point into `data`, the credential store is set to memory and the
    // API base URL to port 9 on loopback. With --port 0 the port comes from the host's first
    // output line.
    Host(const std::string& velnor, const fs::path& data)
        : child_(velnor, {"--serve", "--port", "0"},
                 {{"XDG_DATA_HOME", data.string()}, {"XDG_CONFIG_HOME", (data / "config").string()},
                  {"HOME", data.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                  {"VELNOR_CREDENTIAL_STORE", "memory"}, {"VELNOR_API_BASE_URL", "http://127.0.0.1:9"}}) {
        // Waits up to 300 seconds for that line; a host that prints nothing ends the run with its
        // stderr.
        auto line = child_.read_line(std::chrono::seconds(300));
        if (!line) die("the host printed no address: " + child_.stderr_text());
        auto colon = line->find(':', 7);
        port_ = std::stoi(line->substr(colon + 1));
        token_ = line->substr(line->find("token=") + 6);
    }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return child_.pid(); }

    // One call on a connection of its own, written and read by hand (bodies of gigabytes); the status (0: no
    // answer) and the body.
    std::pair<int, std::string> call(const std::string& command, const std::string& body) const {
        // Connection: close in the head means the answer ends when the host closes its side, so
        // the receive loop below runs until recv returns 0.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return {0, "connect failed"};
        }
        const std::string head = "POST /__ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                 "\r\nX-Velnor-Token: " + token_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // Head and body are sent in turn, each until every byte is out, since send may take only
        // part of a large buffer. MSG_NOSIGNAL turns a closed peer into an error return instead of
        // SIGPIPE.
        for (std::string_view part : {std::string_view(head), std::string_view(body)}) {
            while (!part.empty()) {
                ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    ::close(fd);
                    return {0, "send failed"};
                }
                part.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        // Room for the whole answer once its length is known, so that taking it in never stalls the host.
        std::string answer;
        char buf[1 << 16];
        bool sized = false;
        // Once the blank line ending the head has arrived, Content-Length is read a single time
        // (`sized`). With no such header the string just grows as bytes come.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            answer.append(buf, static_cast<std::size_t>(n));
            const auto head_end = answer.find("\r\n\r\n");
            if (sized || head_end == std::string::npos) continue;
            sized = true;
            const auto at = answer.find("Content-Length: ");
            if (at != std::string::npos && at < head_end) answer.reserve(head_end + 4 + std::stoull(answer.substr(at + 16)));
        }
        ::close(fd);
        const auto end = answer.find("\r\n\r\n");
        // Anything not starting with an HTTP/1.1 status line, or lacking a full head, counts as no
        // answer and keeps its first 200 bytes for the error message. Otherwise the status is the
        // number after "HTTP/1.1 " and only the body is returned.
        if (answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {0, answer.substr(0, 200)};
        const int status = std::atoi(answer.c_str() + 9);
        answer.erase(0, end + 4);
        return {status, std::move(answer)};
    }

private:
    ChildProcess child_;
    int port_ = 0;
    std::string token_;
};

// Nearest rank by truncation: index floor(p × n), clamped to the last element. With 200 times, p
// 0.99 picks index 198 and p 1.0 picks 199, the maximum; an empty list gives 0. The copy taken by
// value is what gets sorted, so the caller's order stays.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Seeds a store of `records` entries and measures the host while it writes a backup of it. Then it
// feeds that backup to a host on an empty store and measures the restore.
void memory(const std::string& velnor, std::uint64_t records) {
    const std::string n = std::to_string(records);
    TempFolder full, empty;
    velnor::testing::seed_store(full.path, records);
    std::string body;
    {
        Host host(velnor, full.path);
        // The first answered call shows the host is up. The idle level is read after it, and
        // VmHWM, the process's peak since start, minus that level gives what the single call
        // needed.
        if (host.call("get_record_count", "{}").first != 200) die("the seeded host does not answer");
        const double idle = status_mb(host.pid(), "VmRSS:");
        auto [status, answer] = host.call("create_local_backup", "{}");
        if (status != 200) die("create_local_backup: " + answer.substr(0, 200));
        const double peak = status_mb(host.pid(), "VmHWM:") - idle;
        // Sizes are in MiB, and the ratio is peak over size: a 900 MB peak for a 300 MB answer
        // prints 3.00.
        const double size = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
        std::printf("create_local_backup_%s_answer: %.0f MB\n", n.c_str(), size);
        std::printf("create_local_backup_%s_peak_above_idle: %.0f MB\n", n.c_str(), peak);
        std::printf("create_local_backup_%s_peak_per_answer: %.2f\n", n.c_str(), peak / size);
        std::fflush(stdout);
        // The document as it stands in the answer is already a JSON string: it goes into the body as it is.
        const std::string head = "{\"json_string\":\"";
        // rfind takes the last occurrence of the record_count key. The slice between the prefix
        // and that key is then the whole document string, copied with its escapes untouched.
        const auto end = answer.rfind("\",\"record_count\":");
        if (answer.rfind(head, 0) != 0 || end == std::string::npos) die("unexpected create_local_backup answer");
        // The 64 spare bytes cover the 30 characters of wrapper text put around the document.
        body.reserve(end - head.size() + 64);
        body = "{\"backupJson\":\"";
        body.append(answer, head.size(), end - head.size());
        body += "\",\"merge\":true}";
    }
    // The seeded host is out of scope here and only `body` carries over. The empty store's host
    // gives the restore its own idle level and peak.
    Host host(velnor, empty.path);
    if (host.call("get_record_count", "{}").first != 200) die("the empty host does not answer");
    const double idle = status_mb(host.pid(), "VmRSS:");
    const double size = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    auto [status, answer] = host.call("restore_backup", body);
    if (status != 200) die("restore_backup: " + answer.substr(0, 200));
    const double peak = status_mb(host.pid(), "VmHWM:") - idle;
    std::printf("restore_backup_%s_body: %.0f MB\n", n.c_str(), size);
    std::printf("restore_backup_%s_peak_above_idle: %.0f MB\n", n.c_str(), peak);
    std::printf("restore_backup_%s_peak_per_body: %.2f\n", n.c_str(), peak / size);
    std::fflush(stdout);
}

// `clients` threads, each calling get_records (a random page, or a search) until `running` ends or it has made
// `calls` calls; the answer times in ms.
std::vector<double> read_load(const Host& host, int clients, int calls, const std::atomic<bool>& running) {
    // Each thread writes only the vector picked by its index, so no lock is needed. The vectors
    // are merged after every thread has joined.
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            // Seeding with the client index makes each client's page sequence the same from run to
            // run.
            std::mt19937 rng(static_cast<unsigned>(c));
            httplib::Client client("127.0.0.1", host.port());
            client.set_read_timeout(std::chrono::seconds(600));
            // `running` is checked before each call, so a call already sent still finishes after
            // the flag turns false. Even-numbered calls ask for a random page from 1 to 100 at 50
            // records; odd ones search for "SMITH".
            for (int i = 0; i < calls && running; ++i) {
                std::string body = i % 2 == 0 ? "{\"page\":" + std::to_string(1 + rng() % 100) + ",\"pageSize\":50}"
                                              : "{\"page\":1,\"pageSize\":50,\"search\":\"SMITH\"}";
                const auto t0 = Clock::now();
                auto r = client.Post("/__ipc/get_records", {{"X-Velnor-Token", host.token()}}, body, "application/json");
                // Failed or non-200 calls are neither timed nor counted, so the returned list
                // holds successful calls only.
                if (!r || r->status != 200) continue;
                times[static_cast<std::size_t>(c)].push_back(ms_since(t0));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    return all;
}

void reads(const std::string& velnor) {
    TempFolder data, reports;
    // 20,000 seeded records are the store read during the import. The 1,000 PDFs come from the
    // helper beside this binary, which gets up to 1,200 seconds.
    velnor::testing::seed_store(data.path, 20000);
    ChildProcess make((program_dir() / "velnor-report-pdfs").string(), {reports.path.string(), "1000"});
    if (make.wait(std::chrono::seconds(1200)) != 0) die("velnor-report-pdfs failed: " + make.stderr_text());
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(reports.path)) paths.push_back(e.path().string());
    // Sorting fixes the batch order, which directory iteration does not.
    std::sort(paths.begin(), paths.end());
    std::string batch = "{\"paths\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) batch += (i ? ",\"" : "\"") + paths[i] + "\"";
    batch += "]}";

    Host host(velnor, data.path);
    if (host.call("get_record_count", "{}").first != 200) die("the host does not answer");
    std::atomic<bool> running{true};
    std::vector<double> during;
    // The readers start before the import call and are stopped when it returns, so their times
    // cover the import span.
    std::thread readers([&] { during = read_load(host, 8, 1'000'000, running); });
    const auto t0 = Clock::now();
    auto [status, answer] = host.call("process_pdf_batch", batch);
    const double import_s = ms_since(t0) / 1000.0;
    running = false;
    readers.join();
    // The status is checked only after the readers have joined, so die is reached with no reader
    // thread running.
    if (status != 200) die("process_pdf_batch: " + answer.substr(0, 200));
    std::printf("batch_import_1000_reports: %.1f s\n", import_s);
    std::printf("reads_8_clients_during_import: %zu calls\n", during.size());
    std::printf("reads_8_clients_during_import_p50: %.1f ms\n", percentile(during, 0.5));
    std::printf("reads_8_clients_during_import_p99: %.1f ms\n", percentile(during, 0.99));
    std::fflush(stdout);

    std::atomic<bool> always{true};
    // `always` never turns false, so each of the 200 clients stops after 20 calls: up to 4,000
    // timed reads with nothing else running.
    auto quiet = read_load(host, 200, 20, always);
    std::printf("reads_200_clients: %zu calls\n", quiet.size());
    std::printf("reads_200_clients_p50: %.1f ms\n", percentile(quiet, 0.5));
    std::printf("reads_200_clients_p99: %.1f ms\n", percentile(quiet, 0.99));
    std::fflush(stdout);
}

// The soft limit on open files becomes 8,192 or the hard limit, whichever is lower, so the
// hundreds of sockets the sections below hold at once have room.
void raise_file_limit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// Connections that never finish a head, half idle, half trickling; each one closed is opened again at once.
void siege_loop(int port, int connections, const std::atomic<bool>& running) {
    // A non-blocking connect returns before the handshake ends, and its result is ignored. A
    // failed connection shows up later in revents, and recv's error then replaces it.
    auto connect_to = [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return fd;
    };
    std::vector<int> fds(static_cast<std::size_t>(connections));
    for (auto& fd : fds) fd = connect_to();
    std::vector<pollfd> polled(fds.size());
    auto next = Clock::now();
    // Each pass polls every socket for up to 20 ms. Data from the host is drained and ignored;
    // recv returning 0 or an error other than EAGAIN closes the socket and opens a new one in its
    // place.
    while (running) {
        for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
        ::poll(polled.data(), polled.size(), 20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!polled[i].revents) continue;
            char buf[256];
            ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            ::close(fds[i]);
            fds[i] = connect_to();
        }
        // Every 100 ms each odd-indexed socket gets one byte, so half the connections trickle and
        // the even ones stay idle; none ever ends its head.
        if (Clock::now() < next) continue;
        next = Clock::now() + std::chrono::milliseconds(100);
        for (std::size_t i = 1; i < fds.size(); i += 2) (void)::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (int fd : fds) ::close(fd);
}

void siege(const std::string& velnor) {
    raise_file_limit();
    TempFolder data;
    Host host(velnor, data.path);
    // Both sizes run against the same host, one after the other. After 3 seconds for the
    // connections to open, 20 calls are made 100 ms apart.
    for (int connections : {300, 1000}) {
        std::atomic<bool> running{true};
        std::thread attacker([&] { siege_loop(host.port(), connections, running); });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::vector<double> times;
        int answered = 0;
        const int calls = 20;
        for (int i = 0; i < calls; ++i) {
            const auto t0 = Clock::now();
            // A fresh client per call with keep-alive off, so each call pays its own connect. A
            // call that fails or hits the 10-second limits is still timed; only `answered` leaves
            // it out.
            httplib::Client client("127.0.0.1", host.port());
            client.set_keep_alive(false);
            client.set_connection_timeout(std::chrono::seconds(10));
            client.set_read_timeout(std::chrono::seconds(10));
            auto r = client.Post("/__ipc/get_record_count", {{"X-Velnor-Token", host.token()}}, "{}", "application/json");
            times.push_back(ms_since(t0));
            answered += r && r->status == 200;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        running = false;
        attacker.join();
        std::printf("siege_%d_token_calls_answered: %d of %d\n", connections, answered, calls);
        std::printf("siege_%d_token_call_p50: %.1f ms\n", connections, percentile(times, 0.5));
        // percentile at 1.0 returns the largest time, the slowest of the 20 calls.
        std::printf("siege_%d_token_call_max: %.1f ms\n", connections, percentile(times, 1.0));
        std::fflush(stdout);
    }
}

// A TCP connection to the host from `source` (an address of 127/8), non-blocking when asked; -1 on failure.
int connect_from(int port, const char* source, bool nonblocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In non-blocking mode EINPROGRESS means the handshake is under way and counts as success. Any
    // other bind or connect failure closes the socket and returns -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    if (!nonblocking) {
        int one = 1;  // as a browser sends its requests
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Loops until every byte is out, since send may take only part. Returns false on an error or a
// zero-byte send; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Answer {
    int status = 0;  // 0: none
    std::string body;
    bool closing = false;  // the host closes the connection after it
};

// One answer read from a blocking socket.
Answer read_answer(int fd) {
    std::string in;
    char buf[1 << 16];
    // `want` stays npos until the head is complete, then becomes the head's length plus
    // Content-Length (0 without it). A head ending at offset 120 with Content-Length 30 gives 124
    // + 30 = 154, and the loop stops once 154 bytes are in.
    std::size_t want = std::string::npos;
    while (in.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (want != std::string::npos || end == std::string::npos) continue;
        const auto at = in.find("Content-Length: ");
        want = end + 4 + (at != std::string::npos && at < end ? std::stoull(in.substr(at + 16)) : 0);
    }
    // An early end, a missing head or a status line other than HTTP/1.1 gives status 0 with
    // closing set, so callers drop the connection.
    if (in.rfind("HTTP/1.1 ", 0) != 0 || want == std::string::npos || in.size() < want) return {0, in.substr(0, 200), true};
    const auto end = in.find("\r\n\r\n");
    // Only the head is searched for Connection: close, so the same words in a body do not count.
    const bool closing = in.substr(0, end).find("Connection: close") != std::string::npos;
    return {std::atoi(in.c_str() + 9), in.substr(end + 4), closing};
}

// Head and body come back as one string for a single send_all. With keep_alive set, the Connection
// header is left out, so HTTP/1.1's default keeps the connection open.
std::string call_head(const Host& host, const std::string& command, const std::string& body, bool keep_alive) {
    return "POST /__ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
           "\r\nX-Velnor-Token: " + host.token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + (keep_alive ? "" : "\r\nConnection: close") + "\r\n\r\n" + body;
}

// `times` holds every attempt, answered or not; `answered` of `calls` tells how many got a 200.
void print_times(const std::string& name, const std::vector<double>& times, std::size_t answered, std::size_t calls) {
    std::printf("%s_answered: %zu of %zu\n", name.c_str(), answered, calls);
    std::printf("%s_p50: %.1f ms\n", name.c_str(), percentile(times, 0.5));
    std::printf("%s_p99: %.1f ms\n", name.c_str(), percentile(times, 0.99));
    std::printf("%s_max: %.1f ms\n", name.c_str(), percentile(times, 1.0));
    std::fflush(stdout);
}

// Small answers one after another on a kept-alive connection (a new one when the host ends it), as the
// page's start sends them.
void keepalive(const std::string& velnor) {
    TempFolder data;
    Host host(velnor, data.path);
    // The connection outlives each command's loop, so the second command may start on the socket
    // the first left open.
    int fd = -1;
    for (const char* command : {"get_record_count", "get_database_status"}) {
        std::vector<double> times;
        std::size_t answered = 0;
        const std::size_t calls = 200;
        for (std::size_t i = 0; i < calls; ++i) {
            // A connection is opened only when none is held, and failing to connect ends the run.
            if (fd < 0 && (fd = connect_from(host.port(), "127.0.0.1", false)) < 0) die("cannot connect");
            const auto t0 = Clock::now();
            Answer a;
            if (send_all(fd, call_head(host, command, "{}", true))) a = read_answer(fd);
            // Timed whether or not the send and read succeeded, so a dropped connection's cost
            // shows in the percentiles.
            times.push_back(ms_since(t0));
            answered += a.status == 200;
            // Status 0 or a host-announced close drops the socket, and the next call opens a new
            // one.
            if (a.status == 0 || a.closing) {
                ::close(fd);
                fd = -1;
            }
        }
        print_times(std::string("keepalive_") + command, times, answered, calls);
    }
    if (fd >= 0) ::close(fd);
}

// Token-holder calls, each from a connection of its own whose request goes out `delay` after its connect.
void token_calls(const Host& host, const std::string& name, int calls, std::chrono::milliseconds delay) {
    std::vector<double> times;
    std::size_t answered = 0;
    for (int i = 0; i < calls; ++i) {
        // The time runs from before the connect through the delay and the answer, so `delay` is
        // part of every figure. A failed connect is timed too and counts as unanswered.
        const auto t0 = Clock::now();
        int fd = connect_from(host.port(), "127.0.0.1", false);
        if (fd >= 0) {
            std::this_thread::sleep_for(delay);
            if (send_all(fd, call_head(host, "get_record_count", "{}", false))) answered += read_answer(fd).status == 200;
            ::close(fd);
        }
        times.push_back(ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    print_times(name, times, answered, static_cast<std::size_t>(calls));
}

// `connections` connections, each from an address of its own in 127/8, sending a head one line every 0.3 s
// and connecting again when cut.
void trickle_loop(int port, int connections, const std::atomic<bool>& running) {
    struct Conn {
        int fd = -1;
        std::string source;
    };
    std::vector<Conn> conns(static_cast<std::size_t>(connections));
    for (std::size_t i = 0; i < conns.size(); ++i) {
        conns[i].source = "127.1." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        // First connections send no request line, only the header lines below. A connection opened
        // again after a cut starts with the POST line.
        conns[i].fd = connect_from(port, conns[i].source.c_str(), true);
    }
    const std::string head = "POST /__ipc/get_record_count HTTP/1.1\r\n";
    std::vector<pollfd> polled(conns.size());
    auto next = Clock::now();
    std::size_t line = 0;
    while (running) {
        for (std::size_t i = 0; i < conns.size(); ++i) polled[i] = pollfd{conns[i].fd, POLLIN, 0};
        ::poll(polled.data(), polled.size(), 20);
        for (std::size_t i = 0; i < conns.size(); ++i) {
            // A socket of -1 from a failed connect is not skipped. poll ignores it, no recv is
            // tried, and it is treated as cut, so a new connect is tried on every pass.
            if (conns[i].fd >= 0 && !polled[i].revents) continue;
            char buf[256];
            ssize_t n = conns[i].fd < 0 ? 0 : ::recv(conns[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            if (conns[i].fd >= 0) ::close(conns[i].fd);
            conns[i].fd = connect_from(port, conns[i].source.c_str(), true);
            if (conns[i].fd >= 0) (void)::send(conns[i].fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (Clock::now() < next) continue;
        // Every 300 ms every connection gets one header line whose number is shared by all
        // (X-Line-0, X-Line-1 and so on), so no head is ever finished.
        next = Clock::now() + std::chrono::milliseconds(300);
        const std::string header = "X-Line-" + std::to_string(line++) + ": x\r\n";
        for (auto& c : conns) (void)::send(c.fd, header.data(), header.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (auto& c : conns) ::close(c.fd);
}

void trickle(const std::string& velnor) {
    raise_file_limit();
    TempFolder data;
    Host host(velnor, data.path);
    // The same 30 calls, each 5 ms after its connect, run first with no load and then after 2
    // seconds with the 600 connections in place, so the two sets compare directly.
    token_calls(host, "trickle_none_token_call", 30, std::chrono::milliseconds(5));
    std::atomic<bool> running{true};
    std::thread attacker([&] { trickle_loop(host.port(), 600, running); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    token_calls(host, "trickle_600_token_call", 30, std::chrono::milliseconds(5));
    running = false;
    attacker.join();
}

// The front end's largest file, by the names the entry page and its script give.
std::string largest_asset(const Host& host) {
    httplib::Client client("127.0.0.1", host.port());
    // Starts from the entry page. Each fetched .js body is appended to `text`, and because the
    // loop searches the growing string, asset paths named inside scripts are visited as well.
    auto index = client.Get("/");
    if (!index || index->status != 200) die("no entry page");
    std::string best;
    std::size_t best_size = 0;
    std::vector<std::string> todo{"/"}, seen;
    std::string text = index->body;
    for (std::size_t at = 0; (at = text.find("assets/", at)) != std::string::npos; ++at) {
        // A path runs from "assets/" to the next double quote, single quote or backtick; `seen`
        // keeps each path fetched once.
        const auto end = text.find_first_of("\"'`", at);
        std::string path = "/" + text.substr(at, end - at);
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        seen.push_back(path);
        auto r = client.Get(path.c_str());
        if (!r || r->status != 200) continue;
        if (path.ends_with(".js")) text += r->body;
        // Keeps the biggest body of any type; a failed fetch is skipped.
        if (r->body.size() > best_size) best_size = r->body.size(), best = path;
    }
    if (best.empty()) die("no front-end files");
    std::printf("nonreaders_asset: %s %.2f MB\n", best.c_str(), static_cast<double>(best_size) / (1024.0 * 1024.0));
    return best;
}

void nonreaders(const std::string& velnor) {
    raise_file_limit();
    TempFolder data;
    Host host(velnor, data.path);
    const std::string path = largest_asset(host);
    token_calls(host, "nonreaders_none_page_call", 20, std::chrono::milliseconds(0));
    std::vector<int> fds;
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n\r\n";
    for (int i = 0; i < 200; ++i) {
        // The receive buffer is shrunk before connect, since the window offered to the host is
        // settled at the handshake.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;  // a window that takes little of the answer
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(host.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Requests sent one after another, so that the answers pass what the system buffers for one connection.
        std::string gets;
        for (int k = 0; k < 8; ++k) gets += get;
        // Only connections that connect and take all eight requests are kept. They stay open and
        // unread until every page call has been timed.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && send_all(fd, gets)) fds.push_back(fd);
        else ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    token_calls(host, "nonreaders_200_page_call", 20, std::chrono::milliseconds(0));
    for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string velnor = (program_dir() / "velnor").string();
    std::vector<std::uint64_t> counts{100'000, 1'000'000};
    std::string only;
    // Options are read in pairs: a trailing flag without a value is ignored, and any other unknown
    // flag prints the usage and exits. --records replaces both default counts, e.g. "--records
    // 5000,20000" runs the memory section for 5,000 and 20,000 records.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--velnor") velnor = argv[i + 1];
        else if (a == "--only") only = argv[i + 1];
        else if (a == "--records") {
            counts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoull(item));
        } else {
            die("usage: host_bench [--velnor PATH] [--records N[,N...]] [--only memory|reads|siege|keepalive|trickle|nonreaders]");
        }
    }
    // Ignoring SIGPIPE keeps a write to a connection the host closed, including one inside
    // httplib, from killing the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    // Each section starts its own host on a temporary store. With no --only they all run in this
    // order; an --only value that matches none runs nothing.
    if (only.empty() || only == "keepalive") keepalive(velnor);
    if (only.empty() || only == "trickle") trickle(velnor);
    if (only.empty() || only == "nonreaders") nonreaders(velnor);
    if (only.empty() || only == "siege") siege(velnor);
    if (only.empty() || only == "reads") reads(velnor);
    if (only.empty() || only == "memory") {
        for (auto n : counts) memory(velnor, n);
    }
    return 0;
}
