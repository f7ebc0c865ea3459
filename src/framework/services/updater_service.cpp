// The updater service: "plugin:updater|check", "|download" and "|install". A check answers an update handle
// {rid, currentVersion, version, date, body, rawJson} or null. A download reports its progress as events
// "updater-download" {rid, event: "Started" (data.contentLength) | "Progress" (data.chunkLength) | "Finished"},
// the last one only once the package has verified, and then answers null. Install needs the handle's own
// finished download in this run.
// Only the latest check's handle lives: a check that answers, or a new page load, ends every earlier handle
// (stopping its download); a failed download or an install attempt lets go of the handle's package. So at
// most one downloaded package is ever held.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "framework/services/common.hpp"
#include "framework/services/platform.hpp"
#include "framework/services/services.hpp"
#include "framework/services/updater.hpp"

namespace velnor::framework::services {
namespace {

using detail::answer;
using detail::fail;

constexpr std::string_view NAME = "updater";
constexpr std::string_view DOWNLOAD_EVENT = "updater-download";

struct Handle {
    updater::Update update;
    bool downloading = false;
    std::atomic<bool> ended{false};  // replaced: its download stops, its package is let go
    std::shared_ptr<updater::Package> package;
};

struct Handles {
    std::mutex mutex;
    std::map<long long, std::shared_ptr<Handle>> by_rid;
    long long next = 1;
};

Handles& handles() {
    static Handles h;
    return h;
}

// Ends every handle; the caller holds the mutex. Packages close when their last holder lets go.
void end_all_locked() {
    for (auto& [rid, handle] : handles().by_rid) {
        handle->ended = true;
        handle->package.reset();
    }
    handles().by_rid.clear();
}

std::shared_ptr<Handle> handle_of(CommandRequest& request, long long& rid) {
    auto it = detail::args(request).find("rid");
    if (it == detail::args(request).end() || !it->is_number_integer()) {
        fail(request, "invalid args `rid`: an update handle is required");
        return nullptr;
    }
    rid = it->get<long long>();
    std::lock_guard lock(handles().mutex);
    auto found = handles().by_rid.find(rid);
    if (found == handles().by_rid.end()) {
        fail(request, "the update handle " + std::to_string(rid) + " is not known");
        return nullptr;
    }
    return found->second;
}

const AppContext* context_or_fail(CommandRequest& request) {
    const AppContext* context = detail::context_of(request);
    if (!context) fail(request, "the application context is not available");
    return context;
}

void check(CommandRequest& request) {
    updater::Settings settings = updater::settings_from(*context_or_fail(request));
    auto found = updater::check(settings);
    if (!found) return fail(request, found.error());
    if (!*found) {
        std::lock_guard lock(handles().mutex);
        end_all_locked();
        return answer(request, nullptr);
    }
    auto handle = std::make_shared<Handle>();
    handle->update = std::move(**found);
    long long rid;
    {
        std::lock_guard lock(handles().mutex);
        end_all_locked();
        rid = handles().next++;
        handles().by_rid[rid] = handle;
    }
    const updater::Update& u = handle->update;
    nlohmann::json out = {{"rid", rid}, {"currentVersion", u.current_version}, {"version", u.version},
                          {"body", u.notes}};
    if (u.date) out["date"] = *u.date;
    out["rawJson"] = nlohmann::json::parse(u.raw_json, nullptr, false);
    answer(request, out);
}

void download(CommandRequest& request) {
    long long rid = 0;
    auto handle = handle_of(request, rid);
    if (!handle) return;
    {
        std::lock_guard lock(handles().mutex);
        if (handle->ended) return fail(request, "the update handle " + std::to_string(rid) + " is not known");
        if (handle->downloading) return fail(request, "this update is already downloading");
        handle->downloading = true;
        handle->package.reset();
    }
    AppHandle* app = request.app;
    auto report = [app, rid](const char* event, nlohmann::json data) {
        nlohmann::json payload = {{"rid", rid}, {"event", event}};
        if (!data.is_null()) payload["data"] = std::move(data);
        if (app) app->emit(DOWNLOAD_EVENT, detail::dump(payload));
    };
    updater::DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t> length) {
        report("Started", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json(nullptr)}});
    };
    events.progress = [&](std::uint64_t chunk) { report("Progress", {{"chunkLength", chunk}}); };
    events.cancel = &handle->ended;
    auto package = updater::download(updater::settings_from(*context_or_fail(request)), handle->update, events);
    bool ended = false;
    {
        std::lock_guard lock(handles().mutex);
        handle->downloading = false;
        ended = handle->ended;
        if (package && !ended) handle->package = std::move(*package);  // held by the handle alone
    }
    if (!package) return fail(request, package.error());
    if (ended) {
        package->reset();  // closed before the answer
        return fail(request, std::string(updater::REPLACED));
    }
    report("Finished", nullptr);
    answer(request, nullptr);
}

void install(CommandRequest& request) {
    long long rid = 0;
    auto handle = handle_of(request, rid);
    if (!handle) return;
    std::shared_ptr<updater::Package> package;
    {
        std::lock_guard lock(handles().mutex);
        package = std::move(handle->package);  // one attempt; the package closes when it ends
    }
    if (!package) return fail(request, "Update.install called before Update.download");
    auto installed = updater::install(updater::settings_from(*context_or_fail(request)), handle->update, *package,
                                      executable_path());
    package.reset();  // closed before the answer
    if (!installed) return fail(request, "Failed to install the update: " + installed.error());
    answer(request, nullptr);
}

// Network and disk work runs on the worker pool, so the window never waits for it.
void on_worker(CommandRequest& request, void (*operation)(CommandRequest&)) {
    if (!context_or_fail(request)) return;
    auto shared = std::make_shared<CommandRequest>(std::move(request));
    runtime::spawn([shared, operation] { operation(*shared); });
}

}  // namespace

Service updater() {
    Service service{std::string(NAME), [](std::string_view operation, CommandRequest& request) {
                        if (operation == "check") on_worker(request, check);
                        else if (operation == "download") on_worker(request, download);
                        else if (operation == "install") on_worker(request, install);
                        else detail::not_supported(request, NAME, operation);
                        return true;
                    }};
    // A new page holds no handle of the page before it.
    service.page_loaded = [] {
        std::lock_guard lock(handles().mutex);
        end_all_locked();
    };
    return service;
}

}  // namespace velnor::framework::services
