// A shell without a display, for host tests: windows that record what was
// done to them, an application that records what was emitted, and a call
// whose replies are kept for inspection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace morvo::test {

using shell::Json;

class FakeWindow : public shell::Window {
public:
    /// Set one of these to make that operation report failure (and have no effect).
    bool fail_ignore_cursor = false;
    bool fail_maximize = false;
    bool fail_show = false;
    bool fail_hide = false;

    /// Every operation attempted, in order, failed ones included:
    /// "ignore_cursor(true)", "maximize", "show", "hide".
    std::vector<std::string> ops;

    bool ignores_cursor = false;
    bool maximized = false;
    bool visible = false;

    bool set_ignore_cursor_events(bool ignore) override {
        ops.push_back(ignore ? "ignore_cursor(true)" : "ignore_cursor(false)");
        if (fail_ignore_cursor) return false;
        ignores_cursor = ignore;
        return true;
    }
    bool maximize() override {
        ops.push_back("maximize");
        if (fail_maximize) return false;
        maximized = true;
        return true;
    }
    bool show() override {
        ops.push_back("show");
        if (fail_show) return false;
        visible = true;
        return true;
    }
    bool hide() override {
        ops.push_back("hide");
        if (fail_hide) return false;
        visible = false;
        return true;
    }
};

class FakeApp : public shell::App {
public:
    /// Adds (or replaces) a window under `label` and returns it.
    FakeWindow& add_window(const std::string& label) {
        auto& slot = windows_[label];
        slot = std::make_unique<FakeWindow>();
        return *slot;
    }

    shell::Window* window(std::string_view label) override {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second.get();
    }

    /// Thread-safe, like the real one.
    bool emit(std::string_view channel, const Json& payload) override {
        std::lock_guard lock(mutex_);
        emitted_.emplace_back(std::string(channel), payload);
        return emit_result_;
    }

    void set_emit_result(bool ok) {
        std::lock_guard lock(mutex_);
        emit_result_ = ok;
    }

    std::vector<std::pair<std::string, Json>> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }

private:
    std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> emitted_;
    bool emit_result_ = true;
};

/// A host command call whose replies are recorded.
struct RecordedCall {
    shell::Call call;
    std::vector<Json> resolved;
    std::vector<std::string> rejected;

    RecordedCall(std::string command, shell::Args args, shell::AppHandle app = nullptr,
                 std::string window = "pet") {
        call.command = std::move(command);
        call.args = std::move(args);
        call.window = window;
        call.webview = std::move(window);
        call.url = "app://localhost/index.html";
        call.app = std::move(app);
        call.resolve = [this](const Json& v) { resolved.push_back(v); };
        call.reject = [this](const std::string& t) { rejected.push_back(t); };
    }
    // The reply closures point at this object.
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;

    std::size_t replies() const { return resolved.size() + rejected.size(); }
};

}  // namespace morvo::test
