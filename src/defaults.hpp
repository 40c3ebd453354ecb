// Environment variables Morvo sets for itself and the web engine's
// processes. What Morvo's own process forks (a session bus that GLib or
// libdbus starts, and what that bus starts in turn) outlives Morvo and would
// hand them on to every program started there later, so it begins without
// the ones Morvo set. The web processes keep them: the engine's launcher
// copied the environment when it was made, and starts them with that copy.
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
/// has every process this one forks from now on begin without the ones it
/// set: a fork handler drops them from the child's `environ`. A child given
/// an environment copied before the fork keeps them all, as what it runs
/// reads that copy; the web engine's launcher starts the web processes with
/// such a copy. One started by posix_spawn or vfork keeps them too: neither
/// runs a fork handler. The handler is this process's only: what another
/// process forks (a web process, say) keeps what that process has. Once,
/// before any thread of ours: glibc's setenv is not safe beside a concurrent
/// getenv. `defaults` must outlive the process and hold at most kMaxDefaults
/// entries.
void set_defaults(std::span<const Default> defaults);

/// Removes from `env`, a null-terminated array such as `environ`, every entry
/// "NAME=..." whose name is that of `defaults[i]` for a bit i set in `which`,
/// closing the gaps in place. Touches nothing but the array, allocates
/// nothing and takes no lock: safe in a forked child of a threaded process.
void drop_variables(char** env, std::span<const Default> defaults, unsigned long long which);

}  // namespace morvo
