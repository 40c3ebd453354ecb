#include "streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "output.hpp"

namespace morvo {

namespace {

/// Past this a line printed by a library is cut, so that a writer that never
/// ends its line cannot make the drain hold it forever.
constexpr std::size_t kMaxPrintedLine = 8 * 1024;

std::atomic<int> g_input{STDIN_FILENO};
std::atomic<int> g_command{STDOUT_FILENO};
std::atomic<int> g_error{STDERR_FILENO};

/// A close-on-exec copy of `fd` above the standard three, or `fd` itself.
int private_copy(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy >= 0 ? copy : fd;
}

}  // namespace

int input_fd() { return g_input.load(std::memory_order_relaxed); }
int command_fd() { return g_command.load(std::memory_order_relaxed); }
int error_fd() { return g_error.load(std::memory_order_relaxed); }

void drain_lines(int fd, std::size_t max_line, const std::function<void(std::string)>& line) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view rest(buf, static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const std::size_t lf = rest.find('\n');
            const std::size_t room = max_line - pending.size();
            if (lf != std::string_view::npos && lf <= room) {
                pending.append(rest.substr(0, lf + 1));
                rest.remove_prefix(lf + 1);
            } else if (rest.size() > room) {
                pending.append(rest.substr(0, room));
                rest.remove_prefix(room);
                pending += '\n';
            } else {
                pending.append(rest);
                break;
            }
            line(std::move(pending));
            pending.clear();
        }
    }
    if (!pending.empty()) line(pending + '\n');
}

void take_private_streams() {
    g_input = private_copy(STDIN_FILENO);
    g_command = private_copy(STDOUT_FILENO);
    g_error = private_copy(STDERR_FILENO);

    // The web engine's processes inherit fd 0: on /dev/null they neither hold
    // the producer's pipe open after we end nor can read from it.
    if (input_fd() != STDIN_FILENO) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
    }

    int ends[2];
    if (error_fd() == STDERR_FILENO || pipe2(ends, O_CLOEXEC) != 0) return;
    try {
        std::thread([from = ends[0]] {
            drain_lines(from, kMaxPrintedLine, [](std::string line) {
                try {
                    diagnostics().write(std::move(line));
                } catch (...) {
                    // Out of memory: the line is lost, the drain goes on.
                }
            });
        }).detach();
    } catch (...) {
        // With nobody to drain it the pipe would fill and stall its writers.
        close(ends[0]);
        close(ends[1]);
        return;
    }
    // dup2 leaves 1 and 2 inheritable: the engine's processes print here too.
    if (command_fd() != STDOUT_FILENO) dup2(ends[1], STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
}

}  // namespace morvo
