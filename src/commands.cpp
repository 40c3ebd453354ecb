#include "commands.hpp"

#include <string>
#include <string_view>

#include "output.hpp"
#include "shell/ipc.hpp"

namespace morvo {

namespace {

constexpr std::string_view kSendCommand = "send_command";
constexpr std::string_view kSetWalkOverlay = "set_walk_overlay";
constexpr std::string_view kWalkWindow = "walk";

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
        // The writer's thread hands the line to the system at once, unless
        // the producer is not reading: then it waits in the writer's queue.
        // The page is answered without waiting for either.
        std::lock_guard lock(stdout_lock());
        command_output().write(std::move(line));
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
