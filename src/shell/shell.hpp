// The desktop application shell as the host sees it. Nothing here names a
// toolkit: the GTK backend lives in src/shell/gtk/, a Windows one would sit
// beside it.
#pragma once

#include <chrono>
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

/// Sets what the shell's toolkit and web engine read from the environment,
/// for this process and the engine's; processes forked later begin without it.
/// glibc's setenv is not safe beside a concurrent getenv, so call it first
/// thing in `main`, before any thread of the program's own.
void prepare_environment();

/// How `Builder::run` came back. The process is the host's to end.
struct Outcome {
    enum class Kind {
        ended,         ///< the window loop ran and ended, or was asked to end before it began
        start_failed,  ///< the application could not be built: no window was made
        setup_failed,  ///< a window of the table could not be created at the loop's start
    };
    Kind kind;
    std::string failure;  ///< the failure's text; for setup_failed the shell's whole report
    /// For `ended`: when the end was asked for (the host's descriptor seen
    /// readable, the user's close), or when the loop ended for another reason.
    std::chrono::steady_clock::time_point requested{};
};

/// Collects the program's registrations, then runs the application.
class Builder {
public:
    Builder& invoke_handler(Dispatcher dispatcher);
    Builder& setup(SetupHook hook);
    /// The host's request to end: the window loop ends, as when the user
    /// closes the pet, once `fd` is readable, which any thread (or the kernel)
    /// may make it at any moment; readable before the loop begins, it ends
    /// the run before the windows. The shell never reads it. -1: none.
    Builder& end_when_readable(int fd);
    /// The toolkit's start may launch helper processes of the desktop that
    /// are not the shell's and may outlive the program (on a display without
    /// a session bus, one and the accessibility bus): `around` runs that
    /// start, calling `start` once, on the thread that called `run`, so that
    /// the host sets what they inherit.
    using AroundStart = std::function<void(const std::function<void()>& start)>;
    Builder& around_toolkit_start(AroundStart around);

    /// Builds the application from the context and runs the window loop on
    /// the calling thread until it ends. The application (its windows, the
    /// pages) lives on as long as the builder: end the process before that.
    Outcome run(config::Context context);

private:
    Dispatcher dispatcher_;
    SetupHook setup_;
    int end_fd_ = -1;
    AroundStart around_start_;
    AppHandle app_;
};

}  // namespace morvo::shell
