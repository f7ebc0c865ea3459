#pragma once
// The built application that both hosts run: context, services, managed state, setup hook, command handler
// and the event bus. A host owns the event loop and the transport; everything else lives here.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/context.hpp"
#include "framework/ipc.hpp"
#include "framework/service.hpp"
#include "framework/state.hpp"

namespace velnor::framework {

using SetupHook = std::function<void(AppHandle&)>;
using InvokeHandler = std::function<bool(CommandRequest&)>;
using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

class Application : public AppHandle {
public:
    Application(AppContext context, std::vector<Service> services, std::shared_ptr<StateManager> states,
                SetupHook setup, InvokeHandler handler);

    const AppContext& context() const { return context_; }
    StateManager& states() { return *states_; }
    const std::vector<Service>& services() const { return services_; }

    // Called once by the host on its main thread when its window exists: runs the setup hook.
    void ready();

    // Called by the host on its main thread for every call of the page. Answers through request.reply:
    // an application command through the command handler, "plugin:<service>|<operation>" through the
    // service after the window's permission check, anything else with "Command {} not found".
    void handle(CommandRequest request);

    // Called by the host when its window starts loading a page: each service lets go of what the page before held.
    void page_loaded();

    // Events: every sink receives every event, from any thread.
    void emit(std::string_view event, std::string payload_json) override;
    int subscribe(EventSink sink);
    void unsubscribe(int id);

private:
    void handle_service(CommandRequest& request);

    AppContext context_;
    std::vector<Service> services_;
    std::shared_ptr<StateManager> states_;
    SetupHook setup_;
    InvokeHandler handler_;

    std::mutex sinks_mutex_;
    std::map<int, EventSink> sinks_;
    int next_sink_ = 1;
};

// Collects what the application hands the framework, in order, and builds the application.
class Builder {
public:
    Builder& plugin(Service service);
    template <class T>
    Builder& manage(T value) {
        states_->manage(std::make_shared<T>(std::move(value)));
        return *this;
    }
    // For a state that cannot be moved (one holding a mutex): default-constructs it.
    template <class T>
    Builder& manage_default() {
        states_->manage(std::make_shared<T>());
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);

    // The names of the registered services, in registration order.
    std::vector<std::string> service_names() const;

    std::unique_ptr<Application> build(AppContext context);

private:
    std::vector<Service> services_;
    std::shared_ptr<StateManager> states_ = std::make_shared<StateManager>();
    SetupHook setup_;
    InvokeHandler handler_;
};

}  // namespace velnor::framework
