// File drags over a web view turned into the shell's drag reports; touches
// only the view it is attached to.
#include "shell/gtk/drops.hpp"

#include "shell/bridge.hpp"
#include "shell/gtk/holders.hpp"

namespace morvo::shell::gtk {

void FileDrops::attach(GtkWidget* view) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(&FileDrops::on_motion), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&FileDrops::on_data), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&FileDrops::on_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&FileDrops::on_drop), this);
}

void FileDrops::detach() {
    if (leave_source_) g_source_remove(leave_source_);
    leave_source_ = 0;
}

void FileDrops::report(std::string_view channel, int x, int y) {
    try {
        Json paths = Json::array();
        for (const auto& p : paths_) paths.push_back(p);
        report_(channel, Json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
    } catch (...) {
        // Runs inside a GTK signal: a report that cannot be made is dropped.
    }
}

gboolean FileDrops::on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    if (d->leave_source_) {
        // Left and came back within one turn of the loop: still the same drag.
        g_source_remove(d->leave_source_);
        d->leave_source_ = 0;
    }
    d->report(d->inside_ ? kDragOver : kDragEnter, x, y);
    d->inside_ = true;
    return FALSE;
}

void FileDrops::on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                        gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
    if (!uris) return;
    d->paths_.clear();
    for (gchar** u = uris; *u; ++u) {
        GCharPtr file(g_filename_from_uri(*u, nullptr, nullptr));
        if (!file.get()) continue;
        try {
            d->paths_.emplace_back(file.get());
        } catch (...) {
            break;  // out of memory inside a GTK signal: report what was kept
        }
    }
    g_strfreev(uris);
}

void FileDrops::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    if (!d->leave_source_) d->leave_source_ = g_idle_add(&FileDrops::end_after_leave, d);
}

gboolean FileDrops::end_after_leave(gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    d->leave_source_ = 0;
    if (!d->dropped_) d->report(kDragLeave, 0, 0);
    d->inside_ = false;
    d->dropped_ = false;
    d->paths_.clear();
    return G_SOURCE_REMOVE;
}

gboolean FileDrops::on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    auto* d = static_cast<FileDrops*>(self);
    d->report(kDragDrop, x, y);
    d->dropped_ = true;
    return FALSE;
}

}  // namespace morvo::shell::gtk
