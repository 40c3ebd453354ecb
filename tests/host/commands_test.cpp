/*
 * Tests the host command dispatcher for send_command and set_walk_overlay. Each test builds a
 * RecordedCall, passes its call to dispatch, and checks the recorded replies together with either
 * the bytes that reached fd 1 or the FakeWindow's operation log. StdoutCapture redirects fd 1 into
 * a pipe drained by a thread, and finish waits on command_output().wait_idle before restoring it,
 * so lines still held by the writer are counted. Tests that rewire fd 1 themselves put it back
 * before asserting, so the test framework's own output is not lost.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "case_name.hpp"
#include "fake_shell.hpp"
#include "output.hpp"

namespace morvo {
namespace {

using shell::Json;
using test::FakeApp;
using test::RecordedCall;
using namespace std::string_literals;

/// Points fd 1 at a pipe drained by a thread, until finish() puts it back.
class StdoutCapture {
public:
    // Flushing stdout first keeps text buffered before the capture out of the pipe. The
    // nonblocking flag is set on the write end only, so the writer meets EAGAIN when the pipe is
    // full while the reader thread still blocks.
    explicit StdoutCapture(bool nonblocking = false) {
        std::fflush(stdout);
        // The duplicate keeps the original target of fd 1 open, so finish can point fd 1 back at
        // it.
        saved_ = ::dup(STDOUT_FILENO);
        int p[2];
        if (::pipe(p) != 0) std::abort();
        if (nonblocking) ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
        ::dup2(p[1], STDOUT_FILENO);
        ::close(p[1]);
        // The reader thread owns the read end and retries on EINTR. It stops at EOF, which happens
        // once finish removes the last write end, or at any other error. data_ is read only after
        // join, so it needs no lock.
        reader_ = std::thread([this, fd = p[0]] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0)
                    data_.append(buf, static_cast<std::size_t>(n));
                else if (n < 0 && errno == EINTR)
                    continue;
                else
                    break;
            }
            ::close(fd);
        });
    }
    // A failed ASSERT returns early, and finish then still restores fd 1 and joins the thread.
    // Destroying a joinable std::thread would call std::terminate.
    ~StdoutCapture() { finish(); }

    // Calling finish twice is harmless: saved_ is -1 after the first call, so later calls only
    // return data_.
    std::string finish() {
        if (saved_ >= 0) {
            // A line the pipe could not take at once is still on its way.
            command_output().wait_idle();
            ::dup2(saved_, STDOUT_FILENO);  // drops the pipe's last writer: the reader sees EOF
            ::close(saved_);
            saved_ = -1;
            // Joining after the dup2 guarantees every byte written before the restore is already
            // in data_.
            reader_.join();
        }
        return data_;
    }

private:
    // -1 means fd 1 is not captured, or is already restored.
    int saved_ = -1;
    std::thread reader_;
    std::string data_;
};

// With SIGPIPE ignored, writing to a pipe whose reader is gone returns an error instead of killing
// the test binary.
class Commands : public testing::Test {
protected:
    // A closed reader must fail the write, not end the test binary.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

// Only the exact names dispatch. Other casing, surrounding spaces, prefixes, plurals, a trailing
// newline, plugin-style names and "" all return false, write nothing and send no reply.
TEST_F(Commands, OtherNamesAreNotHandled) {
    auto app = std::make_shared<FakeApp>();
    auto& walk = app->add_window("walk");
    for (const char* name :
         {"Send_command", "SEND_COMMAND", "send_command ", " send_command", "send", "send_commands",
          "Set_walk_overlay", "set_walk_overlay\n", "plugin:event|listen", ""}) {
        // The args suit both commands, so only the name decides the outcome. The walk window's
        // empty log shows that set_walk_overlay look-alikes never ran.
        RecordedCall c(name, Json{{"line", "x"}, {"visible", true}}, app);
        StdoutCapture out;
        EXPECT_FALSE(dispatch(c.call)) << name;
        EXPECT_EQ(out.finish(), "") << name;
        EXPECT_EQ(c.replies(), 0u) << name;
    }
    EXPECT_TRUE(walk.ops.empty());
}

// The line is written byte for byte, followed by exactly one LF. Extra keys such as "extra" are
// ignored, and the reply is a single null.
TEST_F(Commands, SendCommandWritesTheLineAndOneLf) {
    struct Case {
        std::string line;
        std::string written;
    };
    // The "s" suffix makes the NUL and the bytes after it part of the line. An embedded LF and a
    // trailing CR are written as they are.
    const Case cases[] = {
        {"", "\n"},
        {R"({"cmd":"scan_now","args":{"entity":null}})",
         R"({"cmd":"scan_now","args":{"entity":null}})"
         "\n"},
        {"two\nlines", "two\nlines\n"},
        {"cr stays\r", "cr stays\r\n"},
        {"nul\0inside"s, "nul\0inside\n"s},
        {"h\xC3\xA9llo \xE2\x80\xA8", "h\xC3\xA9llo \xE2\x80\xA8\n"},
    };
    for (const auto& c : cases) {
        RecordedCall call("send_command", Json{{"line", c.line}, {"extra", 1}});
        StdoutCapture out;
        ASSERT_TRUE(dispatch(call.call));
        EXPECT_EQ(out.finish(), c.written);
        ASSERT_EQ(call.resolved.size(), 1u);
        EXPECT_TRUE(call.resolved[0].is_null());
        EXPECT_TRUE(call.rejected.empty());
    }
}

// A bad argument is still handled, so dispatch returns true. It is answered only by a rejection
// whose text is the fixed prefix plus the decoder's reason, and nothing is written.
TEST_F(Commands, SendCommandWithBadArgumentsWritesNothing) {
    struct Case {
        shell::Args args;
        std::string reason;
    };
    const Case cases[] = {
        {Json::object(), "command send_command missing required key line"},
        {Json{{"line", 5}}, "invalid type: integer `5`, expected a string"},
        {Json{{"line", nullptr}}, "invalid type: null, expected a string"},
        {std::vector<std::uint8_t>{'h', 'i'},
         "command send_command expected a value for key line but the IPC call used a bytes "
         "payload"},
    };
    for (const auto& c : cases) {
        RecordedCall call("send_command", c.args);
        StdoutCapture out;
        ASSERT_TRUE(dispatch(call.call));
        EXPECT_EQ(out.finish(), "");
        EXPECT_TRUE(call.resolved.empty());
        EXPECT_EQ(call.rejected,
                  std::vector<std::string>{"invalid args `line` for command `send_command`: " +
                                           c.reason});
    }
}

TEST_F(Commands, LongLineArrivesWhole) {
    // Larger than a pipe holds, so the write goes out in pieces; also through
    // a non-blocking pipe, which refuses with EAGAIN when full.
    std::string line(1 << 20, 'x');
    // Every 997th byte becomes a letter, so a chunk that is lost or reordered changes the content
    // and not only the size. For example, i = 997 gives 997 % 26 = 9, so that byte is 'j'.
    for (std::size_t i = 0; i < line.size(); i += 997) line[i] = static_cast<char>('a' + i % 26);
    for (bool nonblocking : {false, true}) {
        RecordedCall call("send_command", Json{{"line", line}});
        StdoutCapture out(nonblocking);
        ASSERT_TRUE(dispatch(call.call));
        const std::string written = out.finish();
        // The size is checked on its own so that a mismatch reports two lengths. Comparing with ==
        // inside EXPECT_TRUE avoids printing megabyte strings.
        EXPECT_EQ(written.size(), line.size() + 1) << nonblocking;
        EXPECT_TRUE(written == line + "\n") << nonblocking;
        EXPECT_EQ(call.resolved.size(), 1u);
    }
}

// Two broken outputs are tested: a pipe with no reader, and no fd 1 at all. In both cases the call
// still resolves with null and no rejection.
TEST_F(Commands, SendCommandIgnoresABrokenOrMissingOutput) {
    // Flushing before the redirect keeps stdio's buffered text out of the dead pipe.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);  // the producer went away
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    RecordedCall closed("send_command", Json{{"line", "scan"}});
    const bool handled_closed = dispatch(closed.call);
    // Waiting here makes the write attempt finish while fd 1 is still the dead pipe, before the
    // next step closes it.
    command_output().wait_idle();  // the writer's thread has met the closed pipe

    ::close(STDOUT_FILENO);  // started with no standard output at all
    RecordedCall none("send_command", Json{{"line", "scan"}});
    const bool handled_none = dispatch(none.call);
    command_output().wait_idle();

    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    for (auto* c : {&closed, &none}) {
        ASSERT_EQ(c->resolved.size(), 1u);
        EXPECT_TRUE(c->resolved[0].is_null());
        EXPECT_TRUE(c->rejected.empty());
    }
    EXPECT_TRUE(handled_closed && handled_none);
}

// The lock_guard holds stdout_lock for the whole test, so dispatch writes and finish waits while
// this thread already owns the lock. The output must still arrive.
TEST_F(Commands, OutputLockIsReentrant) {
    // A writer already holding the lock may still send a line.
    std::lock_guard outer(stdout_lock());
    RecordedCall call("send_command", Json{{"line", "held"}});
    StdoutCapture out;
    ASSERT_TRUE(dispatch(call.call));
    EXPECT_EQ(out.finish(), "held\n");
}

// calls lists the successive visible values sent, ops is the expected log of the walk window, and
// the three flags give its final state.
struct OverlayCase {
    const char* what;
    std::vector<bool> calls;  // successive values of `visible`
    std::vector<std::string> ops;
    bool visible, maximized, ignores_cursor;
};

class WalkOverlay : public testing::TestWithParam<OverlayCase> {};

// A second window, pet, is created to show that only the window labelled "walk" is touched.
TEST_P(WalkOverlay, RunsTheWindowOperations) {
    const auto& c = GetParam();
    auto app = std::make_shared<FakeApp>();
    auto& walk = app->add_window("walk");
    auto& pet = app->add_window("pet");
    for (bool v : c.calls) {
        RecordedCall call("set_walk_overlay", Json{{"visible", v}}, app);
        ASSERT_TRUE(dispatch(call.call));
        ASSERT_EQ(call.resolved.size(), 1u);
        EXPECT_TRUE(call.resolved[0].is_null());
        EXPECT_TRUE(call.rejected.empty());
    }
    EXPECT_EQ(walk.ops, c.ops) << c.what;
    EXPECT_EQ(walk.visible, c.visible) << c.what;
    EXPECT_EQ(walk.maximized, c.maximized) << c.what;
    EXPECT_EQ(walk.ignores_cursor, c.ignores_cursor) << c.what;
    EXPECT_TRUE(pet.ops.empty()) << "only the overlay is touched";
}

const std::vector<std::string> kShow = {"ignore_cursor(true)", "maximize", "show"};

// Showing always runs all three operations, even when the window is already shown. Hiding runs
// only hide, so a hide after a show leaves the window maximised and ignoring the cursor.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalkOverlay,
    testing::Values(OverlayCase{"show", {true}, kShow, true, true, true},
                    OverlayCase{"show twice repeats all three",
                                {true, true},
                                {"ignore_cursor(true)", "maximize", "show", "ignore_cursor(true)",
                                 "maximize", "show"},
                                true,
                                true,
                                true},
                    OverlayCase{"hide while hidden", {false}, {"hide"}, false, false, false},
                    OverlayCase{"hide keeps click-through and maximised",
                                {true, false},
                                {"ignore_cursor(true)", "maximize", "show", "hide"},
                                false,
                                true,
                                true}),
    [](const testing::TestParamInfo<OverlayCase>& info) {
        // The test name is built from the case description and its index.
        return test::case_name(info.param.what, info.index);
    });

// Every operation is made to fail, yet each one is still attempted in order. Each call resolves
// with no rejection.
TEST(WalkOverlayFailures, EachOperationRunsWhateverTheOneBeforeReported) {
    auto app = std::make_shared<FakeApp>();
    auto& walk = app->add_window("walk");
    walk.fail_ignore_cursor = walk.fail_maximize = walk.fail_show = walk.fail_hide = true;
    for (bool v : {true, false}) {
        RecordedCall call("set_walk_overlay", Json{{"visible", v}}, app);
        ASSERT_TRUE(dispatch(call.call));
        EXPECT_EQ(call.resolved.size(), 1u);
        EXPECT_TRUE(call.rejected.empty());
    }
    EXPECT_EQ(walk.ops,
              (std::vector<std::string>{"ignore_cursor(true)", "maximize", "show", "hide"}));
}

// Wrong value types, and a key that differs only in case, are rejected before any window operation
// runs.
TEST(WalkOverlayFailures, BadArgumentsLeaveTheWindowAlone) {
    auto app = std::make_shared<FakeApp>();
    auto& walk = app->add_window("walk");
    const std::pair<Json, std::string> cases[] = {
        {Json{{"visible", "true"}}, R"(invalid type: string "true", expected a boolean)"},
        {Json{{"visible", nullptr}}, "invalid type: null, expected a boolean"},
        {Json{{"visible", 1}}, "invalid type: integer `1`, expected a boolean"},
        {Json{{"Visible", true}}, "command set_walk_overlay missing required key visible"},
    };
    for (const auto& [args, reason] : cases) {
        RecordedCall call("set_walk_overlay", args, app);
        ASSERT_TRUE(dispatch(call.call));
        EXPECT_TRUE(call.resolved.empty());
        EXPECT_EQ(call.rejected,
                  std::vector<std::string>{
                      "invalid args `visible` for command `set_walk_overlay`: " + reason});
    }
    EXPECT_TRUE(walk.ops.empty());
}

// The calls are made first with an app that has no walk window, then with an empty AppHandle. Each
// call still resolves with a single null.
TEST(WalkOverlayFailures, MissingWindowStillRepliesNull) {
    auto app = std::make_shared<FakeApp>();
    app->add_window("pet");
    for (const shell::AppHandle& handle : {shell::AppHandle(app), shell::AppHandle()}) {
        for (bool v : {true, false}) {
            RecordedCall call("set_walk_overlay", Json{{"visible", v}}, handle);
            ASSERT_TRUE(dispatch(call.call));
            ASSERT_EQ(call.resolved.size(), 1u);
            EXPECT_TRUE(call.resolved[0].is_null());
        }
    }
}

}  // namespace
}  // namespace morvo
