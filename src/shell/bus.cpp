#include "shell/bus.hpp"

#include "shell/bridge.hpp"

namespace morvo::shell {

std::string delivery_script(std::string_view event, const Json& payload, std::uint64_t handler) {
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    message["id"] = handler;
    std::string script(kDeliverFunction);
    script += '(';
    // ASCII-only output: U+2028, U+2029 and every other non-ASCII character
    // arrive as \u escapes, so the statement is valid whatever the payload.
    script += message.dump(-1, ' ', true, Json::error_handler_t::replace);
    script += ");";
    return script;
}

void EventBus::listen(const std::string& webview, const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    listeners_.push_back({webview, event, handler});
}

void EventBus::unlisten(const std::string& webview, const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) {
        return l.webview == webview && l.event == event && l.handler == handler;
    });
}

void EventBus::forget(const std::string& webview) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview; });
}

bool EventBus::emit(std::string_view event, const Json& payload) { return deliver(nullptr, event, payload); }

bool EventBus::emit_to(std::string_view webview, std::string_view event, const Json& payload) {
    const std::string target(webview);
    return deliver(&target, event, payload);
}

bool EventBus::deliver(const std::string* only_webview, std::string_view event, const Json& payload) {
    // Snapshot under the lock, post outside it: posting may wait for the main
    // loop, which itself takes this lock to register listeners.
    std::vector<Listener> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : listeners_) {
            if (l.event == event && (!only_webview || l.webview == *only_webview)) targets.push_back(l);
        }
    }
    for (const auto& t : targets) {
        if (!post_(t.webview, delivery_script(event, payload, t.handler))) return false;
    }
    return true;
}

}  // namespace morvo::shell
