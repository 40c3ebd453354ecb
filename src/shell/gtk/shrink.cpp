// The overlay's shrink before hiding, step by step: the small size asked,
// then two rounds of the page's frames and the view's drawing at it, then
// the hide; a timeout hides a page that never draws again.
#include "shell/gtk/shrink.hpp"

#include <malloc.h>

#include <string_view>

namespace morvo::shell::gtk {

namespace {

/// The window shrinks to this side, at most, before it is hidden.
constexpr int kShrunkSide = 16;
/// Hidden in any case this long after the shrink was asked for, for a page
/// that never draws again (a hung or stopped web process). The shrink takes
/// well under a second on an idle machine and up to about 5 s at a load of
/// 28 on 8 cores; the tiny window shows nothing and takes no input meanwhile.
constexpr guint kShrinkTimeoutMs = 15000;
/// Settles once the page has run two rendering updates at its present size.
/// The engine draws the layers of the first one before it starts the next.
constexpr std::string_view kAfterTwoFrames =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
/// Rounds of two page frames, then one drawing of the view, before the
/// window is hidden. Once the page has drawn small the engine lets go of its
/// buffers of the full size, and once the view has shown a small frame, so
/// does the view; a single round now and then reached the view before the
/// small frame did. A fixed wait was not enough on a busy machine.
constexpr int kSmallDraws = 2;

}  // namespace

void ShrinkBeforeHide::start(GtkWindow* window, WebKitWebView* view) {
    // A web view keeps the buffers it draws the window with, at the window's
    // size, for as long as it is hidden: for the full-screen overlay several
    // screens of pixels. It gives them back once it has drawn at a new size,
    // so the window is made tiny first (nothing shows: the page has drawn
    // its last frame) and hidden once the page has drawn at that size.
    view_ = view;
    state_ = State::Shrinking;
    gtk_window_unmaximize(window);
    gtk_window_resize(window, 1, 1);
    allocated_handler_ =
        g_signal_connect(view_, "size-allocate", G_CALLBACK(&ShrinkBeforeHide::on_view_allocated), this);
    timeout_source_ = g_timeout_add(kShrinkTimeoutMs, &ShrinkBeforeHide::on_hide_due, this);
}

void ShrinkBeforeHide::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self) {
    auto* s = static_cast<ShrinkBeforeHide*>(self);
    if (allocation->width > kShrunkSide || allocation->height > kShrunkSide) return;
    g_signal_handler_disconnect(s->view_, s->allocated_handler_);
    s->allocated_handler_ = 0;
    s->small_draws_left_ = kSmallDraws;
    s->wait_for_frames();
}

void ShrinkBeforeHide::wait_for_frames() {
    state_ = State::PageDrawing;
    frames_wait_ = GObjectPtr<GCancellable>(g_cancellable_new());
    webkit_web_view_call_async_javascript_function(view_, kAfterTwoFrames.data(),
                                                   static_cast<gssize>(kAfterTwoFrames.size()), nullptr, nullptr,
                                                   nullptr, frames_wait_.get(), &ShrinkBeforeHide::on_frames_drawn,
                                                   this);
}

void ShrinkBeforeHide::on_frames_drawn(GObject* view, GAsyncResult* result, gpointer self) {
    GErrorPtr error;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    // Cancelled: the window was shown again or destroyed, and `self` may be gone.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* s = static_cast<ShrinkBeforeHide*>(self);
    if (!value) {
        // A page that failed to answer (its web process died) draws nothing more.
        s->hide_();
        return;
    }
    // The view keeps the last frame it showed, a full screen, until it shows
    // another: have it show the small one before the window goes.
    s->state_ = State::ViewDrawing;
    s->drawn_handler_ = g_signal_connect_after(s->view_, "draw", G_CALLBACK(&ShrinkBeforeHide::on_small_drawn), s);
    gtk_widget_queue_draw(GTK_WIDGET(s->view_));
}

gboolean ShrinkBeforeHide::on_small_drawn(GtkWidget*, cairo_t*, gpointer self) {
    auto* s = static_cast<ShrinkBeforeHide*>(self);
    g_signal_handler_disconnect(s->view_, s->drawn_handler_);
    s->drawn_handler_ = 0;
    if (--s->small_draws_left_ > 0) {
        s->wait_for_frames();
        return FALSE;
    }
    // Not from inside the view's own drawing.
    s->state_ = State::HideDue;
    if (s->timeout_source_) g_source_remove(s->timeout_source_);
    s->timeout_source_ = 0;
    s->hide_source_ = g_idle_add(&ShrinkBeforeHide::on_hide_due, s);
    return FALSE;
}

gboolean ShrinkBeforeHide::on_hide_due(gpointer self) {
    auto* s = static_cast<ShrinkBeforeHide*>(self);
    // Whichever of the two sources ran, it is over.
    s->timeout_source_ = 0;
    s->hide_source_ = 0;
    s->hide_();
    return G_SOURCE_REMOVE;
}

void ShrinkBeforeHide::cancel() {
    if (allocated_handler_) g_signal_handler_disconnect(view_, allocated_handler_);
    if (drawn_handler_) g_signal_handler_disconnect(view_, drawn_handler_);
    if (timeout_source_) g_source_remove(timeout_source_);
    if (hide_source_) g_source_remove(hide_source_);
    if (frames_wait_) g_cancellable_cancel(frames_wait_.get());
    frames_wait_.reset();
    allocated_handler_ = 0;
    drawn_handler_ = 0;
    timeout_source_ = 0;
    hide_source_ = 0;
    state_ = State::Idle;
    view_ = nullptr;
}

void release_upload_memory(GtkWidget* window) {
    // Cairo hands frames to the X server through pools of shared memory of
    // its own, each sized by the frame it was made for, and drops a pool only
    // when it is wholly free at the moment it makes or frees a shared image.
    // The pet window's frames go on taking their uploads from the pool the
    // overlay's full-screen frames made, so that pool (a screen or two,
    // shared with the server) would stay for good. Once the server has taken
    // every upload, making and freeing one small image is such a moment.
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return;
    gdk_display_sync(gdk_window_get_display(gdk));
    cairo_surface_destroy(gdk_window_create_similar_image_surface(gdk, CAIRO_FORMAT_ARGB32, 64, 64, 1));
    // GTK draws each picture of a window into a buffer of this process's
    // heap, a screen's worth for the overlay. glibc keeps such blocks in the
    // heap once one was freed (mapping each anew faulted in 25 MiB every
    // picture at 3200 x 2000 and halved the walk's pictures): the walk's
    // last one is handed back here.
    malloc_trim(0);
}

}  // namespace morvo::shell::gtk
