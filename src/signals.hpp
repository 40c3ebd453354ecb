// The signals that end Morvo: SIGTERM, SIGINT and SIGHUP. They are taken
// first thing in `main`, so that one that comes at any moment after is kept
// until the window loop can end on it, and they are blocked in every thread
// but a watcher of their own, so that the processes the web engine starts
// inherit them blocked: the terminal's Ctrl+C reaches the whole process group,
// and a web process killed by it before it has told the engine its pid makes
// the engine abort the program. Those processes end with Morvo all the same.
#pragma once

#include <functional>

namespace morvo {

/// Takes each end signal that did not come in ignored; one that did (nohup, a
/// shell's background job) stays ignored. Call first thing in `main`, before
/// any other thread exists.
void take_end_signals();

/// Whether an end signal has come since `take_end_signals()`.
bool end_requested();

/// Has `end` called, on the watcher's thread, for every end signal from now
/// on, and once at once if one has come already.
void on_end_signal(std::function<void()> end);

}  // namespace morvo
