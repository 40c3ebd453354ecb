// One window of the window table: the GTK window and its web view, created
// as the table says, with its bridge handler, its click-through input shape,
// the lock on where its page may navigate, and the reload of a page whose web
// process died. Touches its own widgets and reaches the rest of the shell
// through `Shell`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <span>
#include <string>
#include <string_view>

#include "config/app.hpp"
#include "shell/gtk/drops.hpp"
#include "shell/gtk/shrink.hpp"
#include "shell/shell.hpp"

namespace morvo::shell::gtk {

class Shell;

class NativeWindow final : public Window {
public:
    NativeWindow(Shell& shell, const config::WindowConfig& config);

    /// Creates the window and its web view. With `related` set, the view
    /// shares that view's web process rather than starting one of its own.
    std::string create(WebKitWebContext* context, std::span<const unsigned char> icon, WebKitWebView* related);

    bool set_ignore_cursor_events(bool ignore) override;
    bool maximize() override;
    bool show() override;
    /// Hides the window; the overlay, while shown, is first shrunk and hidden
    /// a moment later (see ShrinkBeforeHide).
    bool hide() override;

    const std::string& label() const { return label_; }
    GtkWidget* widget() const { return widget_; }
    WebKitWebView* view() const { return view_; }
    bool visible() const { return widget_ && gtk_widget_get_visible(widget_); }
    /// Pointer input passes through it: the user can neither reach it nor close it.
    bool ignores_cursor() const { return ignore_cursor_; }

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

    GtkWidget* make_view(WebKitWebContext* context, WebKitWebView* related);
    void apply_input_shape();
    /// The host made it fill the screen and let the pointer pass through: the
    /// walk's overlay, which nobody sees shrink before it goes.
    bool is_overlay() const { return ignore_cursor_ && maximize_asked_; }
    void hide_now();
    void return_to_start();
    void restart(WebKitWebView* view);
    std::string page_url() const;

    Shell& shell_;
    const config::WindowConfig& config_;
    std::string label_{config_.label};
    GtkWidget* widget_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool ignore_cursor_ = false;
    bool maximize_asked_ = false;
    FileDrops drops_;
    gint64 last_restart_us_ = 0;
    guint restart_source_ = 0;
    ShrinkBeforeHide shrink_{[this] { hide_now(); }};
};

}  // namespace morvo::shell::gtk
