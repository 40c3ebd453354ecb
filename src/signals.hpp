// The signals that end Morvo: SIGTERM, SIGINT and SIGHUP. They are held
// before any library's constructor runs (the web engine's starts a thread as
// it loads), so that one that comes at any moment after is kept until the
// window loop can end on it, and they stay blocked in every thread but a
// watcher of their own, so that the processes the web engine starts inherit
// them blocked: the terminal's Ctrl+C reaches the whole process group, and a
// web process killed by it before it has told the engine its pid makes the
// engine abort the program. Those processes end with Morvo all the same.
#pragma once

#include <functional>

namespace morvo {

/// Blocks each end signal that did not come in ignored; one that did (nohup, a
/// shell's background job) stays ignored. Call before any other thread
/// exists: from the executable's pre-initialisers, ahead of the libraries'.
void hold_end_signals();

/// Holds the end signals if that was not done yet, and has them taken by the
/// watcher from now on. Call first thing in `main`.
void take_end_signals();

/// Whether an end signal has come since `take_end_signals()`.
bool end_requested();

/// Has `end` called, on the watcher's thread, for every end signal from now
/// on, and once at once if one has come already.
void on_end_signal(std::function<void()> end);

}  // namespace morvo
