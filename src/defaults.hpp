// Environment variables Morvo sets for itself and the web engine's
// processes. Those it forks (a session bus that GLib or libdbus starts, and
// what that bus starts in turn) outlive Morvo and would hand them on to every
// program started there later, so they begin without the ones Morvo set.
#pragma once

#include <cstddef>
#include <span>

namespace morvo {

struct Default {
    const char* name;
    const char* value;
};

/// The most `set_defaults` takes.
constexpr std::size_t kMaxDefaults = 64;

/// Sets each variable that is not set already (the user's own value wins) and
/// has every process forked from now on begin without the ones it set. Those
/// started by posix_spawn (the web engine's) or by vfork run no fork handler
/// and keep them all; so does a child given an environment copied before the
/// fork (what it runs reads that copy). Once, before any thread of ours:
/// glibc's setenv is not safe beside a concurrent getenv. `defaults` must
/// outlive the process and hold at most kMaxDefaults entries.
void set_defaults(std::span<const Default> defaults);

/// Removes from `env`, a null-terminated array such as `environ`, every entry
/// "NAME=..." whose name is that of `defaults[i]` for a bit i set in `which`,
/// closing the gaps in place. Touches nothing but the array, allocates
/// nothing and takes no lock: safe in a forked child of a threaded process.
void drop_variables(char** env, std::span<const Default> defaults, unsigned long long which);

}  // namespace morvo
