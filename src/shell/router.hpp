// One bridge message from a page, from its text to its reply: decoding, the
// access check, the shell's built-in commands, then the host's dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/bus.hpp"
#include "shell/shell.hpp"

namespace morvo::config {
struct Acl;
}

namespace morvo::shell {

/// The origin of the pages the shell serves itself.
inline constexpr std::string_view kAppOrigin = "app://localhost";

/// How deep a bridge message's arrays and objects may nest, the message's own
/// object counting as one: an event of the deepest kind the stdin pump
/// forwards, 127, handed on inside a call, and room to spare.
inline constexpr std::size_t kMaxBridgeNesting = 512;

/// Whether the arrays and objects of JSON text `text` nest deeper than
/// `limit`, found without parsing it; strings are skipped, escapes and all.
bool nested_deeper(std::string_view text, std::size_t limit);

/// True when `url` is a page of the app's own origin.
bool is_local_url(std::string_view url);

struct BridgeCaller {
    std::string window;
    std::string webview;
    std::string url;
};

/// What the built-in window commands need of the platform.
class WindowOps {
public:
    virtual ~WindowOps() = default;
    /// Starts a native move of the window with the pointer as it is; the
    /// text of the failure otherwise.
    virtual std::string start_dragging(const std::string& window) = 0;
};

class Router {
public:
    Router(const config::Acl& acl, EventBus& bus, WindowOps& ops, Dispatcher dispatcher)
        : acl_(acl), bus_(bus), ops_(ops), dispatcher_(std::move(dispatcher)) {}

    /// Handles one message. `reply` gets {"ok": value} or {"err": text},
    /// exactly once, possibly later.
    void handle(std::string_view message, const BridgeCaller& caller, AppHandle app,
                std::function<void(const Json&)> reply);

private:
    void builtin(std::string_view command, const Json& args, const BridgeCaller& caller,
                 const std::function<void(const Json&)>& reply);

    const config::Acl& acl_;
    EventBus& bus_;
    WindowOps& ops_;
    Dispatcher dispatcher_;
};

}  // namespace morvo::shell
