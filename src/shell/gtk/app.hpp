// The GTK backend's running application: the windows of the table, the
// event bus and the bridge's router, the deliveries to the pages, and the
// rule for when the window loop ends. What src/shell/shell.hpp promises the
// host, built from the other files of this folder.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "shell/bus.hpp"
#include "shell/deliveries.hpp"
#include "shell/gtk/holders.hpp"
#include "shell/gtk/window.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"

namespace morvo::shell::gtk {

class Shell final : public App, public WindowOps, public std::enable_shared_from_this<Shell> {
public:
    Shell(config::Context context, Dispatcher dispatcher);

    /// Creates every window the table marks for creation, in its order; the
    /// text of the first failure otherwise.
    std::string create_windows();
    /// Runs the window loop until it ends, on its own or once `end_fd` (if
    /// not -1) is readable.
    void run_loop(int end_fd);

    // App
    bool emit(std::string_view channel, const Json& payload) override { return bus_.emit(channel, payload); }
    Window* window(std::string_view label) override { return find(label); }

    // WindowOps
    std::string start_dragging(const std::string& label) override;

    NativeWindow* find(std::string_view label);
    EventBus& bus() { return bus_; }
    Router& router() { return router_; }

    /// The page of `webview` went away (a new document, a dead web process,
    /// a destroyed window): completions of its deliveries may never come, so
    /// their slots are given back now.
    void release_deliveries(const std::string& webview) { deliveries_.release(webview); }

    /// The user closed a window: the loop ends unless another that the user
    /// could still close is visible.
    void window_closed_by_user() {
        user_closed_ = true;
        maybe_quit();
    }
    /// Ends the loop once the user has closed a window and none that the user
    /// could still close is visible. A hidden overlay, or one shown
    /// click-through for a walk (or left up by a page that hangs), never
    /// keeps the process alive.
    void maybe_quit();
    /// Ends the window loop, or keeps it from starting when it has not yet.
    void quit();
    /// When the loop's end was first asked for (known once the loop has run).
    std::chrono::steady_clock::time_point end_requested() const {
        return end_requested_.value_or(std::chrono::steady_clock::now());
    }

private:
    bool post(const std::string& webview, std::string script);
    static gboolean run_delivery(gpointer data);
    static void delivery_done(GObject* view, GAsyncResult* result, gpointer ticket);

    config::Context context_;
    /// Outlives the windows (declared before them): their views use it.
    GObjectPtr<WebKitWebContext> web_;
    EventBus bus_;
    Router router_;
    std::thread::id main_thread_;
    std::vector<std::unique_ptr<NativeWindow>> windows_;
    bool user_closed_ = false;
    bool quit_asked_ = false;
    std::optional<std::chrono::steady_clock::time_point> end_requested_;
    bool loop_running_ = false;
    Deliveries deliveries_;
};

}  // namespace morvo::shell::gtk
