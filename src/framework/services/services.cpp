/*
 * Implements four of the services as dispatchers on the operation name: each lambda answers or
 * fails the request and returns true in every branch. The opener, window-state and process
 * services go through the installed Platform, and the opener falls back to GIO. Window-state and
 * process answer "not supported" when the host left the member they need empty.
 */
#include "framework/services/services.hpp"

#include "framework/app.hpp"
#include "framework/services/common.hpp"
#include "framework/services/platform.hpp"
#include "framework/services/window_state.hpp"

namespace velnor::framework::services {
namespace {

using detail::answer;
using detail::context_of;
using detail::fail;

void open_url(CommandRequest& request) {
    std::string error;
    auto url = detail::text_arg(detail::args(request), "url", error);
    // An argument of the wrong kind is reported with text_arg's own error; a missing or empty
    // address fails with the message below.
    if (!error.empty()) return fail(request, error);
    if (!url || url->empty()) return fail(request, "invalid args `url`: an address is required");
    const AppContext* context = context_of(request);
    // Without an application context nothing is allowed, so the address is refused the same way as
    // one outside the opener's scope.
    if (!context || !opener_allows(context->capability, *url)) return fail(request, url_not_allowed(*url));
    // The host's own opener is used first; only a host without one calls GIO directly.
    std::string failed = platform().open_url ? platform().open_url(*url) : launch_default_handler(*url);
    if (!failed.empty()) return fail(request, failed);
    answer(request, nullptr);
}

}  // namespace

Service opener() {
    return Service{"opener", [](std::string_view operation, CommandRequest& request) {
                       if (operation == "open_url") open_url(request);
                       else detail::not_supported(request, "opener", operation);
                       return true;
                   }};
}

Service window_state() {
    return Service{"window-state", [](std::string_view operation, CommandRequest& request) {
                       // The file name is a constant, so it is answered even by a host that keeps
                       // no window state.
                       if (operation == "filename") return answer(request, WINDOW_STATE_FILENAME), true;
                       std::string failed;
                       if (operation == "save_window_state" && platform().save_window_state) {
                           failed = platform().save_window_state();
                       } else if (operation == "restore_state" && platform().restore_window_state) {
                           std::string error;
                           auto label = detail::text_arg(detail::args(request), "label", error);
                           if (!error.empty()) return fail(request, error), true;
                           // A request without a label applies the saved state to the window
                           // "main".
                           failed = platform().restore_window_state(label.value_or("main"));
                       } else {
                           detail::not_supported(request, "window-state", operation);
                           return true;
                       }
                       if (!failed.empty()) fail(request, failed);
                       else answer(request, nullptr);
                       return true;
                   }};
}

Service process() {
    return Service{"process", [](std::string_view operation, CommandRequest& request) {
                       // Both operations end the event loop through platform().exit, so a host
                       // without it supports neither.
                       if ((operation != "exit" && operation != "restart") || !platform().exit) {
                           detail::not_supported(request, "process", operation);
                           return true;
                       }
                       int code = 0;
                       if (operation == "exit") {
                           auto it = detail::args(request).find("code");
                           if (it != detail::args(request).end() && it->is_number_integer()) code = it->get<int>();
                       } else {
                           request_restart();
                       }
                       // The call is answered before platform().exit is called, which ends the
                       // event loop after the host's clean-up.
                       answer(request, nullptr);
                       platform().exit(code);
                       return true;
                   }};
}

Service app_information() {
    return Service{"app", [](std::string_view operation, CommandRequest& request) {
                       const AppContext* c = context_of(request);
                       if (!c) {
                           fail(request, "the application context is not available");
                       } else if (operation == "version" || operation == "framework_version") {
                           answer(request, c->version);
                       } else if (operation == "name") {
                           answer(request, c->product_name);
                       } else if (operation == "identifier") {
                           answer(request, c->identifier);
                       } else if (operation == "bundle_type") {
                           answer(request, nullptr);  // not run from an installer package
                       } else {
                           detail::not_supported(request, "app", operation);
                       }
                       return true;
                   }};
}

}  // namespace velnor::framework::services
