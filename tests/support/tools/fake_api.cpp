// velnor-fake-api: the fake account service as a program, for whole-program and browser tests.
// Usage: velnor-fake-api [--port N] [--user EMAIL:PASSWORD]...
// Prints its base address ("http://127.0.0.1:PORT") as the first line of standard output and
// serves until it receives SIGINT or SIGTERM. Tests drive it through its /__control/ routes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "support/fake_api.hpp"

int main(int argc, char** argv) {
    int port = 0;
    std::vector<std::string> users;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--user" && i + 1 < argc) {
            users.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: velnor-fake-api [--port N] [--user EMAIL:PASSWORD]...\n");
            return 2;
        }
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server threads start

    try {
        velnor::testing::FakeApi api(port);
        for (const auto& u : users) {
            auto colon = u.find(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "velnor-fake-api: --user wants EMAIL:PASSWORD\n");
                return 2;
            }
            api.add_user(u.substr(0, colon), u.substr(colon + 1));
        }
        std::printf("%s\n", api.base_url().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop_signals, &sig);
        api.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor-fake-api: %s\n", e.what());
        return 1;
    }
    return 0;
}
