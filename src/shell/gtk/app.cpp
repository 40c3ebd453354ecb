// The shell's GTK 3 + WebKitGTK backend: the windows, their web views, the
// app:// scheme that serves the page asset table, the bridge transport, file
// drops, the native window drag and the window loop.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "output.hpp"
#include "panic.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/bus.hpp"
#include "shell/gtk/holders.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"

namespace morvo::shell {

namespace gtk {
namespace {

/// Deliveries queued to the pages but not yet run there. Past this the
/// emitting thread (the stdin pump) waits, so a producer faster than the
/// page is slowed by its own pipe instead of filling our memory.
constexpr std::size_t kMaxPendingDeliveries = 64;

/// A page that keeps crashing is not restarted more often than this.
constexpr gint64 kMinRestartGapUs = 2 * G_USEC_PER_SEC;

/// A resizable window shrinks to this side, at most, before it is hidden.
constexpr int kShrunkSide = 16;
/// Time for the web process to draw once at the shrunk size, which is when
/// it lets go of its buffers of the full size. 300 ms was enough on an idle
/// machine but not always on a busy one; the tiny window shows nothing and
/// takes no input meanwhile.
constexpr guint kShrunkSettleMs = 1000;
/// Hidden in any case this long after the shrink was asked for.
constexpr guint kShrinkTimeoutMs = 2000;

/// Rendering choices for the web processes, made for a desktop without a GPU,
/// where Mesa's llvmpipe stands in for one. Set before the first web view
/// exists, so that every web process inherits them; a value the user has set
/// already is left as it is.
void set_engine_defaults() {
    // Skia's CPU painter draws the dog's few hundred squares a frame for a
    // fraction of what the same work costs as GL through llvmpipe.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    // For pages this small llvmpipe's rasteriser threads cost more in
    // hand-offs than they save: rasterise on the compositor's own thread.
    // A hardware GL driver ignores the variable.
    setenv("LP_NUM_THREADS", "0", 0);
    // Each frame of the dog leaves some 90 KB of short-lived strings. With
    // JavaScriptCore's default 32 MiB between collections the web process
    // swells by 30 MiB and shrinks again every few seconds; 8 MiB collects
    // them about once a second, for no CPU that shows.
    setenv("JSC_largeHeapSize", "8388608", 0);
    // Those collections only look at young objects, so what one of them finds
    // still in use (a frame's strings and style object) moves to the old
    // space, dies there and stays until a full collection, which did not come
    // in 13 minutes here: the web process grew by 0.1 to 0.3 MiB a minute.
    // The pages keep about 1 MiB alive, so a full collection every time costs
    // nothing that shows, and the process stays flat.
    setenv("JSC_useGenerationalGC", "0", 0);
    // glibc raises its threshold for mapping a block of its own to the size
    // of each mapped block freed, so after the first walk the overlay's
    // full-screen buffers came from the heap, and stayed there once freed
    // (tens of MiB on a large screen). A fixed threshold keeps every block
    // of half a MiB or more mapped on its own, given back when freed.
    setenv("MALLOC_MMAP_THRESHOLD_", "524288", 0);
}

/// The levels that end the process once logged, as GLib was told at start
/// (G_DEBUG=fatal-warnings, for one). Read before the toolkit starts.
GLogLevelFlags g_fatal_levels = G_LOG_LEVEL_ERROR;

/// Writes what GLib, GTK and WebKitGTK log in this process, most of it on
/// the main thread: through the bounded writer, so that a standard error
/// nobody reads never stalls the windows. A message that ends the process
/// goes to GLib's own writer, which writes it at once, as a panic report is.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
    if (level & (G_LOG_FLAG_FATAL | g_fatal_levels)) return g_log_writer_default(level, fields, n_fields, nullptr);
    const char* domain = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN" && fields[i].length < 0) {
            domain = static_cast<const char*>(fields[i].value);
        }
    }
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    GCharPtr text(g_log_writer_format_fields(level, fields, n_fields, g_log_writer_supports_color(STDERR_FILENO)));
    if (text.get()) tell({text.get()});
    return G_LOG_WRITER_HANDLED;
}

void write_printed(const gchar* text) {
    try {
        diagnostics().write(text);
    } catch (...) {
        // Out of memory inside a GLib callback: the text is dropped.
    }
}

/// Sends the process's log messages and its g_print() and g_printerr() text
/// through the bounded writer of standard error (standard output carries
/// command lines and nothing else). Set before the toolkit starts, so that
/// none of its messages goes the old way.
void route_glib_output() {
    // GLib has no getter for the mask before 2.86: set it and put it back.
    g_fatal_levels = g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
    g_log_set_always_fatal(g_fatal_levels);
    g_fatal_levels = static_cast<GLogLevelFlags>(g_fatal_levels | G_LOG_LEVEL_ERROR);
    g_log_set_writer_func(&write_log, nullptr, nullptr);
    g_set_print_handler(&write_printed);
    g_set_printerr_handler(&write_printed);
}

class Shell;

class NativeWindow final : public Window {
public:
    NativeWindow(Shell& shell, const config::WindowConfig& config) : shell_(shell), config_(config) {}

    /// Creates the window and its web view. With `related` set, the view
    /// shares that view's web process rather than starting one of its own.
    std::string create(WebKitWebContext* context, std::span<const unsigned char> icon, WebKitWebView* related);

    bool set_ignore_cursor_events(bool ignore) override {
        if (!widget_) return false;
        ignore_cursor_ = ignore;
        apply_input_shape();
        return true;
    }
    bool maximize() override {
        if (!widget_) return false;
        gtk_window_maximize(GTK_WINDOW(widget_));
        return true;
    }
    bool show() override {
        if (!widget_) return false;
        cancel_hide();
        gtk_widget_show(widget_);
        return true;
    }
    /// Hides the window; a resizable one that is shown is first shrunk and
    /// hidden a moment later (see shrink_then_hide).
    bool hide() override;

    const std::string& label() const { return label_; }
    GtkWidget* widget() const { return widget_; }
    WebKitWebView* view() const { return view_; }
    bool visible() const { return widget_ && gtk_widget_get_visible(widget_); }

private:
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
    static void on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
    static gboolean on_hide_due(gpointer self);

    void apply_input_shape();
    void shrink_then_hide();
    void hide_now();
    void cancel_hide();
    void return_to_start();
    void restart(WebKitWebView* view);
    std::string page_url() const;
    void report_drag(std::string_view channel, int x, int y);

    Shell& shell_;
    const config::WindowConfig& config_;
    std::string label_{config_.label};
    GtkWidget* widget_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool ignore_cursor_ = false;

    // File drag state: GTK sends the URIs before the drop, and a leave right
    // before every drop, so the leave is held back until the loop is idle.
    bool drag_inside_ = false;
    bool drag_dropped_ = false;
    guint drag_leave_source_ = 0;
    std::vector<std::string> drag_paths_;
    gint64 last_restart_us_ = 0;
    guint restart_source_ = 0;
    // A shrink before hiding under way: the pending hide, and the watch for
    // the web view's small size.
    guint hide_source_ = 0;
    gulong shrunk_handler_ = 0;
};

class Shell final : public App, public WindowOps, public std::enable_shared_from_this<Shell> {
public:
    Shell(config::Context context, Dispatcher dispatcher)
        : context_(std::move(context)),
          bus_([this](const std::string& webview, std::string script) { return post(webview, std::move(script)); }),
          router_(*context_.acl, bus_, *this, std::move(dispatcher)),
          main_thread_(std::this_thread::get_id()) {}

    std::string create_windows();
    void run_loop();

    // App
    bool emit(std::string_view channel, const Json& payload) override { return bus_.emit(channel, payload); }
    Window* window(std::string_view label) override { return find(label); }

    // WindowOps
    std::string start_dragging(const std::string& label) override;

    NativeWindow* find(std::string_view label) {
        for (auto& w : windows_) {
            if (w->label() == label && w->widget()) return w.get();
        }
        return nullptr;
    }
    EventBus& bus() { return bus_; }
    /// The page of `webview` went away (a new document, a dead web process,
    /// a destroyed window): completions of its deliveries may never come, so
    /// their slots are given back now.
    void release_deliveries(const std::string& webview);
    Router& router() { return router_; }
    const config::Context& context() const { return context_; }

    /// A window was closed by the user, or hidden: the loop ends once the
    /// user has closed a window and none of ours is visible any more, so a
    /// hidden overlay never keeps an invisible process alive.
    void window_closed_by_user() {
        user_closed_ = true;
        maybe_quit();
    }
    void maybe_quit();

private:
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

    bool post(const std::string& webview, std::string script);
    static gboolean run_delivery(gpointer data);
    static void delivery_done(GObject* view, GAsyncResult* result, gpointer ticket);
    void delivery_finished(std::uint64_t id);

    static void serve_request(WebKitURISchemeRequest* request, gpointer self);

    config::Context context_;
    EventBus bus_;
    Router router_;
    std::thread::id main_thread_;
    std::vector<std::unique_ptr<NativeWindow>> windows_;
    bool user_closed_ = false;
    bool loop_running_ = false;

    std::mutex pending_mutex_;
    std::condition_variable pending_cv_;
    /// Deliveries queued to a page and not yet finished there, by id: the web
    /// view each was for.
    std::map<std::uint64_t, std::string> pending_;
    std::uint64_t last_delivery_ = 0;
    std::atomic<bool> closing_{false};
};

// --- Shell ---------------------------------------------------------------------

std::string Shell::create_windows() {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, "app", &Shell::serve_request, this, nullptr);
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

void Shell::run_loop() {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    {
        std::lock_guard lock(pending_mutex_);
        closing_ = true;
    }
    pending_cv_.notify_all();
}

void Shell::maybe_quit() {
    if (!user_closed_ || !loop_running_) return;
    for (auto& w : windows_) {
        if (w->visible()) return;
    }
    gtk_main_quit();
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
    std::uint64_t id = 0;
    {
        std::unique_lock lock(pending_mutex_);
        if (closing_) return false;
        if (std::this_thread::get_id() != main_thread_) {
            pending_cv_.wait(lock, [&] { return pending_.size() < kMaxPendingDeliveries || closing_; });
            if (closing_) return false;
        }
        id = ++last_delivery_;
        pending_.emplace(id, webview);
    }
    auto* delivery = new Delivery{this, webview, std::move(script), id};
    g_idle_add_full(G_PRIORITY_DEFAULT, &Shell::run_delivery, delivery,
                    [](gpointer d) { delete static_cast<Delivery*>(d); });
    return true;
}

gboolean Shell::run_delivery(gpointer data) {
    auto* d = static_cast<Delivery*>(data);
    NativeWindow* w = d->shell->find(d->webview);
    if (!w || !w->view()) {
        d->shell->delivery_finished(d->id);
        return G_SOURCE_REMOVE;
    }
    webkit_web_view_evaluate_javascript(w->view(), d->script.data(), static_cast<gssize>(d->script.size()),
                                        nullptr, nullptr, nullptr, &Shell::delivery_done,
                                        new Ticket{d->shell, d->id});
    return G_SOURCE_REMOVE;
}

void Shell::delivery_done(GObject* view, GAsyncResult* result, gpointer ticket) {
    std::unique_ptr<Ticket> t(static_cast<Ticket*>(ticket));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    t->shell->delivery_finished(t->id);
}

void Shell::delivery_finished(std::uint64_t id) {
    {
        std::lock_guard lock(pending_mutex_);
        // Given back already when its page went away.
        if (pending_.erase(id) == 0) return;
    }
    pending_cv_.notify_one();
}

void Shell::release_deliveries(const std::string& webview) {
    {
        std::lock_guard lock(pending_mutex_);
        if (std::erase_if(pending_, [&](const auto& entry) { return entry.second == webview; }) == 0) return;
    }
    pending_cv_.notify_all();
}

void Shell::serve_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    std::optional<Response> response;
    try {
        const gchar* path = webkit_uri_scheme_request_get_path(request);
        response = serve(*shell->context_.assets, path ? path : "", shell->context_.security->csp);
    } catch (...) {
        response.reset();
    }
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = response->body.size();
    GBytes* bytes = g_bytes_new(response->body.data(), size);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(answer.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(answer.get(), response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    if (!response->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", response->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

// --- NativeWindow ------------------------------------------------------------------

std::string NativeWindow::create(WebKitWebContext* context, std::span<const unsigned char> icon,
                                 WebKitWebView* related) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w) return "cannot create the window " + label_;
    GtkWindow* win = GTK_WINDOW(w);
    gtk_window_set_title(win, std::string(config_.title).c_str());
    gtk_window_set_resizable(win, config_.resizable);
    gtk_window_set_default_size(win, config_.width, config_.height);
    gtk_window_set_decorated(win, config_.decorations);
    gtk_window_set_keep_above(win, config_.always_on_top);
    gtk_window_set_keep_below(win, config_.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(win, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, config_.skip_taskbar);
    gtk_window_set_accept_focus(win, config_.focusable);
    gtk_window_set_focus_on_map(win, config_.focus);
    gtk_window_set_deletable(win, config_.closable);
    if (config_.visible_on_all_workspaces) gtk_window_stick(win);
    if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (config_.x && config_.y) gtk_window_move(win, *config_.x, *config_.y);
    if (config_.maximized) gtk_window_maximize(win);
    if (config_.fullscreen) gtk_window_fullscreen(win);
    if (config_.transparent) {
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w));
        if (rgba) gtk_widget_set_visual(w, rgba);
        gtk_widget_set_app_paintable(w, TRUE);
    }
    if (icon.size() == 32u * 32u * 4u) {
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                              nullptr, nullptr));
        gtk_window_set_icon(win, pixbuf.get());
    }

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string bridge(shell_.context().bridge_script);
    const gchar* const allow[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    g_signal_connect(content.get(), "script-message-with-reply-received::morvo", G_CALLBACK(&NativeWindow::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "morvo", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, !config_.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Without a GPU an accelerated canvas is GL through llvmpipe: the overlay's
    // full-screen one kept several screens of render targets after each walk.
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);

    // Each view keeps a content manager of its own, so that a bridge call
    // still names the window it came from; a related view takes the web
    // context of the view it is related to.
    GtkWidget* view =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                          content.get(), "settings", settings, nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content.get(), "settings", settings, nullptr));
    g_object_unref(settings);
    view_ = WEBKIT_WEB_VIEW(view);
    if (config_.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (!config_.resizable) gtk_widget_set_size_request(view, config_.width, config_.height);
    gtk_container_add(GTK_CONTAINER(w), view);

    g_signal_connect(w, "map-event", G_CALLBACK(&NativeWindow::on_map), this);
    g_signal_connect(w, "delete-event", G_CALLBACK(&NativeWindow::on_delete), this);
    g_signal_connect(w, "destroy", G_CALLBACK(&NativeWindow::on_destroy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&NativeWindow::on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&NativeWindow::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&NativeWindow::on_web_process_terminated), this);
    if (config_.drag_drop_enabled) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(&NativeWindow::on_drag_motion), this);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(&NativeWindow::on_drag_data), this);
        g_signal_connect(view, "drag-leave", G_CALLBACK(&NativeWindow::on_drag_leave), this);
        g_signal_connect(view, "drag-drop", G_CALLBACK(&NativeWindow::on_drag_drop), this);
    } else {
        // The page never hears of drops; nor may the web view open a dropped file.
        gtk_drag_dest_unset(view);
    }

    widget_ = w;
    webkit_web_view_load_uri(view_, page_url().c_str());
    gtk_widget_show(view);
    // A hidden window exists for the desktop too, ready to be shown.
    gtk_widget_realize(w);
    if (config_.visible) {
        gtk_widget_show(w);
        // Focus on map alone is refused by a window manager that guards
        // against focus stealing when no user event came first.
        if (config_.focus && config_.focusable) gtk_window_present(win);
    }
    return {};
}

bool NativeWindow::hide() {
    if (!widget_) return false;
    if (config_.resizable && view_ && gtk_widget_get_visible(widget_)) {
        if (!hide_source_) shrink_then_hide();
        return true;
    }
    hide_now();
    return true;
}

void NativeWindow::shrink_then_hide() {
    // A web view keeps the buffers it draws the window with, at the window's
    // size, for as long as it is hidden: for the full-screen overlay several
    // screens of pixels. It gives them back once it has drawn at a new size,
    // so the window is made tiny first (nothing shows: the page has drawn
    // its last frame) and hidden once that has happened. The next show
    // maximises it again.
    gtk_window_unmaximize(GTK_WINDOW(widget_));
    gtk_window_resize(GTK_WINDOW(widget_), 1, 1);
    shrunk_handler_ =
        g_signal_connect(view_, "size-allocate", G_CALLBACK(&NativeWindow::on_view_allocated), this);
    hide_source_ = g_timeout_add(kShrinkTimeoutMs, &NativeWindow::on_hide_due, this);
}

void NativeWindow::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    if (allocation->width > kShrunkSide || allocation->height > kShrunkSide) return;
    w->cancel_hide();
    w->hide_source_ = g_timeout_add(kShrunkSettleMs, &NativeWindow::on_hide_due, w);
}

gboolean NativeWindow::on_hide_due(gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->hide_source_ = 0;
    w->hide_now();
    return G_SOURCE_REMOVE;
}

void NativeWindow::hide_now() {
    cancel_hide();
    gtk_widget_hide(widget_);
    shell_.maybe_quit();
}

void NativeWindow::cancel_hide() {
    if (shrunk_handler_) g_signal_handler_disconnect(view_, shrunk_handler_);
    if (hide_source_) g_source_remove(hide_source_);
    shrunk_handler_ = 0;
    hide_source_ = 0;
}

void NativeWindow::apply_input_shape() {
    GdkWindow* gdk = widget_ ? gtk_widget_get_window(widget_) : nullptr;
    if (!gdk) return;  // applied again at map
    if (ignore_cursor_) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
}

gboolean NativeWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
    // A window manager may build a new frame at every map, losing the shape.
    static_cast<NativeWindow*>(self)->apply_input_shape();
    return FALSE;
}

gboolean NativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    gtk_widget_hide(w->widget_);
    gtk_widget_destroy(w->widget_);
    w->shell_.window_closed_by_user();
    return TRUE;
}

void NativeWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->shell_.bus().forget(w->label_);
    w->shell_.release_deliveries(w->label_);
    w->cancel_hide();
    if (w->drag_leave_source_) g_source_remove(w->drag_leave_source_);
    if (w->restart_source_) g_source_remove(w->restart_source_);
    w->drag_leave_source_ = 0;
    w->restart_source_ = 0;
    w->widget_ = nullptr;
    w->view_ = nullptr;
}

gboolean NativeWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    auto answered = std::make_shared<bool>(false);
    auto answer = [js, reply, answered](const Json& result) {
        if (*answered) return;
        *answered = true;
        const std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* v = jsc_value_new_from_json(js, text.c_str());
        if (v) {
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(reply, "unencodable reply");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    };
    try {
        if (!jsc_value_is_string(value) || !w->view_) {
            answer(Json{{"err", "invalid bridge message"}});
            return TRUE;
        }
        GCharPtr text(jsc_value_to_string(value));
        const gchar* uri = webkit_web_view_get_uri(w->view_);
        BridgeCaller caller{w->label_, w->label_, uri ? uri : ""};
        w->shell_.router().handle(text.get(), caller, w->shell_.shared_from_this(), answer);
    } catch (const std::exception& e) {
        tell({"morvo: bridge call failed: ", e.what()});
        // Unanswered, the page's promise would never settle.
        if (!*answered) answer(Json{{"err", "internal error"}});
    } catch (...) {
        if (!*answered) answer(Json{{"err", "internal error"}});
    }
    return TRUE;
}

void NativeWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* w = static_cast<NativeWindow*>(self);
        w->shell_.bus().forget(w->label_);
        w->shell_.release_deliveries(w->label_);
    }
}

gboolean NativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
    // The windows show the app's own pages and nothing else: a file dropped
    // on the page, for one, would otherwise be opened in its place.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_local_url(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void NativeWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                             gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->shell_.bus().forget(w->label_);
    w->shell_.release_deliveries(w->label_);
    tell({"morvo: the page of window ", w->label_, " ended (",
          reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated", ")"});
    w->return_to_start();
    if (w->restart_source_) return;  // a reload is already on its way
    const gint64 wait_us = w->last_restart_us_ + kMinRestartGapUs - g_get_monotonic_time();
    if (wait_us <= 0) {
        w->restart(view);
        return;
    }
    // Crashed again soon after a reload: try once more when the gap is over,
    // so a page that keeps failing is retried slowly but never given up on.
    w->restart_source_ = g_timeout_add(static_cast<guint>(wait_us / 1000) + 1,
                                       [](gpointer data) -> gboolean {
                                           auto* win = static_cast<NativeWindow*>(data);
                                           win->restart_source_ = 0;
                                           if (win->view_) win->restart(win->view_);
                                           return G_SOURCE_REMOVE;
                                       },
                                       w);
}

void NativeWindow::return_to_start() {
    // The new page starts as the window table starts it, and so must its
    // window: an overlay whose walk the crash cut short would stay shown,
    // invisible, with no page left to hide it, and keep the loop from ending.
    if (config_.visible) {
        show();
    } else {
        hide();
    }
}

void NativeWindow::restart(WebKitWebView* view) {
    last_restart_us_ = g_get_monotonic_time();
    // Load the window's own page afresh: a reload of a page whose process
    // died before it committed has nothing to reload.
    webkit_web_view_load_uri(view, page_url().c_str());
}

std::string NativeWindow::page_url() const { return std::string(kAppOrigin) + "/" + std::string(config_.url); }

void NativeWindow::report_drag(std::string_view channel, int x, int y) {
    try {
        Json paths = Json::array();
        for (const auto& p : drag_paths_) paths.push_back(p);
        shell_.bus().emit_to(label_, channel, Json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
    } catch (...) {
        // Runs inside a GTK signal: a report that cannot be made is dropped.
    }
}

gboolean NativeWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    if (w->drag_leave_source_) {
        // Left and came back within one turn of the loop: still the same drag.
        g_source_remove(w->drag_leave_source_);
        w->drag_leave_source_ = 0;
    }
    w->report_drag(w->drag_inside_ ? kDragOver : kDragEnter, x, y);
    w->drag_inside_ = true;
    return FALSE;
}

void NativeWindow::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
    if (!uris) return;
    w->drag_paths_.clear();
    for (gchar** u = uris; *u; ++u) {
        GCharPtr file(g_filename_from_uri(*u, nullptr, nullptr));
        if (!file.get()) continue;
        try {
            w->drag_paths_.emplace_back(file.get());
        } catch (...) {
            break;  // out of memory inside a GTK signal: report what was kept
        }
    }
    g_strfreev(uris);
}

void NativeWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    if (w->drag_leave_source_) return;
    w->drag_leave_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* win = static_cast<NativeWindow*>(data);
            win->drag_leave_source_ = 0;
            if (!win->drag_dropped_) win->report_drag(kDragLeave, 0, 0);
            win->drag_inside_ = false;
            win->drag_dropped_ = false;
            win->drag_paths_.clear();
            return G_SOURCE_REMOVE;
        },
        w);
}

gboolean NativeWindow::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    w->report_drag(kDragDrop, x, y);
    w->drag_dropped_ = true;
    return FALSE;
}

}  // namespace
}  // namespace gtk

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

std::string Builder::run(config::Context context) {
    gtk::route_glib_output();
    gtk::set_engine_defaults();
    // Always-on-top and taskbar hints need X11; other backends stay possible.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) return "Gtk(\"cannot open the display\")";
    auto shell = std::make_shared<gtk::Shell>(std::move(context), std::move(dispatcher_));
    std::string failure = shell->create_windows();
    if (!failure.empty()) panic("Failed to setup app: " + failure);
    shell->context().assets->setup();
    if (setup_) setup_(shell);
    shell->run_loop();
    // Lines chosen just before the window closed still reach the producer,
    // unless it has stopped reading: then they are lost, and the end is not.
    drain_output(std::chrono::seconds(1));
    // The stdin pump may still sit in a read; ending here, without running
    // static destructors under it, is the clean way out.
    _exit(0);
}

}  // namespace morvo::shell
