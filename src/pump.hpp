// The standard-input event pump: every input line that holds one JSON object
// goes to the pages as "morvo://event".
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "shell/shell.hpp"

namespace morvo {

/// The process-wide lock over standard input. The pump holds it for as long
/// as it runs; anything else that would read `input_fd()` must take it first.
std::mutex& stdin_lock();

/// How `pump_lines` ended: with `fd` read to its end (or a failed read), or
/// stopped with input still to come.
enum class PumpEnd { input_done, stopped };

/// Reads `fd` line by line (up to and including LF, no length limit) until
/// the end of input and calls `emit` with the trimmed text of each line that
/// is exactly one JSON object, nested at most 127 levels. Returns, for good,
/// at the end of input (a last line without LF still counts), at a failed
/// read (a partly read line is dropped), at a line whose bytes are not valid
/// UTF-8, or when `emit` returns false. The view passed to `emit` is valid
/// only during the call. Exceptions thrown by `emit` pass through.
PumpEnd pump_lines(int fd, const std::function<bool(std::string_view)>& emit);

/// Reads `fd` to its end or a failed read and throws the bytes away.
void discard_input(int fd);

/// `pump_lines` over standard input, each text emitted on "morvo://event" as
/// a JSON string. Holds `stdin_lock()` throughout. Once the pump has stopped,
/// `app` is dropped and the rest of the input is read and discarded, so that
/// a producer's writes never block on a full pipe; nothing more is emitted.
/// Never throws: whatever goes wrong ends the pump silently.
void pump_stdin(shell::AppHandle app);

}  // namespace morvo
