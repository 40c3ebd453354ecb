// Files dragged over and dropped on a web view, told to its page as the
// shell's drag reports. GTK hands over the files before the drop and a leave
// right before every drop; this turns that into enter, over, drop or leave.
// Touches only the view it is attached to.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace morvo::shell::gtk {

class FileDrops {
public:
    /// Sends one report (a drag channel and its payload) to the view's page.
    using Report = std::function<void(std::string_view channel, const Json& payload)>;

    explicit FileDrops(Report report) : report_(std::move(report)) {}
    FileDrops(const FileDrops&) = delete;
    FileDrops& operator=(const FileDrops&) = delete;
    ~FileDrops() { detach(); }

    /// Listens to the drags over `view`, letting WebKit go on with each.
    void attach(GtkWidget* view);
    /// The view is going away: nothing more is reported.
    void detach();

private:
    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
    static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self);
    static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
    static gboolean end_after_leave(gpointer self);

    void report(std::string_view channel, int x, int y);

    Report report_;
    bool inside_ = false;
    bool dropped_ = false;
    /// The leave is held back until the loop is idle, as a drop follows it.
    guint leave_source_ = 0;
    std::vector<std::string> paths_;
};

}  // namespace morvo::shell::gtk
