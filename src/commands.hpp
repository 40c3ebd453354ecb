// The host's two commands, as the shell hands a page's call to them.
#pragma once

#include <mutex>

#include "shell/shell.hpp"

namespace morvo {

/// Guards standard output, which belongs to the producer: whoever hands a
/// line to its writer holds it for the whole line.
std::recursive_mutex& stdout_lock();

/// The dispatcher registered with the shell. Handles "send_command" and
/// "set_walk_overlay" (exact bytes) and replies to them exactly once before
/// returning true; returns false, without replying, for any other name.
bool dispatch(shell::Call& call);

}  // namespace morvo
