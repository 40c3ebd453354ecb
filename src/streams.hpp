// The process's standard streams belong to Morvo alone. The producer reads
// standard output as a stream of command lines and may leave standard error
// unread, while everything else in the process tree (the web engine's
// processes, a GL driver, fontconfig) prints to descriptors 1 and 2 as it
// likes. So the host keeps private copies of the real streams and points
// 0, 1 and 2 elsewhere: reads of fd 0 find nothing, and what is printed to
// fd 1 or 2 is drained, line by line, into the bounded diagnostics writer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace morvo {

/// Takes close-on-exec copies of descriptors 0, 1 and 2, puts /dev/null on
/// 0 and the write end of a pipe on 1 and 2, and starts the thread that
/// drains that pipe into `diagnostics()`. Call once, first thing in `main`,
/// with all three descriptors open. What fails along the way leaves that
/// stream as it was.
void take_private_streams();

/// The producer's standard input, output and error: the private copies once
/// `take_private_streams()` has run, until then 0, 1 and 2.
int input_fd();
int command_fd();
int error_fd();

/// Reads `fd` to its end (or a failed read) and hands `line` every line,
/// LF included; a line longer than `max_line` bytes is cut there (an LF
/// added), as is a last line without LF.
void drain_lines(int fd, std::size_t max_line, const std::function<void(std::string)>& line);

}  // namespace morvo
