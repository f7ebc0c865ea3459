/*
 * Holds what Builder collected and routes each page call. handle first sets the application and
 * state pointers on the request. Names starting with "plugin:" go through the window's permission
 * check to a service, other names go to the command handler, and a call that nobody takes is
 * answered "not found". Event sinks live in a map keyed by id and guarded by a mutex.
 */
#include "framework/app.hpp"

#include "framework/permissions.hpp"
#include "framework/services/services.hpp"

namespace velnor::framework {

Application::Application(AppContext context, std::vector<Service> services, std::shared_ptr<StateManager> states,
                         SetupHook setup, InvokeHandler handler)
    : context_(std::move(context)),
      services_(std::move(services)),
      states_(std::move(states)),
      setup_(std::move(setup)),
      handler_(std::move(handler)) {}

void Application::ready() {
    if (setup_) setup_(*this);
}

void Application::handle(CommandRequest request) {
    request.app = this;
    request.states = states_.get();
    // rfind with position 0 is a prefix test.
    if (request.name.rfind("plugin:", 0) == 0) {
        handle_service(request);
        return;
    }
    // The handler returns true when it answered; false falls through to the not-found reply.
    if (handler_ && handler_(request)) return;
    request.reply(Reply::error(command_not_found(request.name)));
}

void Application::page_loaded() {
    for (auto& s : services_) {
        if (s.page_loaded) s.page_loaded();
    }
}

void Application::handle_service(CommandRequest& request) {
    const std::string& key = request.name;
    if (!is_allowed(context_.capability, request.window, key)) {
        request.reply(Reply::error(not_allowed(key, request.window)));
        return;
    }
    auto bar = key.find('|');
    // Offset 7 skips "plugin:": "plugin:dialog|open" gives service "dialog" and operation "open".
    // Without a bar, the operation is empty.
    std::string_view service = std::string_view(key).substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string_view operation = bar == std::string::npos ? std::string_view() : std::string_view(key).substr(bar + 1);
    for (auto& s : services_) {
        // Services that share a name are tried in order until one returns true.
        if (s.name == service && s.handle && s.handle(operation, request)) return;
    }
    request.reply(Reply::error(command_not_found(key)));
}

void Application::emit(std::string_view event, std::string payload_json) {
    std::string name(event);
    std::lock_guard lock(sinks_mutex_);
    // Sinks run while the mutex is held, so a sink must not call emit, subscribe or unsubscribe on
    // this application.
    for (auto& [id, sink] : sinks_) sink(name, payload_json);
}

int Application::subscribe(EventSink sink) {
    std::lock_guard lock(sinks_mutex_);
    // Ids start at 1 and are never reused.
    int id = next_sink_++;
    sinks_[id] = std::move(sink);
    return id;
}

void Application::unsubscribe(int id) {
    std::lock_guard lock(sinks_mutex_);
    sinks_.erase(id);
}

Builder& Builder::plugin(Service service) {
    services_.push_back(std::move(service));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

std::vector<std::string> Builder::service_names() const {
    std::vector<std::string> names;
    for (const auto& s : services_) names.push_back(s.name);
    return names;
}

std::unique_ptr<Application> Builder::build(AppContext context) {
    // The framework's own service follows the registered ones.
    services_.push_back(services::app_information());
    // The members are moved out, so afterwards states_ is null and calling manage on this builder
    // would dereference it.
    return std::make_unique<Application>(std::move(context), std::move(services_), std::move(states_),
                                         std::move(setup_), std::move(handler_));
}

}  // namespace velnor::framework
