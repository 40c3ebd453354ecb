// Start-up failures: the report on standard error and exit code 101.
#include "panic.hpp"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

namespace morvo {
namespace {

TEST(PanicDeathTest, ReportsThreadLocationAndMessageThenExits101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_thread_name("main");
            panic("morvo: failed to start the window: Gtk(\"cannot open the display\")");
        },
        testing::ExitedWithCode(101),
        "^thread 'main' panicked at [^\n]*panic_test\\.cpp:[0-9]+:[0-9]+:\n"
        "morvo: failed to start the window: Gtk\\(\"cannot open the display\"\\)\n$");
    // A thread that was never named still says which one it was.
    EXPECT_EXIT(panic("failed to spawn thread: " + os_error(EAGAIN)), testing::ExitedWithCode(101),
                "^thread '<unnamed>' panicked at [^\n]*\nfailed to spawn thread: Os \\{ code: 11, message: "
                "\"Resource temporarily unavailable\" \\}\n$");
}

}  // namespace
}  // namespace morvo
