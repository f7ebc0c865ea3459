// Loopback-host benchmark: drives `velnor --serve` (this build's, or the one given with --velnor, so that
// another build can be measured the same way) over HTTP on 127.0.0.1, and prints "name: value unit" lines:
// - memory: the host's peak resident memory above its idle level while it answers create_local_backup of a
//   store of 100,000 and 1,000,000 records (seeded by velnor-seed) and while it takes that document back in as
//   one restore_backup body, beside the answer's and the body's size;
// - reads beside writes: get_records pages and searches by 8 clients while a batch of 1,000 report PDFs is
//   imported, and by 200 clients with nothing else running: p50 and p99 of their answer times;
// - a siege: a token holder's calls while 300 or 1,000 idle and trickling connections are reopened as fast
//   as the host closes them: how many are answered, and how fast.
//
//   host_bench [--velnor PATH] [--records N[,N...]] [--only memory|reads|siege]
#include <arpa/inet.h>
#include <netinet/in.h>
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

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "host_bench: %s\n", what.c_str());
    std::exit(1);
}

fs::path program_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
double status_mb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    }
    return 0;
}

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
    Host(const std::string& velnor, const fs::path& data)
        : child_(velnor, {"--serve", "--port", "0"},
                 {{"XDG_DATA_HOME", data.string()}, {"XDG_CONFIG_HOME", (data / "config").string()},
                  {"HOME", data.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                  {"VELNOR_CREDENTIAL_STORE", "memory"}, {"VELNOR_API_BASE_URL", "http://127.0.0.1:9"}}) {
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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void memory(const std::string& velnor, std::uint64_t records) {
    const std::string n = std::to_string(records);
    TempFolder full, empty;
    velnor::testing::seed_store(full.path, records);
    std::string body;
    {
        Host host(velnor, full.path);
        if (host.call("get_record_count", "{}").first != 200) die("the seeded host does not answer");
        const double idle = status_mb(host.pid(), "VmRSS:");
        auto [status, answer] = host.call("create_local_backup", "{}");
        if (status != 200) die("create_local_backup: " + answer.substr(0, 200));
        const double peak = status_mb(host.pid(), "VmHWM:") - idle;
        const double size = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
        std::printf("create_local_backup_%s_answer: %.0f MB\n", n.c_str(), size);
        std::printf("create_local_backup_%s_peak_above_idle: %.0f MB\n", n.c_str(), peak);
        std::printf("create_local_backup_%s_peak_per_answer: %.2f\n", n.c_str(), peak / size);
        std::fflush(stdout);
        // The document as it stands in the answer is already a JSON string: it goes into the body as it is.
        const std::string head = "{\"json_string\":\"";
        const auto end = answer.rfind("\",\"record_count\":");
        if (answer.rfind(head, 0) != 0 || end == std::string::npos) die("unexpected create_local_backup answer");
        body.reserve(end - head.size() + 64);
        body = "{\"backupJson\":\"";
        body.append(answer, head.size(), end - head.size());
        body += "\",\"merge\":true}";
    }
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
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 rng(static_cast<unsigned>(c));
            httplib::Client client("127.0.0.1", host.port());
            client.set_read_timeout(std::chrono::seconds(600));
            for (int i = 0; i < calls && running; ++i) {
                std::string body = i % 2 == 0 ? "{\"page\":" + std::to_string(1 + rng() % 100) + ",\"pageSize\":50}"
                                              : "{\"page\":1,\"pageSize\":50,\"search\":\"SMITH\"}";
                const auto t0 = Clock::now();
                auto r = client.Post("/__ipc/get_records", {{"X-Velnor-Token", host.token()}}, body, "application/json");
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
    velnor::testing::seed_store(data.path, 20000);
    ChildProcess make((program_dir() / "velnor-report-pdfs").string(), {reports.path.string(), "1000"});
    if (make.wait(std::chrono::seconds(1200)) != 0) die("velnor-report-pdfs failed: " + make.stderr_text());
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(reports.path)) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    std::string batch = "{\"paths\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) batch += (i ? ",\"" : "\"") + paths[i] + "\"";
    batch += "]}";

    Host host(velnor, data.path);
    if (host.call("get_record_count", "{}").first != 200) die("the host does not answer");
    std::atomic<bool> running{true};
    std::vector<double> during;
    std::thread readers([&] { during = read_load(host, 8, 1'000'000, running); });
    const auto t0 = Clock::now();
    auto [status, answer] = host.call("process_pdf_batch", batch);
    const double import_s = ms_since(t0) / 1000.0;
    running = false;
    readers.join();
    if (status != 200) die("process_pdf_batch: " + answer.substr(0, 200));
    std::printf("batch_import_1000_reports: %.1f s\n", import_s);
    std::printf("reads_8_clients_during_import: %zu calls\n", during.size());
    std::printf("reads_8_clients_during_import_p50: %.1f ms\n", percentile(during, 0.5));
    std::printf("reads_8_clients_during_import_p99: %.1f ms\n", percentile(during, 0.99));
    std::fflush(stdout);

    std::atomic<bool> always{true};
    auto quiet = read_load(host, 200, 20, always);
    std::printf("reads_200_clients: %zu calls\n", quiet.size());
    std::printf("reads_200_clients_p50: %.1f ms\n", percentile(quiet, 0.5));
    std::printf("reads_200_clients_p99: %.1f ms\n", percentile(quiet, 0.99));
    std::fflush(stdout);
}

// Connections that never finish a head, half idle, half trickling; each one closed is opened again at once.
void siege_loop(int port, int connections, const std::atomic<bool>& running) {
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
        if (Clock::now() < next) continue;
        next = Clock::now() + std::chrono::milliseconds(100);
        for (std::size_t i = 1; i < fds.size(); i += 2) (void)::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (int fd : fds) ::close(fd);
}

void siege(const std::string& velnor) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
    TempFolder data;
    Host host(velnor, data.path);
    for (int connections : {300, 1000}) {
        std::atomic<bool> running{true};
        std::thread attacker([&] { siege_loop(host.port(), connections, running); });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::vector<double> times;
        int answered = 0;
        const int calls = 20;
        for (int i = 0; i < calls; ++i) {
            const auto t0 = Clock::now();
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
        std::printf("siege_%d_token_call_max: %.1f ms\n", connections, percentile(times, 1.0));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string velnor = (program_dir() / "velnor").string();
    std::vector<std::uint64_t> counts{100'000, 1'000'000};
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--velnor") velnor = argv[i + 1];
        else if (a == "--only") only = argv[i + 1];
        else if (a == "--records") {
            counts.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoull(item));
        } else {
            die("usage: host_bench [--velnor PATH] [--records N[,N...]] [--only memory|reads|siege]");
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (only.empty() || only == "siege") siege(velnor);
    if (only.empty() || only == "reads") reads(velnor);
    if (only.empty() || only == "memory") {
        for (auto n : counts) memory(velnor, n);
    }
    return 0;
}
