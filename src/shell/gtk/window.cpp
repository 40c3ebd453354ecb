// One window of the table and its web view: creation from the window record,
// the bridge handler, click-through, the navigation lock, and the reload
// after a dead web process. Touches its own widgets; the rest of the shell
// only through Shell.
#include "shell/gtk/window.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "output.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/holders.hpp"
#include "shell/router.hpp"

namespace morvo::shell::gtk {

namespace {

/// How much larger than a logical pixel the engine makes a CSS pixel of the
/// pages on `screen`: under a text scale (GDK_DPI_SCALE, Xft.dpi) WebKitGTK
/// zooms each page by the font resolution over 96, unless that is within 2 %
/// of 1. The windows grow alike, so that a page keeps its size in CSS pixels
/// and its text the size the user chose.
double text_zoom(GdkScreen* screen) {
    const double dpi = screen ? gdk_screen_get_resolution(screen) : -1;
    if (!(dpi > 0) || !std::isfinite(dpi)) return 1;
    const double zoom = dpi / 96;
    return std::abs(zoom - 1) > 0.02 ? zoom : 1;
}

/// A length in CSS pixels as logical pixels under `zoom`, rounded up so that
/// the page never gets less than its length.
int zoomed(int length, double zoom) { return static_cast<int>(std::ceil(length * zoom - 1e-9)); }

/// A page that keeps crashing is not restarted more often than this.
constexpr gint64 kMinRestartGapUs = 2 * G_USEC_PER_SEC;

using UserScriptPtr = GHolder<WebKitUserScript, webkit_user_script_unref>;
using ReplyPtr = GHolder<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

/// A bridge call's reply and the page's script context it is written in;
/// the reply is empty once the call is answered.
struct PendingReply {
    GObjectPtr<JSCContext> js;
    ReplyPtr reply;
};

}  // namespace

NativeWindow::NativeWindow(Shell& shell, const config::WindowConfig& config)
    : shell_(shell),
      config_(config),
      drops_([this](std::string_view channel, const Json& payload) { shell_.bus().emit_to(label_, channel, payload); }) {}

bool NativeWindow::set_ignore_cursor_events(bool ignore) {
    if (!widget_) return false;
    ignore_cursor_ = ignore;
    apply_input_shape();
    return true;
}

bool NativeWindow::maximize() {
    if (!widget_) return false;
    maximize_asked_ = true;
    gtk_window_maximize(GTK_WINDOW(widget_));
    return true;
}

bool NativeWindow::show() {
    if (!widget_) return false;
    shrink_.cancel();
    gtk_widget_show(widget_);
    return true;
}

std::string NativeWindow::create(WebKitWebContext* context, std::span<const unsigned char> icon,
                                 WebKitWebView* related) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w) return "cannot create the window " + label_;
    GtkWindow* win = GTK_WINDOW(w);
    const double zoom = text_zoom(gtk_widget_get_screen(w));
    const int width = zoomed(config_.width, zoom);
    const int height = zoomed(config_.height, zoom);
    gtk_window_set_title(win, std::string(config_.title).c_str());
    gtk_window_set_resizable(win, config_.resizable);
    gtk_window_set_default_size(win, width, height);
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

    GtkWidget* view = make_view(context, related);
    view_ = WEBKIT_WEB_VIEW(view);
    if (config_.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (!config_.resizable) gtk_widget_set_size_request(view, width, height);
    gtk_container_add(GTK_CONTAINER(w), view);

    g_signal_connect(w, "map-event", G_CALLBACK(&NativeWindow::on_map), this);
    g_signal_connect(w, "delete-event", G_CALLBACK(&NativeWindow::on_delete), this);
    g_signal_connect(w, "destroy", G_CALLBACK(&NativeWindow::on_destroy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&NativeWindow::on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&NativeWindow::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&NativeWindow::on_web_process_terminated), this);
    if (config_.drag_drop_enabled) {
        drops_.attach(view);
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

GtkWidget* NativeWindow::make_view(WebKitWebContext* context, WebKitWebView* related) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    const std::string bridge(bridge_script);
    const gchar* const allow[] = {"app://localhost/*", nullptr};
    UserScriptPtr script(webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    g_signal_connect(content.get(), "script-message-with-reply-received::morvo", G_CALLBACK(&NativeWindow::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "morvo", nullptr);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), !config_.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    // Without a GPU an accelerated canvas is GL through llvmpipe: the overlay's
    // full-screen one kept several screens of render targets after each walk.
    webkit_settings_set_enable_2d_canvas_acceleration(settings.get(), FALSE);

    // Each view keeps a content manager of its own, so that a bridge call
    // still names the window it came from; a related view takes the web
    // context of the view it is related to.
    GtkWidget* view =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                          content.get(), "settings", settings.get(), nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content.get(), "settings", settings.get(), nullptr));
    return view;
}

bool NativeWindow::hide() {
    if (!widget_) return false;
    if (shrink_.under_way()) return true;
    if (is_overlay() && view_ && gtk_widget_get_visible(widget_)) {
        shrink_.start(GTK_WINDOW(widget_), view_);
        return true;
    }
    hide_now();
    return true;
}

void NativeWindow::hide_now() {
    shrink_.cancel();
    gtk_widget_hide(widget_);
    if (is_overlay()) release_upload_memory(widget_);
    shell_.maybe_quit();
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
    w->shrink_.cancel();
    w->drops_.detach();
    if (w->restart_source_) g_source_remove(w->restart_source_);
    w->restart_source_ = 0;
    w->widget_ = nullptr;
    w->view_ = nullptr;
}

gboolean NativeWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
    auto* w = static_cast<NativeWindow*>(self);
    // Held until the call is answered, which may come after this returns.
    auto pending = std::make_shared<PendingReply>(
        PendingReply{GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
                     ReplyPtr(webkit_script_message_reply_ref(reply))});
    auto answer = [pending](const Json& result) {
        if (!pending->reply) return;
        // Let go of both as soon as the call is answered.
        const ReplyPtr reply = std::move(pending->reply);
        const GObjectPtr<JSCContext> js = std::move(pending->js);
        const std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
        GObjectPtr<JSCValue> v(jsc_value_new_from_json(js.get(), text.c_str()));
        if (v) {
            webkit_script_message_reply_return_value(reply.get(), v.get());
        } else {
            webkit_script_message_reply_return_error_message(reply.get(), "unencodable reply");
        }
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
        answer(Json{{"err", "internal error"}});
    } catch (...) {
        answer(Json{{"err", "internal error"}});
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
    // A hidden one goes at once: its frames went with the web process, and a
    // new page may not draw for a while.
    if (!widget_) return;
    if (config_.visible) {
        show();
    } else {
        hide_now();
    }
}

void NativeWindow::restart(WebKitWebView* view) {
    last_restart_us_ = g_get_monotonic_time();
    // Load the window's own page afresh: a reload of a page whose process
    // died before it committed has nothing to reload.
    webkit_web_view_load_uri(view, page_url().c_str());
}

std::string NativeWindow::page_url() const { return std::string(kAppOrigin) + "/" + std::string(config_.url); }

}  // namespace morvo::shell::gtk
