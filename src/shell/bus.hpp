// The shell's event bus: which page listens on which channel, and the
// hand-off of each delivery to the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace morvo::shell {

/// The JavaScript statement that hands `message` to a page's bridge. The
/// message is written by the JSON writer, so no text reaches the page raw.
std::string delivery_script(std::string_view event, const Json& payload, std::uint64_t handler);

class EventBus {
public:
    /// Queues one script for a web view on the main loop; false when it could
    /// not be handed on.
    using Post = std::function<bool(const std::string& webview, std::string script)>;

    explicit EventBus(Post post) : post_(std::move(post)) {}

    void listen(const std::string& webview, const std::string& event, std::uint64_t handler);
    void unlisten(const std::string& webview, const std::string& event, std::uint64_t handler);
    /// Drops every listener of a web view (its document went away).
    void forget(const std::string& webview);

    /// Delivers to every web view listening on `event` now, in registration
    /// order. Stops at, and reports, the first delivery that fails.
    bool emit(std::string_view event, const Json& payload);
    /// The same, for the listeners of one web view only.
    bool emit_to(std::string_view webview, std::string_view event, const Json& payload);

private:
    struct Listener {
        std::string webview;
        std::string event;
        std::uint64_t handler;
    };
    bool deliver(const std::string* only_webview, std::string_view event, const Json& payload);

    Post post_;
    std::mutex mutex_;
    std::vector<Listener> listeners_;
};

}  // namespace morvo::shell
