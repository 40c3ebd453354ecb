// The process's signals. The end signals (SIGTERM, SIGINT, SIGHUP) are
// blocked before any library's constructor runs (the web engine's starts a
// thread as it loads) and stay blocked in every thread for the whole run, so
// one that comes at any moment after stays pending until the window loop
// reads it from a descriptor and ends. The web engine starts its processes
// with posix_spawn, so they inherit the signals blocked: the terminal's Ctrl+C
// reaches the whole process group, and a web process killed by it before it
// has told the engine its pid makes the engine abort the program. They end
// with Morvo all the same. Anything forked (the desktop's helpers: a session
// bus, the accessibility bus, which may outlive Morvo) begins instead with
// the mask and dispositions Morvo was given.
#pragma once

#include <functional>

namespace morvo {

/// Notes the signal mask and dispositions the process was given and blocks
/// each end signal that did not come in ignored; one that did (nohup, a
/// shell's background job) stays ignored. Call before any other thread
/// exists: from the executable's pre-initialisers, ahead of the libraries'.
void hold_end_signals();

/// Holds the end signals if that was not done yet, ignores SIGPIPE, SIGTTIN
/// and SIGTTOU, and has every process forked from now on begin with what the
/// process was given. Returns a descriptor that is readable while an end
/// signal is pending, one that came before this call included; -1 when none
/// can be made, and then the end signals are unblocked and end the process as
/// in any program. Call first thing in `main`, before any thread of ours.
int take_signals();

/// Runs `fn` with the calling thread's mask as the process was given it, for
/// a library that starts processes with the mask it found at the call (as
/// libdbus does): they get it whatever they do after the fork. An end signal
/// that comes meanwhile, to this thread or to one started meanwhile, is kept
/// for the descriptor all the same. After `take_signals()`.
void with_given_mask(const std::function<void()>& fn);

}  // namespace morvo
