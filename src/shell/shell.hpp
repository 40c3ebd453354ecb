// The desktop application shell as the host sees it. Nothing here names a
// toolkit: the GTK backend lives in src/shell/gtk/, a Windows one would sit
// beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvo::config {
struct Context;
}

namespace morvo::shell {

using Json = nlohmann::json;

/// A native window, as host code may touch it. Every operation reports
/// whether it took effect; callers are free to ignore the answer.
class Window {
public:
    virtual ~Window() = default;
    /// While set, pointer input passes through the window to what lies beneath.
    virtual bool set_ignore_cursor_events(bool ignore) = 0;
    virtual bool maximize() = 0;
    virtual bool show() = 0;
    virtual bool hide() = 0;
};

/// The running application. Shared by clone (std::shared_ptr); `emit` may be
/// called from any thread, `window` only from the main thread.
class App {
public:
    virtual ~App() = default;
    /// Delivers `payload` on `channel` to every web view listening at this
    /// moment, queued to the main loop in call order. False when a delivery
    /// could not be handed on.
    virtual bool emit(std::string_view channel, const Json& payload) = 0;
    /// Nullptr when no window has this label.
    virtual Window* window(std::string_view label) = 0;
};
using AppHandle = std::shared_ptr<App>;

/// What a page passed as the arguments of a call: normally a JSON object,
/// or raw bytes.
using Args = std::variant<Json, std::vector<std::uint8_t>>;

/// One call of a host command from a page.
struct Call {
    std::string command;
    Args args;
    std::string window;   ///< label of the calling window
    std::string webview;  ///< label of the calling web view
    std::string url;      ///< address of the calling page
    AppHandle app;
    /// Exactly one of the two is called, exactly once, for a handled call.
    std::function<void(const Json&)> resolve;
    std::function<void(const std::string&)> reject;
};

/// Handles a host command. Returns false, without replying, for a command it
/// does not know; the shell then rejects the call as not found.
using Dispatcher = std::function<bool(Call&)>;

/// Runs once on the main thread just before the window loop starts, after every
/// window of the table exists.
using SetupHook = std::function<void(AppHandle)>;

/// Collects the program's registrations, then runs the application.
class Builder {
public:
    Builder& invoke_handler(Dispatcher dispatcher);
    Builder& setup(SetupHook hook);

    /// Builds the application from the context and runs the window loop on
    /// the calling thread. At the end of the loop the shell ends the process
    /// with code 0; it returns only with the text of a failure that happened
    /// before the loop started.
    std::string run(config::Context context);

private:
    Dispatcher dispatcher_;
    SetupHook setup_;
};

}  // namespace morvo::shell
