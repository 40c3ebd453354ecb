// The toolkit's and the web engine's variables and the routing of GLib's
// output, set once before the toolkit starts; touches only the environment,
// the fork handlers and GLib's handlers.
#include "shell/gtk/engine.hpp"

#include <glib.h>

#include <iterator>
#include <string_view>

#include "defaults.hpp"
#include "output.hpp"
#include "shell/gtk/holders.hpp"
#include "streams.hpp"

namespace morvo::shell::gtk {

namespace {

/// The levels that end the process once logged, as GLib was told at start
/// (G_DEBUG=fatal-warnings, for one). Read before the toolkit starts.
GLogLevelFlags g_fatal_levels = G_LOG_LEVEL_ERROR;

/// Writes what GLib, GTK and WebKitGTK log in this process, most of it on
/// the main thread: through the bounded writer, so that a standard error
/// nobody reads never stalls the windows. A message that ends the process
/// is written at once to the real standard error, as a panic report is (fd 2
/// is a pipe whose drain ends with us), and within the same bound.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
    if (level & (G_LOG_FLAG_FATAL | g_fatal_levels)) {
        GCharPtr text(g_log_writer_format_fields(level, fields, n_fields, g_log_writer_supports_color(error_fd())));
        if (!text.get()) return G_LOG_WRITER_UNHANDLED;
        EndingReport report(error_fd());
        report.write(text.get());
        report.write("\n");
        return G_LOG_WRITER_HANDLED;
    }
    const char* domain = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::string_view(fields[i].key) == "GLIB_DOMAIN" && fields[i].length < 0) {
            domain = static_cast<const char*>(fields[i].value);
        }
    }
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    GCharPtr text(g_log_writer_format_fields(level, fields, n_fields, g_log_writer_supports_color(error_fd())));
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

}  // namespace

namespace {

// Rendering and memory choices made for a desktop without a GPU, where
// Mesa's llvmpipe stands in for one. GDK_RENDERING acts in this process (GTK
// reads it as it starts); the others in the web engine's processes, started
// with the environment the engine's launcher copied when it was made. The
// buses and helpers this process forks begin without them.
constexpr Default kDefaults[] = {
    // Skia's CPU painter draws the dog's few hundred squares a frame for a
    // fraction of what the same work costs as GL through llvmpipe.
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
    // The walk composites a full-screen layer every frame: on the
    // compositor's thread alone llvmpipe held it to 10-15 pictures a second
    // at 1600 x 1000. Four rasteriser threads carry it, and the dog's small
    // window costs no more with them than without, within what a run varies.
    // A hardware GL driver ignores the variable.
    {"LP_NUM_THREADS", "4"},
    // GTK's default double buffer is a new X pixmap for every picture, which
    // the view's frame is copied into: for a walk the X server's one thread
    // spent 0.9 of a core making, faulting in, filling and freeing
    // full-screen pixmaps (3 pictures a second at 3200 x 2000). Drawn into
    // this process's memory instead, a picture reaches the window in one
    // shared-memory copy.
    {"GDK_RENDERING", "image"},
    // Each frame of the dog leaves some 90 KB of short-lived strings. With
    // JavaScriptCore's default 32 MiB between collections the web process
    // swells by 30 MiB and shrinks again every few seconds; 8 MiB collects
    // them about once a second, for no CPU that shows.
    {"JSC_largeHeapSize", "8388608"},
    // Those collections only look at young objects, so what one of them finds
    // still in use (a frame's strings and style object) moves to the old
    // space, dies there and stays until a full collection, which did not come
    // in 13 minutes here: the web process grew by 0.1 to 0.3 MiB a minute.
    // The pages keep about 1 MiB alive, so a full collection every time costs
    // nothing that shows, and the process stays flat.
    {"JSC_useGenerationalGC", "0"},
    // glibc raises its threshold for mapping a block of its own to the size
    // of each mapped block freed, so after the first walk the overlay's
    // full-screen buffers came from the heap, and stayed there once freed
    // (tens of MiB on a large screen). A fixed threshold keeps every block
    // of half a MiB or more mapped on its own, given back when freed. This
    // process's malloc has read its settings before main: the web processes
    // only.
    {"MALLOC_MMAP_THRESHOLD_", "524288"},
};
static_assert(std::size(kDefaults) <= kMaxDefaults);

}  // namespace

void set_toolkit_and_engine_defaults() { set_defaults(kDefaults); }

void route_glib_output() {
    // GLib has no getter for the mask before 2.86: set it and put it back.
    g_fatal_levels = g_log_set_always_fatal(G_LOG_LEVEL_ERROR);
    g_log_set_always_fatal(g_fatal_levels);
    g_fatal_levels = static_cast<GLogLevelFlags>(g_fatal_levels | G_LOG_LEVEL_ERROR);
    g_log_set_writer_func(&write_log, nullptr, nullptr);
    g_set_print_handler(&write_printed);
    g_set_printerr_handler(&write_printed);
}

}  // namespace morvo::shell::gtk
