// What the process tells the toolkit, the web engine and GLib before the
// toolkit starts: the rendering and memory settings of GTK (in this process)
// and of the web processes, and where GLib's log and print output goes.
// Touches only the environment, the fork handlers and GLib's global handlers.
#pragma once

namespace morvo::shell::gtk {

/// Sets the toolkit's variable for this process and the engine's for the web
/// processes, each only where the user has not set it; processes forked from
/// then on (the desktop's buses) begin without those it set. While no other
/// thread of ours runs: glibc's setenv is not safe beside a concurrent getenv.
void set_toolkit_and_engine_defaults();

/// Sends the process's log messages and its g_print() and g_printerr() text
/// through the bounded writer of standard error (standard output carries
/// command lines and nothing else). Before the toolkit starts, so that none
/// of its messages goes the old way.
void route_glib_output();

}  // namespace morvo::shell::gtk
