// The full-screen overlay's hide: the window shrinks to a pixel and is hidden
// once its page and its web view have drawn at that size, so that the engine
// gives back its buffers of the screen's size. Touches only the window and
// view it is handed; the hide itself is the window's.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <utility>

#include "shell/gtk/holders.hpp"

namespace morvo::shell::gtk {

class ShrinkBeforeHide {
public:
    /// `hide` hides the window at once; it is called when the shrink is over
    /// or has taken too long, and must cancel this shrink.
    explicit ShrinkBeforeHide(std::function<void()> hide) : hide_(std::move(hide)) {}
    ShrinkBeforeHide(const ShrinkBeforeHide&) = delete;
    ShrinkBeforeHide& operator=(const ShrinkBeforeHide&) = delete;
    ~ShrinkBeforeHide() { cancel(); }

    /// Shrinks the shown `window`, whose only child is `view`, and hides it
    /// later. The next show must make it full-screen again.
    void start(GtkWindow* window, WebKitWebView* view);
    /// Stops a shrink under way: the window was shown again, hidden at once
    /// or destroyed. Nothing of it runs afterwards.
    void cancel();
    bool under_way() const { return state_ != State::Idle; }

private:
    enum class State {
        Idle,
        Shrinking,    ///< asked for 1 x 1; waits for the view's small size
        PageDrawing,  ///< waits for the page's frames at the small size
        ViewDrawing,  ///< waits for the view to show a small frame
        HideDue,      ///< drawn small: hidden when the loop is next idle
    };

    static void on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
    static void on_frames_drawn(GObject* view, GAsyncResult* result, gpointer self);
    static gboolean on_small_drawn(GtkWidget*, cairo_t*, gpointer self);
    static gboolean on_hide_due(gpointer self);

    void wait_for_frames();

    std::function<void()> hide_;
    State state_ = State::Idle;
    WebKitWebView* view_ = nullptr;
    gulong allocated_handler_ = 0;
    gulong drawn_handler_ = 0;
    /// The hide at the latest, for a page that never draws again.
    guint timeout_source_ = 0;
    guint hide_source_ = 0;
    GObjectPtr<GCancellable> frames_wait_;
    /// Rounds of page frames and view drawing still to come.
    int small_draws_left_ = 0;
};

/// Lets go of the shared memory cairo took for the window's uploads to the
/// X server, which the overlay's full-screen frames made a screen or two big,
/// and of the heap that GTK drew those frames in.
void release_upload_memory(GtkWidget* window);

}  // namespace morvo::shell::gtk
