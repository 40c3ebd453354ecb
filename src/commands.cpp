#include "commands.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "shell/ipc.hpp"

namespace morvo {

namespace {

constexpr std::string_view kSendCommand = "send_command";
constexpr std::string_view kSetWalkOverlay = "set_walk_overlay";
constexpr std::string_view kWalkWindow = "walk";

/// Writes all of `bytes` to `fd`, going on after partial writes and signals.
/// Any other failure drops the rest: standard output is the producer's, and
/// nobody here could act on its failure.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A producer may hand us a non-blocking pipe; wait for room rather
            // than cut a command line in two.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            if (p.revents & (POLLERR | POLLNVAL)) return;
        } else {
            return;
        }
    }
}

void reply_null(shell::Call& call) {
    if (call.resolve) call.resolve(nullptr);
}

void reject(shell::Call& call, const std::string& text) {
    if (call.reject) call.reject(text);
}

void send_command(shell::Call& call) {
    std::string line;
    if (auto error = shell::decode_string(call.args, call.command, "line", line)) {
        reject(call, *error);
        return;
    }
    line += '\n';
    {
        // The writer holds no buffer of its own, so the line is with the
        // system once write_all returns: there is nothing left to flush.
        std::lock_guard lock(stdout_lock());
        write_all(STDOUT_FILENO, line);
    }
    reply_null(call);
}

void set_walk_overlay(shell::Call& call) {
    bool visible = false;
    if (auto error = shell::decode_bool(call.args, call.command, "visible", visible)) {
        reject(call, *error);
        return;
    }
    shell::Window* walk = call.app ? call.app->window(kWalkWindow) : nullptr;
    if (walk) {
        // Each step is tried whatever the one before reported.
        if (visible) {
            walk->set_ignore_cursor_events(true);
            walk->maximize();
            walk->show();
        } else {
            walk->hide();
        }
    }
    reply_null(call);
}

}  // namespace

std::recursive_mutex& stdout_lock() {
    static std::recursive_mutex lock;
    return lock;
}

bool dispatch(shell::Call& call) {
    if (call.command == kSendCommand) {
        send_command(call);
        return true;
    }
    if (call.command == kSetWalkOverlay) {
        set_walk_overlay(call);
        return true;
    }
    return false;
}

}  // namespace morvo
