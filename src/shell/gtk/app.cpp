// The GTK backend's application and the Builder that starts it: the web
// context, the windows of the table, the deliveries carried to the pages on
// the main loop, the window drag, and when the loop ends (the user's close,
// the host's request). A window's own widgets are NativeWindow's; the drag
// only asks the window manager to move one.
#include "shell/gtk/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <chrono>
#include <cstdint>

#include "shell/assets.hpp"
#include "shell/gtk/engine.hpp"
#include "shell/gtk/scheme.hpp"

namespace morvo::shell {

namespace gtk {

namespace {

/// Deliveries queued to the pages but not yet run there. Past this the
/// emitting thread (the stdin pump) waits, so a producer faster than the
/// page is slowed by its own pipe instead of filling our memory.
constexpr std::size_t kMaxPendingDeliveries = 64;

struct Delivery {
    Shell* shell;
    std::string webview;
    std::string script;
    std::uint64_t id;
};

/// What a delivery's completion needs to give its slot back.
struct Ticket {
    Shell* shell;
    std::uint64_t id;
};

/// Whether `fd` is readable now.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

/// The engine's memory watch in the web process compares its own footprint
/// figure (the private dirty pages of its anonymous mappings, about 18 MiB
/// under RssAnon here) with marks set as fractions of a limit. The limit stays
/// the engine's default, and with it the strict mark (half of it, where all
/// JIT code is dropped and everything collected), far above a walk's 300 MiB
/// on a large screen.
constexpr guint kMemoryLimitMiB = 3072;
/// The patrolling page's footprint is 35 to 45 MiB, 20 events a second
/// included. Past this, polled every 30 s, the engine drops the caches it
/// does not need to draw; doing so every 5 s cost no CPU that showed.
constexpr double kReleaseCachesMiB = 48;

using PressurePtr = GHolder<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

/// A web context of our own, for a lower mark than the default one (a third
/// of the limit, never reached by a page this small): the layout engine keeps
/// each line of text it has measured (1 to 2 KB for each new bubble title)
/// until 10 s pass without a new one, so a producer that never repeats a title
/// grew the web process by 20 MiB in 8 minutes at 20 titles a second.
/// Its website data is ephemeral: the pages come from the binary and keep
/// nothing, so the engine's disk cache, storage, HSTS and media-key files
/// would only be left behind in the user's cache and data folders.
GObjectPtr<WebKitWebContext> make_web_context() {
    PressurePtr pressure(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kMemoryLimitMiB);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure.get(), kReleaseCachesMiB / kMemoryLimitMiB);
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    return GObjectPtr<WebKitWebContext>(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings",
                                                                        pressure.get(), "website-data-manager",
                                                                        data.get(), nullptr)));
}

}  // namespace

Shell::Shell(config::Context context, Dispatcher dispatcher)
    : context_(std::move(context)),
      bus_([this](const std::string& webview, std::string script) { return post(webview, std::move(script)); }),
      router_(*context_.acl, bus_, *this, std::move(dispatcher)),
      main_thread_(std::this_thread::get_id()),
      deliveries_(kMaxPendingDeliveries) {}

std::string Shell::create_windows() {
    web_ = make_web_context();
    WebKitWebContext* web = web_.get();
    serve_app_scheme(web, context_);
    // One web process serves every window: a second one would cost its own
    // heaps and GL state for an overlay that is hidden nearly all the time.
    // When it dies, each window's reload brings both pages back in a new one.
    WebKitWebView* first_view = nullptr;
    for (const auto& config : context_.windows) {
        if (!config.create) continue;
        auto window = std::make_unique<NativeWindow>(*this, config);
        std::string failure = window->create(web, context_.icon, first_view);
        if (!failure.empty()) return failure;
        if (!first_view) first_view = window->view();
        windows_.push_back(std::move(window));
    }
    return {};
}

void Shell::run_loop(int end_fd) {
    if (end_fd >= 0) {
        // Ahead of the redraws of a walk; removed once it has asked, as the
        // descriptor stays readable.
        g_unix_fd_add_full(
            G_PRIORITY_HIGH, end_fd, G_IO_IN,
            [](gint, GIOCondition, gpointer shell) {
                static_cast<Shell*>(shell)->quit();
                return gboolean{G_SOURCE_REMOVE};
            },
            this, nullptr);
    }
    loop_running_ = true;
    if (!quit_asked_) gtk_main();
    loop_running_ = false;
    // Ended on its own (no window left, say): that moment is the request.
    if (!end_requested_) end_requested_ = std::chrono::steady_clock::now();
    deliveries_.close();
}

NativeWindow* Shell::find(std::string_view label) {
    for (auto& w : windows_) {
        if (w->label() == label && w->widget()) return w.get();
    }
    return nullptr;
}

void Shell::maybe_quit() {
    if (!user_closed_ || !loop_running_) return;
    for (auto& w : windows_) {
        if (w->visible() && !w->ignores_cursor()) return;
    }
    quit();
}

void Shell::quit() {
    // The end's time bounds a command line still in flight: from the ask, not
    // from whenever the loop gets back.
    if (!end_requested_) end_requested_ = std::chrono::steady_clock::now();
    quit_asked_ = true;
    if (loop_running_ && gtk_main_level() > 0) gtk_main_quit();
}

std::string Shell::start_dragging(const std::string& label) {
    NativeWindow* w = find(label);
    if (!w) return "window not found";
    GdkDisplay* display = gtk_widget_get_display(w->widget());
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return "no pointer";
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(w->widget()));
    gdk_device_get_state(pointer, root, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return "the primary button is not pressed";
    // The current event time is 0 inside a script message; 0 works.
    gtk_window_begin_move_drag(GTK_WINDOW(w->widget()), 1, x, y, 0);
    return {};
}

bool Shell::post(const std::string& webview, std::string script) {
    const auto id = deliveries_.reserve(webview, std::this_thread::get_id() != main_thread_);
    if (!id) return false;
    auto* delivery = new Delivery{this, webview, std::move(script), *id};
    g_idle_add_full(G_PRIORITY_DEFAULT, &Shell::run_delivery, delivery,
                    [](gpointer d) { delete static_cast<Delivery*>(d); });
    return true;
}

gboolean Shell::run_delivery(gpointer data) {
    auto* d = static_cast<Delivery*>(data);
    NativeWindow* w = d->shell->find(d->webview);
    if (!w || !w->view()) {
        d->shell->deliveries_.finish(d->id);
        return G_SOURCE_REMOVE;
    }
    webkit_web_view_evaluate_javascript(w->view(), d->script.data(), static_cast<gssize>(d->script.size()),
                                        nullptr, nullptr, nullptr, &Shell::delivery_done,
                                        new Ticket{d->shell, d->id});
    return G_SOURCE_REMOVE;
}

void Shell::delivery_done(GObject* view, GAsyncResult* result, gpointer ticket) {
    std::unique_ptr<Ticket> t(static_cast<Ticket*>(ticket));
    // Failed or not, the delivery is over: its result is not needed.
    GErrorPtr error;
    GObjectPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    t->shell->deliveries_.finish(t->id);
}

}  // namespace gtk

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::end_when_readable(int fd) {
    end_fd_ = fd;
    return *this;
}

Builder& Builder::around_toolkit_start(AroundStart around) {
    around_start_ = std::move(around);
    return *this;
}

void prepare_environment() { gtk::set_toolkit_and_engine_defaults(); }

Outcome Builder::run(config::Context context) {
    // Asked to end already: before the display, the windows and the helpers
    // the toolkit starts. One asked later ends the loop at its first turn.
    if (gtk::readable(end_fd_)) return {Outcome::Kind::ended, {}, std::chrono::steady_clock::now()};
    gtk::route_glib_output();
    // Always-on-top and taskbar hints need X11; other backends stay possible.
    gdk_set_allowed_backends("x11,*");
    bool started = false;
    const std::function<void()> start = [&] { started = gtk_init_check(nullptr, nullptr); };
    if (around_start_) {
        around_start_(start);
    } else {
        start();
    }
    if (!started) return {Outcome::Kind::start_failed, "Gtk(\"cannot open the display\")"};
    // Asked while the toolkit started: still before the windows.
    if (gtk::readable(end_fd_)) return {Outcome::Kind::ended, {}, std::chrono::steady_clock::now()};
    auto shell = std::make_shared<gtk::Shell>(std::move(context), std::move(dispatcher_));
    app_ = shell;
    std::string failure = shell->create_windows();
    if (!failure.empty()) return {Outcome::Kind::setup_failed, "Failed to setup app: " + failure};
    if (setup_) setup_(shell);
    shell->run_loop(end_fd_);
    return {Outcome::Kind::ended, {}, shell->end_requested()};
}

}  // namespace morvo::shell
