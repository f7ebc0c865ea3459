// The whole GTK/WebKitGTK backend in one file, as web-view hosts keep one file per backend: the window, the
// custom scheme and its request bodies, dialogs, drops, the close request held for the page's answer and the
// main-loop hand-offs share the host's private state.
#include "framework/host_gtk.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "framework/file_drop.hpp"
#include "framework/permissions.hpp"
#include "framework/services/dialog.hpp"
#include "framework/services/platform.hpp"
#include "framework/services/window_state.hpp"
#include "util/json_writer.hpp"

namespace velnor::framework {
namespace {

// The custom URI scheme registered on the web context; every page, asset and IPC request of the
// application goes through it.
constexpr const char* SCHEME = "velnor";
// The one origin the page is loaded from and the only one allowed to call the core; run() loads
// ORIGIN + "/".
constexpr const char* ORIGIN = "velnor://app";

// A prefix test on views: an empty prefix always matches, and a prefix longer than `s` fails
// because substr clips to the length of `s`.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether `uri` lies on the application's own origin.
bool own_origin(std::string_view uri) {
    return uri == ORIGIN || starts_with(uri, std::string(ORIGIN) + "/") || starts_with(uri, std::string(ORIGIN) + "?") ||
           starts_with(uri, std::string(ORIGIN) + "#");
}

std::string scheme_of(std::string_view uri) {
    // Only the text before the first colon counts. A URI without any colon yields an empty scheme,
    // which matches none of the external schemes allowed for new windows.
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string xdg_dir(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    // The variable is used only when it is set, non-empty and absolute; a relative value is
    // ignored.
    if (v && *v && v[0] == '/') return v;
    const char* home = std::getenv("HOME");
    // Falls back under HOME. With HOME unset or empty the base becomes "/", giving for example
    // "//.cache" for the cache fallback.
    return std::string(home && *home ? home : "/") + "/" + fallback;
}

// Finishes one scheme request with a status, a content type, headers and a body. Main thread only.
void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            bool page = false) {
    // The body's bytes are copied into GBytes here, so `body` may go away when this returns.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream length is given up front so WebKit knows the size of the response.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The content type goes both on the response and in its HTTP headers, and "no-cache" asks
    // WebKit not to reuse an earlier asset or IPC answer.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    // Only asset responses carry the content security policy; IPC answers and errors do not.
    if (page) soup_message_headers_append(headers, "Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Our own references are dropped only after finish_with_response has taken the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// An error answer is a JSON string holding the text, sent with the given status; for example, the
// text `bad "x"` becomes the body `"bad \"x\""`.
void finish_error(WebKitURISchemeRequest* request, int status, std::string_view text) {
    std::string body;
    json::append_string(body, text);
    finish(request, status, "application/json", std::move(body));
}

// One answer on its way from any thread to the main loop.
struct PendingAnswer {
    // The request holds a reference taken in ipc() and dropped in deliver_answer, so it outlives
    // the core's work on another thread.
    WebKitURISchemeRequest* request;  // referenced
    Reply reply;
};

// Runs on the main loop once per answer. Json and Bytes replies become 200 with their content
// type, and Error replies become a 400 whose body is the JSON-quoted message.
gboolean deliver_answer(gpointer data) {
    auto* pending = static_cast<PendingAnswer*>(data);
    switch (pending->reply.kind) {
        case Reply::Kind::Json: finish(pending->request, 200, "application/json", std::move(pending->reply.body)); break;
        case Reply::Kind::Bytes:
            finish(pending->request, 200, "application/octet-stream", std::move(pending->reply.body));
            break;
        case Reply::Kind::Error: finish_error(pending->request, 400, pending->reply.body); break;
    }
    // Releases the reference from ipc() and the PendingAnswer the responder allocated;
    // G_SOURCE_REMOVE keeps the source from running again.
    g_object_unref(pending->request);
    delete pending;
    return G_SOURCE_REMOVE;
}

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body stream reads as an empty body, not as a failure.
    if (!body) return std::string();
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    GError* error = nullptr;
    // Copies the whole body into a growing memory stream and closes both streams. A negative count
    // means the read failed: the result stays nullopt, which ipc() answers with 400.
    gssize n = g_output_stream_splice(memory, body,
                                      GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                               G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                                      nullptr, &error);
    std::optional<std::string> out;
    if (n >= 0) {
        auto* data = static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
        // The data pointer may be null when nothing was written, hence the empty-string fallback
        // together with the stream's size, which is zero then.
        out = std::string(data ? data : "", g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
    }
    if (error) g_error_free(error);
    g_object_unref(memory);
    g_object_unref(body);
    return out;
}

// Reduces a Content-Type header to its lowercase media type without parameters or blanks. For
// example, "Application/JSON; charset=utf-8" gives "application/json", and a missing header gives
// "".
std::string media_type(const char* content_type) {
    std::string t = content_type ? content_type : "";
    t = t.substr(0, t.find(';'));
    t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
}

std::string uri_unescape(std::string_view text) {
    // When GLib rejects the escapes and returns null, the text is kept as given rather than
    // failing the request.
    char* raw = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (!raw) return std::string(text);
    std::string out(raw);
    g_free(raw);
    return out;
}

// The desktop host: one window, one web view, the velnor scheme for the page and its calls, and
// the services' platform. Its state is touched on the main thread; other threads hand their work
// over through g_main_context_invoke.
class GtkHost final : public Host {
public:
    // The order matters. GTK must start before any widget, the web context must exist before the
    // window creates its view on it, and the platform is installed after the window so dialogs
    // have a parent. gtk_main() blocks until on_destroy quits it; after that the event sink and
    // the platform are cleared so nothing reaches the departing host.
    int run(Application& app) override {
        app_ = &app;
        // Without a display the application ends with status 1 before anything is created.
        if (!gtk_init_check(nullptr, nullptr)) {
            std::fprintf(stderr, "Failed to setup app: cannot open the display\n");
            return 1;
        }
        // Only the window configured as "main" is shown; a configuration without one ends with
        // status 1.
        const WindowConfig* config = app.context().window("main");
        if (!config) {
            std::fprintf(stderr, "Failed to setup app: no window \"main\" is configured\n");
            return 1;
        }
        config_ = *config;
        state_path_ = services::window_state_path(app.context().identifier);

        create_context();
        create_window();
        install_platform();
        // Events the core emits go to the page through post_event. The returned id is kept so the
        // host can unsubscribe after the loop ends.
        event_sink_ = app.subscribe([this](const std::string& event, const std::string& payload) { post_event(event, payload); });

        std::string url = std::string(ORIGIN) + "/";
        webkit_web_view_load_uri(view_, url.c_str());
        // ready() runs once the first load has been requested, before the main loop starts
        // turning.
        app.ready();
        testing_hook();
        // exit_code_ stays 0 unless the exit service set it before stopping.
        gtk_main();
        app.unsubscribe(event_sink_);
        services::set_platform({});
        return exit_code_;
    }

    // With the default context, g_main_context_invoke runs close_all at once when called on the
    // thread that owns the loop, and otherwise queues it there. This is what lets stop() be called
    // from any thread.
    void stop() override {
        g_main_context_invoke(nullptr, [](gpointer self) -> gboolean {
            static_cast<GtkHost*>(self)->close_all();
            return G_SOURCE_REMOVE;
        }, this);
    }

private:
    // ---- web view and scheme --------------------------------------------------------------------------------
    void create_context() {
        // Website data and cache live under per-application folders. For example, with
        // XDG_DATA_HOME unset, HOME=/home/u and identifier "x", the data goes to
        // /home/u/.local/share/x/webview.
        std::string data = xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + app_->context().identifier + "/webview";
        std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + app_->context().identifier + "/webview";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // Every velnor: request on this context reaches serve() through the static trampoline,
        // with the host as user data.
        webkit_web_context_register_uri_scheme(context_, SCHEME, on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        // The scheme is marked secure and CORS-enabled so the page may use fetch() on it for its
        // IPC calls.
        webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkHost*>(self)->serve(request);
    }

    // Routes one request. Foreign origins get 403, "/__ipc/<name>" goes to ipc(), any other "/__"
    // path is reserved and gets 404, and the rest is looked up among the application's assets.
    void serve(WebKitURISchemeRequest* request) {
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        // A missing or empty path is treated as the root "/".
        std::string path = raw_path && *raw_path ? raw_path : "/";
        if (!own_origin(uri)) return finish(request, 403, "text/plain", "");

        // Skips the 7 characters of "/__ipc/": for example, "/__ipc/plugin%3Aapp%7Cversion" hands
        // ipc() the still-escaped name "plugin%3Aapp%7Cversion".
        if (starts_with(path, "/__ipc/")) return ipc(request, path.substr(7));
        if (starts_with(path, "/__")) return finish(request, 404, "text/plain", "");

        // The asset lookup gets the unescaped path, so "/my%20file.css" is looked up as "/my
        // file.css". With no asset source, every asset answers 404.
        auto asset = app_->context().assets ? app_->context().assets->serve(uri_unescape(path)) : std::nullopt;
        if (!asset) return finish(request, 404, "text/plain", "");
        // The true marks a page response, which adds the content security policy header.
        finish(request, 200, asset->mime, std::move(asset->body), true);
    }

    // Checks the caller, reads the body by its media type into an InvokeBody, and hands a
    // CommandRequest to the application. The answer comes back later through the responder,
    // possibly from another thread.
    void ipc(WebKitURISchemeRequest* request, const std::string& encoded_name) {
        // Only the application's own page, shown in our own view, may call.
        WebKitWebView* caller = webkit_uri_scheme_request_get_web_view(request);
        const char* page = caller ? webkit_web_view_get_uri(caller) : nullptr;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        // Each condition alone refuses the call: another view, a view with no URI, a page off the
        // own origin, or any method but POST.
        if (caller != view_ || !page || !own_origin(page) || !method || std::string_view(method) != "POST") {
            return finish(request, 403, "text/plain", "");
        }
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        // Missing headers or a missing Content-Type give an empty type, which is accepted below
        // only together with an empty body.
        std::string type = media_type(headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr);
        auto body = read_body(request);
        if (!body) return finish_error(request, 400, "the request body could not be read");

        InvokeBody invoke;
        try {
            // Binary calls carry their bytes as the body and their named arguments as a JSON
            // object in the X-Velnor-Args header; a missing header is parsed as "".
            if (type == "application/octet-stream") {
                const char* side = headers ? soup_message_headers_get_one(headers, "X-Velnor-Args") : nullptr;
                auto args = read_arguments_object(side ? side : "");
                if (!args) return finish_error(request, 400, "X-Velnor-Args must be a JSON object: " + args.error());
                invoke = InvokeBody::from_bytes(std::move(*body), std::move(*args));
            } else if (type == "application/json" || (type.empty() && body->empty())) {
                // A command's arguments are read from the body as it is, its long strings left in place; the
                // services read theirs from the JSON tree alone.
                auto parsed = uri_unescape(encoded_name).starts_with("plugin:") ? InvokeBody::tree_from_json_text(std::move(*body))
                                                                                : InvokeBody::from_json_text(std::move(*body));
                // A parse failure answers 400, with the parser's message appended.
                if (!parsed) return finish_error(request, 400, "invalid JSON arguments: " + parsed.error());
                invoke = std::move(*parsed);
            } else {
                // Any other type is refused with 400 naming the type, for example "text/plain", or
                // an empty type with a non-empty body.
                return finish_error(request, 400, "unsupported Content-Type " + type + " for an IPC call");
            }
        } catch (const nlohmann::json::exception& e) {
            // Parsing may also throw nlohmann exceptions; they become the same 400 answer instead
            // of escaping into the GLib callback.
            return finish_error(request, 400, std::string("invalid JSON arguments: ") + e.what());
        }

        CommandRequest call;
        // The name is unescaped here, so "plugin%3Aapp%7Cversion" reaches the application as
        // "plugin:app|version".
        call.name = uri_unescape(encoded_name);
        call.body = std::move(invoke);
        // Each call is tagged with the label of the configured window.
        call.window = config_.label;
        // The extra reference keeps the request alive until deliver_answer releases it, however
        // long the core takes.
        g_object_ref(request);
        // The responder may be called from any thread. It only moves the reply to the main loop,
        // where the WebKit request is finished.
        call.reply = Responder([request](Reply reply) {
            g_main_context_invoke(nullptr, deliver_answer, new PendingAnswer{request, std::move(reply)});
        });
        app_->handle(std::move(call));
    }

    // ---- events ---------------------------------------------------------------------------------------------
    struct PendingEvent {
        GtkHost* host;
        std::string script;
    };

    // Any thread may post; the script is built here and evaluated on the main loop. For event
    // "file-drop" with payload {"x":1}, the page sees window.dispatchEvent(new
    // CustomEvent("velnor-event",{detail:{event:"file-drop",payload:{"x":1}}})).
    void post_event(const std::string& event, const std::string& payload) {
        std::string name;
        json::append_string(name, event);
        // The payload is pasted into the script unquoted, so it must already be JSON text; an
        // empty payload becomes null.
        std::string script = "window.dispatchEvent(new CustomEvent(\"velnor-event\",{detail:{event:" + name +
                             ",payload:" + (payload.empty() ? "null" : payload) + "}}));";
        g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
            auto* e = static_cast<PendingEvent*>(data);
            // The window may have been destroyed between posting and running; the event is then
            // dropped.
            if (e->host->view_) {
                webkit_web_view_evaluate_javascript(e->host->view_, e->script.c_str(), -1, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr);
            }
            delete e;
            return G_SOURCE_REMOVE;
        }, new PendingEvent{this, std::move(script)});
    }

    // ---- navigation -----------------------------------------------------------------------------------------
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Only navigations and new-window requests are decided here; FALSE leaves responses and
        // other decisions to WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        guint modifiers = webkit_navigation_action_get_modifiers(action);
        // A new window is asked for by target="_blank" or window.open, or by a link clicked with
        // Ctrl or Shift held.
        bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                           (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
        if (new_window) {
            std::string scheme = scheme_of(uri);
            // Only these four schemes go to the desktop's default handler. Any other scheme, the
            // own origin included, is swallowed, and a launch failure is only printed.
            if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
                std::string failed = services::launch_default_handler(uri);
                if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.c_str());
            }
            // The web view never opens a second window itself.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // The window stays on the application's own origin (a dropped file, a stray link: nothing happens).
        if (own_origin(uri) || uri == "about:blank" || starts_with(uri, std::string("blob:") + ORIGIN + "/")) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // ---- window and its state -------------------------------------------------------------------------------
    // The configuration's 32 x 32 icon on the window.
    void set_icon() {
        // An icon with no pixels leaves the window's icon unset.
        const WindowIcon& icon = app_->context().default_window_icon;
        if (icon.rgba.empty()) return;
        // The bytes are not copied: the pixbuf reads straight from icon.rgba in the application's
        // context. Rows are width × 4 bytes of 8-bit RGBA, so a 32 × 32 icon gives 128-byte rows
        // and 4096 bytes in all.
        GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
        // The pixbuf holds its own reference on the bytes, so ours can go at once; the window
        // likewise keeps the pixbuf after set_icon.
        g_bytes_unref(bytes);
        gtk_window_set_icon(window_, pixbuf);
        g_object_unref(pixbuf);
    }

    // Builds the window from the configuration, then lets a saved state override it. All of the
    // view's handlers are connected before anything is shown.
    void create_window() {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        set_icon();
        gtk_window_set_title(window_, config_.title.c_str());
        gtk_window_set_resizable(window_, config_.resizable);
        gtk_window_set_decorated(window_, config_.decorations);
        gtk_window_set_deletable(window_, config_.closable);
        // Minimum size hints are set only when at least one of the minimums is positive.
        if (config_.min_width > 0 || config_.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(config_.min_width);
            hints.min_height = static_cast<int>(config_.min_height);
            gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        // The configured size seeds the remembered normal geometry, which capture_state reports if
        // the window is never realized.
        normal_width_ = static_cast<int>(config_.width);
        normal_height_ = static_cast<int>(config_.height);
        gtk_window_set_default_size(window_, normal_width_, normal_height_);
        if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        // Developer tools are switched off in the view.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        // A started load tells the application a page started. A finished one sets loaded_, which
        // on_delete needs before it asks the page anything.
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        // Ahead of the view's own handlers, which go on to give the page its drop event.
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

        // These four handlers keep the remembered geometry, the maximized and fullscreen flags,
        // the held close request and the end of the loop.
        g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

        // The view is shown even when the window stays hidden, so showing the window later shows
        // its content.
        gtk_widget_show(GTK_WIDGET(view_));
        // restore_state runs after the configured size and position are applied, so a saved state
        // wins.
        bool visible = restore_state();
        // The window is shown only when the configuration says visible and so does the saved state
        // (or there is none).
        if (visible && config_.visible) gtk_widget_show(GTK_WIDGET(window_));
        if (config_.focus) gtk_window_present(window_);
    }

    // Applies the saved state over the configured one; answers whether the window is to be shown.
    bool restore_state() {
        // States are keyed by window label. With no saved entry, the configured maximized and
        // fullscreen flags apply and the window is to be shown.
        auto states = services::load_window_states(state_path_);
        auto it = states.find(config_.label);
        if (it == states.end()) {
            if (config_.maximized) gtk_window_maximize(window_);
            if (config_.fullscreen) gtk_window_fullscreen(window_);
            return true;
        }
        const services::WindowState& s = it->second;
        if (s.width > 0 && s.height > 0) {
            // A saved size below the configured minimum is raised to it: a saved 300 × 200 with
            // minimums 400 × 300 gives 400 × 300. A saved zero dimension skips the saved size
            // entirely.
            normal_width_ = std::max(s.width, static_cast<int>(config_.min_width));
            normal_height_ = std::max(s.height, static_cast<int>(config_.min_height));
            // Sets both the default size, for a window not yet mapped, and a resize, for one
            // already on screen as with the restore service.
            gtk_window_set_default_size(window_, normal_width_, normal_height_);
            gtk_window_resize(window_, normal_width_, normal_height_);
        }
        if (s.has_position) {
            gtk_window_move(window_, s.x, s.y);
            normal_x_ = s.x;
            normal_y_ = s.y;
            has_position_ = true;
        }
        // The saved decoration replaces the configured one.
        gtk_window_set_decorated(window_, s.decorated);
        if (s.maximized) gtk_window_maximize(window_);
        else gtk_window_unmaximize(window_);
        if (s.fullscreen) gtk_window_fullscreen(window_);
        // The saved visibility is answered to create_window; the restore service ignores it.
        return s.visible;
    }

    // Reads fresh geometry only from a realized window in its normal state, so a maximized or
    // fullscreen size never replaces the normal one. Otherwise it uses the last size and position
    // on_configure recorded.
    services::WindowState capture_state() {
        if (window_ && !maximized_ && !fullscreen_ && gtk_widget_get_realized(GTK_WIDGET(window_))) {
            gtk_window_get_size(window_, &normal_width_, &normal_height_);
            gtk_window_get_position(window_, &normal_x_, &normal_y_);
            has_position_ = true;
        }
        services::WindowState s;
        s.width = normal_width_;
        s.height = normal_height_;
        s.has_position = has_position_;
        s.x = normal_x_;
        s.y = normal_y_;
        s.maximized = maximized_;
        s.fullscreen = fullscreen_;
        // A destroyed window reports invisible and undecorated.
        s.visible = window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
        s.decorated = window_ && gtk_window_get_decorated(window_);
        return s;
    }

    // Answers an empty text on success, or the error text, which is also printed; a closed window
    // has nothing to save.
    std::string save_state() {
        if (!window_) return "the window is closed";
        auto saved = services::save_window_state(state_path_, config_.label, capture_state());
        if (!saved) {
            std::string text = "Failed to save the window state: " + saved.error().to_string();
            std::fprintf(stderr, "%s\n", text.c_str());
            return text;
        }
        return {};
    }

    // Follows every move and resize while the window is in its normal state, keeping the geometry
    // to save when it is later closed maximized. FALSE lets the event go on to GTK.
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        if (!host->maximized_ && !host->fullscreen_) {
            gtk_window_get_size(host->window_, &host->normal_width_, &host->normal_height_);
            gtk_window_get_position(host->window_, &host->normal_x_, &host->normal_y_);
            host->has_position_ = true;
        }
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // The flags follow the new state bits; capture_state and on_configure read them so they
        // leave the normal geometry alone.
        host->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        host->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        return FALSE;
    }

    // A close request is held until the page answers whether it may close (unsaved work asks the user); a page
    // that is not there, not loaded or not responding is not asked.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // Returning FALSE lets GTK destroy the window at once, after its state is saved;
        // on_destroy then ends the loop.
        if (!host->view_ || !host->loaded_ || !webkit_web_view_get_is_web_process_responsive(host->view_)) {
            host->save_state();
            return FALSE;
        }
        // A second close while the page is still answering is swallowed, so only one question runs
        // at a time.
        if (host->close_asked_) return TRUE;  // the page is still answering the last request
        host->close_asked_ = true;
        // The function body awaits window.velnorMayClose() when the page defines one and otherwise
        // answers true.
        webkit_web_view_call_async_javascript_function(
            host->view_, "return typeof window.velnorMayClose === 'function' ? await window.velnorMayClose() : true;",
            -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* host = static_cast<GtkHost*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // A page that cannot answer does not keep the window open.
                bool close = !value || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
                // The flag is cleared before closing, so after a "no" the next close request asks
                // again.
                host->close_asked_ = false;
                // close_all saves the state and destroys the window, which ends the loop through
                // on_destroy.
                if (close) host->close_all();
            },
            host);
        // TRUE holds the window open until the callback decides.
        return TRUE;
    }

    // ---- drops ----------------------------------------------------------------------------------------------
    // The view asks for a drag's data while it moves over it; the URI list of its latest answer is kept, and the
    // drop hands it to the page. A drop whose data has not come yet is handed over when it comes.
    static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                      guint, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // Data that is no URI list gives null and is ignored, leaving any earlier URIs in place.
        gchar** uris = gtk_selection_data_get_uris(data);
        if (!uris) return;
        // The context pointer is compared against the drop's later, so URIs from one drag are not
        // handed to another drag's drop.
        host->drag_context_ = context;
        host->drag_uris_.clear();
        // The latest answer replaces any earlier one for the same drag.
        for (gchar** u = uris; *u; ++u) host->drag_uris_.emplace_back(*u);
        g_strfreev(uris);
        // A drop that asked for data in on_drag_drop is completed here, once data for its own
        // context arrives.
        if (host->drop_waiting_ && host->drop_context_ == context) host->hand_over_drop();
    }

    // Records the drop and its point. If this drag's URIs are already kept it hands the drop over
    // at once; otherwise it asks for text/uri-list and on_drag_data_received finishes it.
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        host->drop_context_ = context;
        host->drop_x_ = x;
        host->drop_y_ = y;
        host->drop_waiting_ = true;
        if (host->drag_context_ == context && !host->drag_uris_.empty()) host->hand_over_drop();
        else gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        // FALSE leaves the drop to the view's own handling as well.
        return FALSE;
    }

    void hand_over_drop() {
        // All drop state is cleared before delivering, and std::exchange leaves drag_uris_ empty,
        // so the next drop, even on a reused context pointer, asks for fresh data.
        drop_waiting_ = false;
        drag_context_ = nullptr;
        drop_context_ = nullptr;
        deliver_drop(std::exchange(drag_uris_, {}), drop_x_, drop_y_);
    }

    // accept_drop admits the files and answers the payload. An empty payload, when no regular file
    // is among the URIs, sends no event; the test hook also calls this directly.
    void deliver_drop(const std::vector<std::string>& uris, double x, double y) {
        std::string payload = accept_drop(uris, x, y);
        if (!payload.empty()) post_event(std::string(FILE_DROP_EVENT), payload);
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // Clearing both pointers lets later posted events, close_all, save_state and the dialogs
        // see that the window is gone.
        host->window_ = nullptr;
        host->view_ = nullptr;
        // Ends gtk_main(), so run() returns.
        gtk_main_quit();
    }

    void close_all() {
        // Once the window is destroyed this does nothing, so a repeated stop() has no further
        // effect.
        if (!window_) return;
        // The state is saved first because capture_state reads the live window.
        save_state();
        gtk_widget_destroy(GTK_WIDGET(window_));
    }

    // ---- services' platform ---------------------------------------------------------------------------------
    static void add_filters(GtkFileChooser* chooser, const std::vector<services::FileFilter>& filters) {
        for (const auto& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            std::string name = f.name;
            for (const auto& ext : f.extensions) {
                if (ext == "*") gtk_file_filter_add_pattern(filter, "*");
                else gtk_file_filter_add_pattern(filter, services::case_insensitive_glob(ext).c_str());
            }
            gtk_file_filter_set_name(filter, name.c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }

    // Collects the chosen local file names in order, freeing each GLib string after copying it,
    // then the list itself.
    static std::vector<std::string> chosen(GtkFileChooser* chooser) {
        std::vector<std::string> paths;
        GSList* list = gtk_file_chooser_get_filenames(chooser);
        for (GSList* l = list; l; l = l->next) {
            paths.emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(list);
        return paths;
    }

    template <class Done>
    void show_chooser(GtkFileChooserNative* native, Done done) {
        // The callback is moved to the heap because it must live until the dialog answers. The
        // response handler deletes it and unrefs the dialog, so each chooser is shown once.
        auto* callback = new Done(std::move(done));
        // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
        // Any response but ACCEPT, including closing the dialog, answers an empty list.
        g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             auto* cb = static_cast<Done*>(data);
                             if (response == GTK_RESPONSE_ACCEPT) (*cb)(chosen(GTK_FILE_CHOOSER(dialog)));
                             else (*cb)(std::vector<std::string>());
                             delete cb;
                             g_object_unref(dialog);
                         }),
                         callback);
        // The chooser is modal on the host window given at its creation.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    }

    // Gives the services their desktop side: file choosers, message boxes, opening URLs, exit, and
    // saving or restoring the window state. Each closure captures this, and run() clears the
    // platform after the loop.
    void install_platform() {
        services::Platform p;
        p.open_dialog = [this](const services::OpenDialogOptions& o,
                               std::function<void(std::optional<std::vector<std::string>>)> done) {
            // Folder picking uses the select-folder action and takes no filters.
            GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
            // An empty title falls back to "Select Folder" or "Open File".
            std::string title = !o.title.empty() ? o.title : o.directory ? "Select Folder" : "Open File";
            auto* native = gtk_file_chooser_native_new(title.c_str(), window_, action, "_Open", "_Cancel");
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
            gtk_file_chooser_set_select_multiple(chooser, o.multiple);
            if (!o.directory) add_filters(chooser, o.filters);
            // Only an absolute default path is used. An existing folder opens the chooser in it,
            // and anything else preselects that file name; a relative default is ignored.
            if (!o.default_path.empty() && o.default_path[0] == '/') {
                std::error_code ec;
                if (std::filesystem::is_directory(o.default_path, ec)) gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
                else gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
            }
            show_chooser(native, [done = std::move(done)](std::vector<std::string> paths) {
                // Cancelling and accepting nothing both answer nullopt.
                if (paths.empty()) done(std::nullopt);
                else done(std::move(paths));
            });
        };
        p.save_dialog = [this](const services::SaveDialogOptions& o, std::function<void(std::optional<std::string>)> done) {
            std::string title = o.title.empty() ? "Save File" : o.title;
            // The save chooser asks before overwriting an existing file.
            auto* native = gtk_file_chooser_native_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            add_filters(chooser, o.filters);
            // The default path cases work like this. An absolute existing folder opens there, and
            // "/home/u/a.txt" opens "/home/u" with name "a.txt". "/a.txt" opens "/" with "a.txt",
            // while a relative "docs/a.txt" or "a.txt" becomes the proposed name as it is.
            const std::string& d = o.default_path;
            if (!d.empty()) {
                std::error_code ec;
                if (d[0] == '/' && std::filesystem::is_directory(d, ec)) {
                    gtk_file_chooser_set_current_folder(chooser, d.c_str());
                } else if (auto slash = d.rfind('/'); slash != std::string::npos && d[0] == '/') {
                    gtk_file_chooser_set_current_folder(chooser, slash == 0 ? "/" : d.substr(0, slash).c_str());
                    gtk_file_chooser_set_current_name(chooser, d.substr(slash + 1).c_str());
                } else {
                    gtk_file_chooser_set_current_name(chooser, d.c_str());
                }
            }
            show_chooser(native, [done = std::move(done)](std::vector<std::string> paths) {
                // Only the first chosen path is answered; cancel answers nullopt.
                if (paths.empty()) done(std::nullopt);
                else done(std::move(paths.front()));
            });
        };
        p.message_dialog = [this](const services::MessageDialogOptions& o, std::function<void(bool)> done) {
            // The kind picks the icon: "warning", "error", or information for anything else.
            GtkMessageType type = o.kind == "warning" ? GTK_MESSAGE_WARNING
                                  : o.kind == "error" ? GTK_MESSAGE_ERROR
                                                      : GTK_MESSAGE_INFO;
            // Without a kind, a dialog with more than an OK button shows as a question.
            if (o.buttons != services::MessageDialogOptions::Buttons::Ok && o.kind.empty()) type = GTK_MESSAGE_QUESTION;
            GtkWidget* dialog = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                       type, GTK_BUTTONS_NONE, "%s", o.message.c_str());
            if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
            using B = services::MessageDialogOptions::Buttons;
            // Empty labels fall back to GTK mnemonic defaults; the returned pointer refers into
            // `o`, which lives through these calls.
            auto label = [](const std::string& given, const char* fallback) { return given.empty() ? fallback : given.c_str(); };
            // Each layout adds the negative button first, then the positive one.
            if (o.buttons == B::YesNo) {
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_No"), GTK_RESPONSE_NO);
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_Yes"), GTK_RESPONSE_YES);
            } else if (o.buttons == B::OkCancel) {
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
            } else {
                gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
            }
            // Owns the completion callback until the dialog answers; the response handler frees it
            // through unique_ptr.
            struct Question {
                GtkHost* host;
                std::function<void(bool)> done;
            };
            auto* question = new Question{this, std::move(done)};
            // Only Yes or OK answer true; No, Cancel or closing the dialog answer false. question_
            // is cleared only when it still names this dialog, since a later dialog may have
            // replaced it.
            g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                 std::unique_ptr<Question> q(static_cast<Question*>(data));
                                 if (q->host->question_ == GTK_WIDGET(d)) q->host->question_ = nullptr;
                                 q->done(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                                 gtk_widget_destroy(GTK_WIDGET(d));
                             }),
                             question);
            // Kept so the test hook can read and answer the dialog on screen.
            question_ = dialog;
            gtk_widget_show(dialog);
        };
        // Answers an empty text on success, otherwise a message naming the URL and GLib's error.
        p.open_url = [this](const std::string& url) -> std::string {
            GError* error = nullptr;
            if (gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &error)) return {};
            std::string text = "failed to open " + url + ": " + (error ? error->message : "no handler");
            if (error) g_error_free(error);
            return text;
        };
        // The code is what run() returns; stop() closes the window, which ends the loop.
        p.exit = [this](int code) {
            exit_code_ = code;
            stop();
        };
        p.save_window_state = [this] { return save_state(); };
        p.restore_window_state = [this](const std::string& label) -> std::string {
            // Only the configured window's label is known, and a destroyed window gets the same
            // error text.
            if (label != config_.label || !window_) return "no window " + label;
            restore_state();
            return {};
        };
        services::set_platform(std::move(p));
    }

    // A page starts loading (first load or reload): the services let go of what the page before held. The
    // finished load is what the whole-program test hook waits for.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        // Every started load, reloads included, calls page_loaded(). loaded_ is never reset here,
        // only by the test hook before it reloads.
        if (event == WEBKIT_LOAD_STARTED && host->app_) host->app_->page_loaded();
        if (event == WEBKIT_LOAD_FINISHED) host->loaded_ = true;
    }

    // Drives the window test in testing builds and does nothing otherwise.
    void testing_hook();
    struct WindowTest;

    // Set at the start of run(); the callbacks use it without checking.
    Application* app_ = nullptr;
    WindowConfig config_;
    std::string state_path_;
    // The web context carrying the scheme and the per-application data folders.
    WebKitWebContext* context_ = nullptr;
    // Null once destroyed; checks throughout use this to see whether the window is gone.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The subscription id from app.subscribe, given back to unsubscribe after the loop.
    int event_sink_ = 0;
    // Set by the exit service; stays 0 when the window is simply closed.
    int exit_code_ = 0;
    bool loaded_ = false;

    // The window's last geometry in its normal state, kept apart from maximized or fullscreen
    // geometry so it can be saved and restored.
    int normal_width_ = 0, normal_height_ = 0, normal_x_ = 0, normal_y_ = 0;
    // has_position_ stays false until a position is known; from then on a saved state includes it.
    bool has_position_ = false, maximized_ = false, fullscreen_ = false;

    bool close_asked_ = false;          // a close request waits for the page's answer
    GtkWidget* question_ = nullptr;     // the message dialog on screen, if any
    GdkDragContext* drag_context_ = nullptr;  // compared only, never used: the drag whose URIs are kept
    // The drop waiting for its data; together with drop_waiting_ it marks a drop that
    // on_drag_data_received must finish.
    GdkDragContext* drop_context_ = nullptr;
    // The URIs of the latest data answer for drag_context_, emptied when a drop takes them.
    std::vector<std::string> drag_uris_;
    bool drop_waiting_ = false;
    // The drop point in the view's coordinates, kept until the data arrives.
    double drop_x_ = 0, drop_y_ = 0;
};

#ifdef VELNOR_TESTING
// With VELNOR_WINDOW_TEST=<png path> (testing builds only): once the page has loaded, one command is called
// through the web view's own fetch, the window's size and the answer are printed, a snapshot of the view is
// written to the path, and the window is closed like a user would close it.
// With VELNOR_WINDOW_TEST_TOUR=<folder> as well, before closing, for each theme (dark, then light): the theme
// is saved, the window loads velnor://app/<VELNOR_WINDOW_TEST_START>, the page goes through every route of
// VELNOR_WINDOW_TEST_ROUTES (separated by blanks) by a click on its sidebar entry, printing the current sidebar
// entry of each, shows the first page of VELNOR_WINDOW_TEST_PDF as an image rendered by the core, and a
// snapshot is written to <folder>/<theme>.png.
// With VELNOR_WINDOW_TEST_DROP=<pdf path> instead: the PDF is dropped (through the window's own drop handling)
// on the Import page's drop zone, then on the PDF editor, which opens it and can read it; a text box is added;
// closing the window then asks the page's question: answered "Cancel" the window stays with its overlay,
// answered "Discard" it closes.
struct GtkHost::WindowTest {
    // The host under test; the WindowTest deletes itself when its run ends.
    GtkHost* host;
    // Settings read from the environment: snapshot path, tour folder, start path, route list, PDF
    // to render and file to drop.
    std::string png, tour, start, routes, pdf, drop;
    std::vector<std::string> themes{"dark", "light"};
    // The index of the theme being toured; it equals themes.size() once all are done.
    std::size_t theme = 0;

    using Then = std::function<void(WindowTest*, std::string)>;

    // An unset variable reads as empty, which switches that part of the test off.
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "";
    }

    static void say(const std::string& line) {
        std::printf("window test: %s\n", line.c_str());
        // Flushed at once so the lines keep their order even when output is piped.
        std::fflush(stdout);
    }

    // Runs an async function body in the page and hands its answer (as text) on.
    void run_js(const std::string& body, Then then) {
        // Carries the continuation through the C callback; unique_ptr frees it whatever the
        // outcome.
        struct Call {
            WindowTest* test;
            Then then;
        };
        // Runs the body as an async function. A failure still hands on text starting with "the
        // call failed: ", so every step continues.
        webkit_web_view_call_async_javascript_function(
            host->view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                std::string text;
                if (value) {
                    // The value is converted the way JavaScript converts to a string, so a number
                    // 200 gives "200".
                    char* t = jsc_value_to_string(value);
                    text = t;
                    g_free(t);
                    g_object_unref(value);
                } else {
                    text = std::string("the call failed: ") + (error ? error->message : "?");
                    if (error) g_error_free(error);
                }
                call->then(call->test, std::move(text));
            },
            new Call{this, std::move(then)});
    }

    // Waits for the page to finish loading, then a moment more for it to paint.
    void when_loaded(std::function<void(WindowTest*)> then) {
        struct Wait {
            WindowTest* test;
            std::function<void(WindowTest*)> then;
        };
        // Polls every 50 ms. The Wait is freed only once the condition holds, so it lives on as
        // long as the page never loads.
        g_timeout_add(50, [](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            // Both a finished load and a living view are needed.
            if (!w->test->host->loaded_ || !w->test->host->view_) return G_SOURCE_CONTINUE;
            w->then(w->test);
            delete w;
            return G_SOURCE_REMOVE;
        }, new Wait{this, std::move(then)});
    }

    // Lets the page paint, writes a snapshot of the view to `path`, then goes on.
    void snapshot(std::string path, std::function<void(WindowTest*)> then) {
        struct Shot {
            WindowTest* test;
            std::string path;
            std::function<void(WindowTest*)> then;
        };
        // Waits 700 ms for painting before taking the visible region.
        g_timeout_add(700, [](gpointer data) -> gboolean {
            auto* shot = static_cast<Shot*>(data);
            webkit_web_view_get_snapshot(
                shot->test->host->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
                    // Errors are not examined: a missing surface and a failed write both print "no
                    // snapshot", and the test goes on.
                    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                    if (surface && cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS) {
                        say("snapshot " + shot->path);
                    } else {
                        say("no snapshot");
                    }
                    if (surface) cairo_surface_destroy(surface);
                    shot->then(shot->test);
                },
                shot);
            return G_SOURCE_REMOVE;
        }, new Shot{this, std::move(path), std::move(then)});
    }

    // Closes like a user, through on_delete and the page's question, then deletes the test, so
    // nothing may touch it afterwards.
    void close() {
        if (host->window_) gtk_window_close(host->window_);
        delete this;
    }

    // A page function's helper: waits up to 30 s for a condition, polling every 20 ms; `dropReady` waits for
    // the element an element query answers to be marked as listening for the window's drops.
    static constexpr const char* WAIT_JS =
        "const wait = async (f) => { const end = Date.now() + 30000; while (Date.now() < end) { const v = f(); "
        "if (v) return v; await new Promise((r) => setTimeout(r, 20)); } return null; };"
        "const dropReady = (f) => wait(() => { const e = f(); return e && e.hasAttribute('data-drop-ready') && e; });";

    // Drops `drop` (and a web address, which is no file) at the point the page function answers as "x,y".
    void drop_on(const std::string& point_js, std::function<void(WindowTest*)> then);
    void drop_on_import();
    void drop_on_editor();
    void ask_to_close(bool discard);
    void after_cancel();

    // The first step reports the loaded URI, window size, icon and program class. It then makes
    // one command call and one plugin call through fetch and takes a snapshot. Last it goes on to
    // the drop test, the theme tour, or close, in that order of preference.
    void first_load() {
        when_loaded([](WindowTest* t) {
            int w = 0, h = 0;
            gtk_window_get_size(t->host->window_, &w, &h);
            say(std::string("loaded ") + webkit_web_view_get_uri(t->host->view_) + ", size " + std::to_string(w) + "x" +
                std::to_string(h));
            GdkPixbuf* icon = gtk_window_get_icon(t->host->window_);
            say(icon ? "icon " + std::to_string(gdk_pixbuf_get_width(icon)) + "x" + std::to_string(gdk_pixbuf_get_height(icon)) +
                           ", class " + (g_get_prgname() ? g_get_prgname() : "-")
                     : std::string("no icon"));
            // The two calls take both naming paths of ipc(): a plain command, and a "plugin:" name
            // escaped with encodeURIComponent that the host unescapes.
            t->run_js(
                "const r = await fetch('/__ipc/get_record_count', {method: 'POST', headers: {'Content-Type': "
                "'application/json'}, body: '{}'});"
                "const v = await fetch('/__ipc/' + encodeURIComponent('plugin:app|version'), {method: 'POST', headers: "
                "{'Content-Type': 'application/json'}, body: '{}'});"
                "return r.status + ' ' + (await r.text()) + ' ' + v.status + ' ' + (await v.text());",
                [](WindowTest* t, std::string answer) {
                    say("answered " + answer);
                    t->snapshot(t->png, [](WindowTest* t) {
                        if (!t->drop.empty()) t->drop_on_import();
                        else if (!t->tour.empty()) t->next_theme();
                        else t->close();
                    });
                });
        });
    }

    void next_theme() {
        // Ends the tour once every theme has been shown.
        if (theme == themes.size()) return close();
        std::string name;
        json::append_string(name, themes[theme]);
        // Saves the theme through the ordinary IPC path. The status is ignored, and the page is
        // reloaded at the start path so the theme applies.
        run_js("const r = await fetch('/__ipc/save_setting', {method: 'POST', headers: {'Content-Type': "
               "'application/json'}, body: JSON.stringify({key: 'theme', value: " + name + "})}); return r.status;",
               [](WindowTest* t, std::string) {
                   // loaded_ is cleared so when_loaded waits for the new load instead of seeing
                   // the old one.
                   t->host->loaded_ = false;
                   webkit_web_view_load_uri(t->host->view_, (std::string(ORIGIN) + t->start).c_str());
                   t->when_loaded([](WindowTest* t) { t->visit_routes(); });
               });
    }

    void visit_routes() {
        // The route list and PDF path are JSON-quoted before going into the script. The page
        // splits the routes on spaces and drops empty pieces, so "/a  /b" gives "/a" and "/b".
        std::string routes, pdf;
        json::append_string(routes, this->routes);
        json::append_string(pdf, this->pdf);
        // This wait allows 250 polls of 20 ms, about 5 s, per condition; a route whose sidebar
        // entry never becomes current is reported as path=-. The render answer is parsed as JSON
        // and used as an image source, and an image that fails to load reports "blocked".
        run_js("const wait = async (f) => { for (let i = 0; i < 250; i++) { const v = f(); if (v) return v; "
               "await new Promise((r) => setTimeout(r, 20)); } return null; };"
               "const seen = [];"
               "await wait(() => document.querySelector('nav'));"
               "for (const path of " + routes + ".split(' ').filter(Boolean)) {"
               "  document.querySelector('nav a[href=\"' + path + '\"]')?.click();"
               "  const entry = await wait(() => { const e = document.querySelector('nav [aria-current=\"page\"]');"
               "    return location.pathname === path && e?.getAttribute('href') === path && e; });"
               "  seen.push(path + '=' + (entry ? entry.textContent : '-'));"
               "}"
               "const theme = document.documentElement.getAttribute('data-theme');"
               "const r = await fetch('/__ipc/render_pdf_page', {method: 'POST', headers: {'Content-Type': "
               "  'application/json'}, body: JSON.stringify({path: " + pdf + ", page: 1, scale: 0.5})});"
               "const url = await r.json();"
               "const image = await new Promise((done) => { const img = new Image();"
               "  img.onload = () => done(img.naturalWidth + 'x' + img.naturalHeight); img.onerror = () => done('blocked');"
               "  img.style = 'position: fixed; right: 16px; bottom: 16px; width: 153px; border: 1px solid gray';"
               "  img.src = url; document.body.appendChild(img); });"
               "return 'theme ' + theme + ', routes ' + seen.join(' ') + ', page image ' + image;",
               [](WindowTest* t, std::string answer) {
                   say("tour " + answer);
                   // Each theme's snapshot goes to <tour>/<theme>.png, and the next theme follows.
                   t->snapshot(t->tour + "/" + t->themes[t->theme] + ".png", [](WindowTest* t) {
                       ++t->theme;
                       t->next_theme();
                   });
               });
    }
};

// The page function finds the point, and its answer must parse as two numbers "x,y". Otherwise the
// answer, such as "no drop zone ready", is printed and the test closes.
void GtkHost::WindowTest::drop_on(const std::string& point_js, std::function<void(WindowTest*)> then) {
    run_js(std::string(WAIT_JS) + point_js, [then = std::move(then)](WindowTest* t, std::string point) {
        double x = 0, y = 0;
        if (std::sscanf(point.c_str(), "%lf,%lf", &x, &y) != 2) {
            say("no drop point: " + point);
            return t->close();
        }
        // The file's path becomes a file: URI; a failed conversion passes an empty entry.
        gchar* uri = g_filename_to_uri(t->drop.c_str(), nullptr, nullptr);
        // Drops through deliver_drop, skipping GTK's drag signals. The https address goes along to
        // check that accept_drop leaves non-file URIs out.
        t->host->deliver_drop({uri ? uri : "", "https://example.com/not-a-file.pdf"}, x, y);
        g_free(uri);
        then(t);
    });
}

// Opens the Import page and drops on the centre of its drop zone once it is ready. It then reports
// the first queued file and the latest status line without its bracketed prefix ("[info] Added
// a.pdf" gives "Added a.pdf"), then moves on to the editor.
void GtkHost::WindowTest::drop_on_import() {
    drop_on("await wait(() => document.querySelector('nav'));"
            "document.querySelector('nav a[href=\"/import\"]').click();"
            "const zone = await dropReady(() => document.querySelector('[data-testid=\"drop-zone\"]'));"
            "if (!zone) return 'no drop zone ready';"
            "const r = zone.getBoundingClientRect();"
            "return Math.round(r.x + r.width / 2) + ',' + Math.round(r.y + r.height / 2);",
            [](WindowTest* t) {
                t->run_js(std::string(WAIT_JS) +
                              "const entry = await wait(() => document.querySelector('[data-testid=\"file-queue\"] li'));"
                              "const log = [...document.querySelectorAll('[data-testid=\"status-log\"] p')];"
                              "return (entry ? entry.textContent : '-') + ' | ' +"
                              "  log[log.length - 1].textContent.replace(/^\\[[^\\]]*\\] /, '');",
                          [](WindowTest* t, std::string answer) {
                              say("import queue " + answer);
                              t->drop_on_editor();
                          });
            });
}

// Opens the PDF editor and drops on the centre of its empty panel. It then checks that the first
// page image rendered and reads the file through plugin:fs|read_file, which needs the drop to have
// let the page reach the file. Finally it adds a text box, waits for its overlay, and starts a
// close answered with Cancel.
void GtkHost::WindowTest::drop_on_editor() {
    drop_on("document.querySelector('nav a[href=\"/pdf-editor\"]').click();"
            "const empty = await dropReady(() => [...document.querySelectorAll('p')].find((p) => p.textContent === 'No PDF loaded')?.parentElement);"
            "if (!empty) return 'no empty editor ready';"
            "const r = empty.getBoundingClientRect();"
            "return Math.round(r.x + r.width / 2) + ',' + Math.round(r.y + r.height / 2);",
            [](WindowTest* t) {
                std::string path;
                json::append_string(path, t->drop);
                t->run_js(std::string(WAIT_JS) +
                              "await wait(() => { const i = document.querySelector('img[alt=\"Page 1\"]'); return i && i.complete && i.naturalWidth > 0; });"
                              "const name = document.querySelector('main span[title]')?.textContent;"
                              "const r = await fetch('/__ipc/' + encodeURIComponent('plugin:fs|read_file'), {method: 'POST',"
                              "  headers: {'Content-Type': 'application/json'}, body: JSON.stringify({path: " + path + "})});"
                              "const bytes = (await r.arrayBuffer()).byteLength;"
                              "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Add Text Box').click();"
                              "await wait(() => document.querySelector('[data-overlay-id]'));"
                              "return 'opened ' + name + ', read ' + r.status + (bytes > 0 ? ' with bytes' : ' empty') +"
                              "  ', overlays ' + document.querySelectorAll('[data-overlay-id]').length;",
                          [](WindowTest* t, std::string answer) {
                              say("editor " + answer);
                              t->ask_to_close(false);
                          });
            });
}

// Closes the window like a user; answers the page's question with "Discard" (yes) or "Cancel".
void GtkHost::WindowTest::ask_to_close(bool discard) {
    struct Wait {
        WindowTest* test;
        bool discard;
        int polls = 0;
    };
    // Goes through on_delete, so the page's velnorMayClose decides and may show a message dialog.
    gtk_window_close(host->window_);
    // Polls every 50 ms, up to 600 times (30 s), for the message dialog. If none appears, the line
    // says either that no question was asked or that the window closed without asking.
    g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        GtkHost* host = w->test->host;
        if (!host->question_) {
            if (++w->polls < 600) return G_SOURCE_CONTINUE;
            say(host->window_ ? "no question asked" : "closed without asking");
            delete w;
            return G_SOURCE_REMOVE;
        }
        gchar* text = nullptr;
        // The dialog's text property holds its message, printed with the chosen answer.
        g_object_get(host->question_, "text", &text, nullptr);
        say(std::string("close asked: ") + (text ? text : "") + (w->discard ? ", discarding" : ", cancelling"));
        g_free(text);
        // YES answers true (discard) and NO false, the same as the dialog's own buttons.
        gtk_dialog_response(GTK_DIALOG(host->question_), w->discard ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
        // Copied out before the Wait is freed.
        WindowTest* test = w->test;
        bool discard = w->discard;
        delete w;
        if (discard) {
            delete test;  // the window closes and the loop ends
        } else {
            test->after_cancel();
        }
        return G_SOURCE_REMOVE;
    }, new Wait{this, discard});
}

void GtkHost::WindowTest::after_cancel() {
    // Polls every 50 ms until the page has finished answering the close request.
    g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* t = static_cast<WindowTest*>(data);
        if (t->host->close_asked_) return G_SOURCE_CONTINUE;
        // If the window closed anyway, that is reported and the test ends there.
        if (!t->host->window_) {
            say("closed after cancel");
            return G_SOURCE_REMOVE;
        }
        // Counts the overlays and treats a "*" anywhere in the body text as the unsaved mark, then
        // closes again with Discard.
        t->run_js("return document.querySelectorAll('[data-overlay-id]').length + ' overlays, ' +"
                  "  (document.body.textContent.includes('*') ? 'unsaved' : 'saved');",
                  [](WindowTest* t, std::string answer) {
                      say("after cancel: window open, " + answer);
                      t->ask_to_close(true);
                  });
        return G_SOURCE_REMOVE;
    }, this);
}

// Starts the test only when VELNOR_WINDOW_TEST names a snapshot path; from here the test object
// owns itself.
void GtkHost::testing_hook() {
    auto png = WindowTest::env("VELNOR_WINDOW_TEST");
    if (png.empty()) return;
    auto* test = new WindowTest{this, png, WindowTest::env("VELNOR_WINDOW_TEST_TOUR"),
                                WindowTest::env("VELNOR_WINDOW_TEST_START"), WindowTest::env("VELNOR_WINDOW_TEST_ROUTES"),
                                WindowTest::env("VELNOR_WINDOW_TEST_PDF"), WindowTest::env("VELNOR_WINDOW_TEST_DROP")};
    // An empty start path means the root page.
    if (test->start.empty()) test->start = "/";
    test->first_load();
}
#else
// Builds without testing make the hook do nothing.
void GtkHost::testing_hook() {}
#endif

}  // namespace

// Answers whether a display could be opened, naming the program around GTK's start.
bool gtk_display_available(const std::string& program) {
    // The name before GTK starts (it names the windows after it), the class after (starting sets its own).
    g_set_prgname(program.c_str());
    // Without a display, the class is not set and the answer is false.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    gdk_set_program_class(program.c_str());
    return true;
}

// The one way to get the host, since GtkHost itself stays in the anonymous namespace.
std::unique_ptr<Host> make_gtk_host() { return std::make_unique<GtkHost>(); }

}  // namespace velnor::framework
