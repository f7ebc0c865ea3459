#include "lib.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "framework/host_gtk.hpp"
#include "framework/host_http.hpp"
#include "framework/registry.hpp"
#include "framework/services/platform.hpp"
#include "framework/services/services.hpp"
#include "watcher/unreadable_files.hpp"
#include "watcher/watcher_state.hpp"

#include "commands/analytics_ready.hpp"
#include "database/connection.hpp"
#include "platform/instance_lock.hpp"
#include "util/database_target.hpp"
#include "util/memory.hpp"

namespace velnor {
namespace {

[[noreturn]] void fatal(const std::string& message, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(status);
}

// The store cannot be opened, or its folder made.
[[noreturn]] void store_failed(const AppError& e) { fatal("Failed to initialize database: " + e.debug(), 101); }

bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

void* context_thread(void* out) {
    auto* result = static_cast<std::optional<Result<framework::AppContext>>*>(out);
    *result = framework::generate_context();
    return nullptr;
}

}  // namespace

void setup_hook(framework::AppHandle&) {
    // An older store is upgraded on a thread of its own, so the window can say so while it runs; the store's
    // commands wait for it.
    auto opened = database::connection::start_database(store_failed);
    if (!opened) store_failed(opened.error());
    commands::keep_analytics_ready();
    // Unreadable files that are gone are forgotten off the start's way (once an upgrade that runs has ended):
    // each is looked at on disk.
    try {
        std::thread([] { watcher::unreadable_files::forget_missing(); }).detach();
    } catch (const std::system_error&) {
        // Left for the next start.
    }
}

framework::Builder make_builder() {
    namespace services = framework::services;
    framework::Builder builder;
    builder.plugin(services::opener())
        .plugin(services::dialog())
        .plugin(services::fs())
        .plugin(services::window_state())
        .plugin(services::updater())
        .plugin(services::process());
    builder.manage_default<watcher::WatcherState>();
    builder.setup(setup_hook);
    builder.invoke_handler(framework::dispatch_command);
    return builder;
}

framework::AppContext create_context() {
    std::optional<Result<framework::AppContext>> result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread, &result);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc), 101);
    pthread_setname_np(thread, "context-create");
    pthread_join(thread, nullptr);
    if (!result || !*result) {
        std::string why = result && !*result ? result->error().to_string() : "no result";
        fatal("The generated application context failed during creation: " + why, 101);
    }
    return std::move(**result);
}

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--serve") {
            o.serve = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--help") {
            o.help = true;
        } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
            std::string value;
            if (a == "--port") {
                if (i + 1 >= args.size()) { error = "--port needs a number"; return std::nullopt; }
                value = args[++i];
            } else {
                value = a.substr(7);
            }
            unsigned port = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), port);
            if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || port > 65535) {
                error = "--port needs a number from 0 to 65535, not " + value;
                return std::nullopt;
            }
            o.port = static_cast<std::uint16_t>(port);
        } else {
            error = "unknown argument " + a;
            return std::nullopt;
        }
    }
    return o;
}

int run(int argc, char** argv) {
    std::string error;
    auto options = parse_options(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), error);
    if (!options) fatal("velnor: " + error + "\n" + USAGE, 2);
    // Answered before anything starts: the updater runs a new executable's --version to check it.
    if (options->help || options->version) {
        std::string line = options->help ? std::string(USAGE) : "velnor " + framework::configured_version();
        bool written = std::puts(line.c_str()) >= 0 && std::fflush(stdout) == 0;
        std::_Exit(written ? 0 : 1);
    }

    // One instance per data folder, settled before the store is opened; a lock that cannot be taken stops the
    // start as one held elsewhere does. A folder that cannot be made ends it as the store would.
    {
        auto folder = database::connection::get_db_directory();
        if (!folder) store_failed(folder.error());
        platform::LockAttempt lock = platform::lock_data_folder(*folder);
        if (lock.state != platform::InstanceLock::Held) fatal(lock.refusal, 1);
        util::protect_lock_file(*folder / platform::INSTANCE_LOCK_FILE);  // no export or saved file may replace it
    }
    util::keep_little_free_memory();
    // Fixed before anything runs: an installed update replaces the file, the restart starts the same path.
    framework::services::executable_path();
    framework::Builder builder = make_builder();
    framework::AppContext context = create_context();
    std::unique_ptr<framework::Application> app = builder.build(std::move(context));

    std::unique_ptr<framework::Host> host;
    if (!options->serve && has_display() && framework::gtk_display_available(app->context().identifier)) {
        host = framework::make_gtk_host();
    } else {
        if (!options->serve) {
            std::fprintf(stderr, "No display found; serving on the loopback address instead of opening a window\n");
            std::fflush(stderr);
        }
        host = framework::make_http_host(framework::HttpHostOptions{options->port, {}});
        // No window and no native dialog here: the page answers dialogs itself; exit and restart end the host.
        framework::services::Platform platform;
        platform.exit = [h = host.get()](int) { h->stop(); };
        framework::services::set_platform(std::move(platform));
    }
    int status = host->run(*app);
    // The store's write-ahead log goes back into the database file, which is then whole on its own. An upgrade
    // still running is given up (its transaction is undone and the next start repeats it) rather than waited for.
    if (!database::connection::store_status().upgrading) (void)database::connection::checkpoint();
    if (framework::services::restart_requested()) {
        std::fflush(stdout);
        std::fflush(stderr);
        framework::services::relaunch(argv);
        std::fprintf(stderr, "Failed to restart the application\n");
    }
    // Leave without running the destructors of globals: worker and watcher threads may still be running.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace velnor
