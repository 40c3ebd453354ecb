// What the process tells the web engine and GLib before the toolkit starts:
// the engine's rendering and memory settings for its web processes, and where
// GLib's log and print output goes. Touches only the environment and GLib's
// global handlers.
#pragma once

namespace morvo::shell::gtk {

/// Sets the engine's variables for the web processes, each only where the
/// user has not set it. While no other thread of ours runs: glibc's setenv
/// is not safe beside a concurrent getenv.
void set_engine_defaults();

/// Sends the process's log messages and its g_print() and g_printerr() text
/// through the bounded writer of standard error (standard output carries
/// command lines and nothing else). Before the toolkit starts, so that none
/// of its messages goes the old way.
void route_glib_output();

}  // namespace morvo::shell::gtk
