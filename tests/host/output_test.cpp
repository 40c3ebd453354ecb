#include "output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "failing_alloc.hpp"

namespace morvo {
namespace {

using namespace std::chrono_literals;

enum class Kind { kPipe, kNonblockingPipe, kTerminal };

/// Where the writer's lines go, as a producer that does not read leaves it: a
/// pipe of one page (4 KiB), or a terminal in raw mode (lines pass unchanged).
struct Sink {
    int read_end = -1;
    int write_end = -1;
    explicit Sink(Kind kind = Kind::kPipe) {
        if (kind == Kind::kTerminal) {
            read_end = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (read_end < 0 || ::grantpt(read_end) != 0 || ::unlockpt(read_end) != 0) std::abort();
            write_end = ::open(::ptsname(read_end), O_RDWR | O_NOCTTY);
            termios raw{};
            if (write_end < 0 || ::tcgetattr(write_end, &raw) != 0) std::abort();
            ::cfmakeraw(&raw);
            ::tcsetattr(write_end, TCSANOW, &raw);
            return;
        }
        int p[2];
        if (::pipe(p) != 0) std::abort();
        read_end = p[0];
        write_end = p[1];
        ::fcntl(write_end, F_SETPIPE_SZ, 4096);
        if (kind == Kind::kNonblockingPipe) ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
    }
    ~Sink() {
        if (reader.joinable()) collect();
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    /// Starts taking everything that comes, as a producer that reads again.
    void start_reading() {
        reader = std::thread([this] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(read_end, buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                else if (n < 0 && errno == EINTR) continue;
                else break;  // the end, or EIO from a terminal whose other side closed
            }
        });
    }
    /// Closes the write end and returns all that came through it.
    std::string collect() {
        if (!reader.joinable()) start_reading();
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
        reader.join();
        return got;
    }

    std::thread reader;
    std::string got;
};

std::string numbered(int n, std::size_t pad = 80) {
    std::string line = "{\"cmd\":\"scan_now\",\"args\":{\"n\":" + std::to_string(n) + ",\"pad\":\"";
    line.append(pad, 'x');
    return line + "\"}}\n";
}

/// Runs `writes` on a thread of its own and fails the test if it has not
/// returned within a generous bound: a write that waits for the reader hangs.
void never_waits(const std::function<void()>& writes) {
    auto done = std::async(std::launch::async, writes);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "a write waited for the reader";
}

/// The numbers of the lines in `text`, each checked whole.
std::vector<int> numbers_of(const std::string& text, std::size_t pad = 80) {
    std::vector<int> seen;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const int n = std::stoi(line.substr(line.find(":{\"n\":") + 6));
        EXPECT_EQ(line + "\n", numbered(n, pad)) << "a line was cut or mixed with another";
        seen.push_back(n);
    }
    return seen;
}

/// Drop reports as the writer makes them.
struct Reports {
    std::mutex mutex;
    std::vector<std::size_t> counts;
    LineWriter::DropReport to_here() {
        return [this](std::size_t n) {
            std::lock_guard lock(mutex);
            counts.push_back(n);
        };
    }
};

class Output : public testing::Test {
protected:
    // A closed reader must fail the write, not end the test binary.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

struct SinkCase {
    const char* name;
    Kind kind;
};

class OutputSinks : public testing::TestWithParam<SinkCase> {};

TEST_P(OutputSinks, LinesWaitForAReaderInOrderAndWhole) {
    // A terminal shows room to poll, yet a line longer than that room waits
    // there until its reader has taken the bytes: no caller may write.
    Sink out(GetParam().kind);
    Reports reports;
    auto writer = std::make_unique<LineWriter>(out.write_end, 1024 * 1024, reports.to_here());
    constexpr int kLines = 200;
    constexpr std::size_t kPad = 4000;  // 800 KB: many times what a pipe or a terminal holds
    never_waits([&] {
        for (int i = 0; i < kLines; ++i) writer->write(numbered(i, kPad));
    });
    out.start_reading();
    writer->wait_idle();
    writer.reset();
    std::vector<int> expected(kLines);
    for (int i = 0; i < kLines; ++i) expected[i] = i;
    EXPECT_EQ(numbers_of(out.collect(), kPad), expected);
    EXPECT_TRUE(reports.counts.empty()) << "nothing was dropped";
}

INSTANTIATE_TEST_SUITE_P(Output, OutputSinks,
                         testing::Values(SinkCase{"pipe", Kind::kPipe},
                                         SinkCase{"nonblocking_pipe", Kind::kNonblockingPipe},
                                         SinkCase{"terminal", Kind::kTerminal}),
                         [](const auto& info) { return test::case_name(info.param.name, info.index); });

TEST_F(Output, PastTheLimitNewLinesAreDroppedAndToldOncePerEpisode) {
    Sink out;
    Reports reports;
    auto writer = std::make_unique<LineWriter>(out.write_end, 16 * 1024, reports.to_here());
    constexpr int kLines = 400;  // about 40 KB against 4 KiB of pipe and 16 KiB of queue
    never_waits([&] {
        for (int i = 0; i < kLines; ++i) writer->write(numbered(i));
    });
    const std::size_t dropped = writer->dropped();
    ASSERT_GT(dropped, 0u);
    // Closing waits this long at most for a reader that does not read.
    EXPECT_FALSE(writer->wait_idle_for(100ms));

    // The producer reads again: what was kept arrives in order, then later lines too.
    out.start_reading();
    EXPECT_TRUE(writer->wait_idle_for(20s));
    for (int i = kLines; i < kLines + 10; ++i) writer->write(numbered(i));
    writer->wait_idle();
    writer.reset();

    const std::vector<int> seen = numbers_of(out.collect());
    EXPECT_EQ(seen.size(), kLines + 10 - dropped);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), kLines + 9);
    EXPECT_EQ(reports.counts, std::vector<std::size_t>{dropped});
}

TEST_F(Output, AWriterThatReportsOnItselfWritesTheReportAfterTheKeptLines) {
    // As standard error's writer does: its report is one more line of its own.
    Sink out;
    std::unique_ptr<LineWriter> writer;
    writer = std::make_unique<LineWriter>(out.write_end, 16 * 1024, [&](std::size_t n) {
        writer->write(dropped_line("error", "line", n));
    });
    for (int i = 0; i < 400; ++i) writer->write(numbered(i));
    const std::size_t dropped = writer->dropped();
    ASSERT_GT(dropped, 0u);
    out.start_reading();
    writer->wait_idle();  // the report included
    const std::string report = dropped_line("error", "line", dropped);
    EXPECT_EQ(report, "morvo: " + std::to_string(dropped) + " lines were dropped: standard error did not take them\n");
    writer.reset();
    const std::string got = out.collect();
    ASSERT_GE(got.size(), report.size());
    EXPECT_EQ(got.substr(got.size() - report.size()), report);
    EXPECT_EQ(numbers_of(got.substr(0, got.size() - report.size())).size(), 400 - dropped);
}

TEST_F(Output, DropReportsSayHowMany) {
    EXPECT_EQ(dropped_line("output", "command line", 1),
              "morvo: 1 command line was dropped: standard output did not take it\n");
    EXPECT_EQ(dropped_line("output", "command line", 12),
              "morvo: 12 command lines were dropped: standard output did not take them\n");
}

/// Reads `fd` at about `bytes_per_second` until it ends, then returns what came.
std::string read_slowly(int fd, std::size_t bytes_per_second) {
    std::string got;
    char buf[2048];
    const auto pause = std::chrono::microseconds(1000000 * sizeof buf / bytes_per_second);
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else return got;
        std::this_thread::sleep_for(pause);
    }
}

TEST_F(Output, AtTheEndALineBegunIsFinishedWhileTheReaderTakesItAndNoneIsBegunAfter) {
    struct Case {
        const char* name;
        bool reads;  // a slow reader, or one that takes nothing
    };
    for (const Case c : {Case{"a reader at 200 KB/s", true}, Case{"a reader that takes nothing", false}}) {
        SCOPED_TRACE(c.name);
        Sink out;
        LineWriter writer(out.write_end, 1024 * 1024, nullptr);
        const std::string big = numbered(0, 300 * 1024);
        writer.write(big);
        for (int i = 1; i <= 3; ++i) writer.write(numbered(i));
        std::future<std::string> got;
        if (c.reads) got = std::async(std::launch::async, [&] { return read_slowly(out.read_end, 200 * 1024); });
        const auto start = std::chrono::steady_clock::now();
        const std::size_t dropped = writer.finish(start + 200ms, 1s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(dropped, 3u) << "the lines not begun by the deadline are given up";
        writer.write(numbered(4));  // none is taken after
        if (c.reads) {
            EXPECT_EQ(writer.wait_idle_for(0ms), true);
            ::close(out.write_end);
            out.write_end = -1;
            EXPECT_EQ(got.get(), big) << "the line in flight arrives whole, and nothing after it";
        } else {
            EXPECT_GE(took, 1s);
            EXPECT_LT(took, 10s) << "a reader that takes nothing is given up";
            // The writer's thread still waits in its write: a closed reader fails it.
            ::close(out.read_end);
            out.read_end = -1;
        }
    }
}

TEST(EndingReportTest, WritesWhatAFullPipeTakesWithinTheBoundAndLeavesItsFlags) {
    // The bound counts from the process's first such report: each case is a
    // process of its own, which writes its report to a full pipe and ends.
    struct Case {
        const char* name;
        bool reads;  // a reader that comes half a second later
    };
    for (const Case c : {Case{"nobody reads", false}, Case{"a reader comes", true}}) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::fcntl(p[1], F_SETPIPE_SZ, 4096);
        const std::string fill(4096, '.');
        ASSERT_EQ(::write(p[1], fill.data(), fill.size()), 4096);
        const std::string text = "thread 'main' panicked\n" + std::string(100000, 'x');
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int flags = ::fcntl(p[1], F_GETFL);
            {
                EndingReport report(p[1]);
                report.write(std::string_view(text).substr(0, 24));
                report.write(std::string_view(text).substr(24));
            }
            ::_exit(::fcntl(p[1], F_GETFL) == flags ? 0 : 1);
        }
        ::close(p[1]);
        std::string got;
        if (c.reads) {
            std::this_thread::sleep_for(500ms);
            char buf[4096];
            for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(p[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the descriptor's flags put back";
        if (c.reads) {
            EXPECT_EQ(got, fill + text) << "a reader within the bound gets it whole";
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(kEndingReportBoundMs) - 100ms) << "the reader is given its time";
            EXPECT_LT(took, std::chrono::milliseconds(kEndingReportBoundMs) + 1s) << "and no more";
        }
    }
}

TEST_F(Output, AClosedReaderDropsLinesSilently) {
    Sink out;
    ::close(out.read_end);
    out.read_end = -1;
    Reports reports;
    LineWriter writer(out.write_end, 1024 * 1024, reports.to_here());
    never_waits([&] {
        for (int i = 0; i < 100; ++i) writer.write(numbered(i));
        writer.write(std::string(100000, 'y') + "\n");  // longer than a pipe takes at once
        writer.wait_idle();
    });
    EXPECT_EQ(writer.dropped(), 0u);
    EXPECT_TRUE(reports.counts.empty());
}

TEST_F(Output, ALineLostForWantOfMemoryTakesNoRoomInTheQueue) {
    if (!test::can_fail_allocations()) GTEST_SKIP() << "needs the plain build's allocator";
    constexpr std::size_t kLimit = 256 * 1024;
    constexpr std::size_t kPad = 1000;  // lines of about 1 KB
    Sink out;
    Reports reports;
    LineWriter writer(out.write_end, kLimit, reports.to_here());
    // The writer's thread takes the first line and waits on the full pipe.
    writer.write(numbered(0, kPad));

    // Lines queued while memory runs out: those that need a new piece of the
    // queue are lost.
    std::vector<std::string> lines;
    for (int i = 1; i <= 100; ++i) lines.push_back(numbered(i, kPad));
    test::fail_allocations(true);
    for (auto& line : lines) writer.write(std::move(line));
    test::fail_allocations(false);

    // Then as many lines as the queue takes: the lost ones must not count.
    int n = 101;
    while (writer.dropped() == 0) writer.write(numbered(n++, kPad));
    out.start_reading();
    writer.wait_idle();
    const std::string kept = out.collect();
    ASSERT_LT(numbers_of(kept, kPad).size(), static_cast<std::size_t>(n - 1)) << "no allocation failed: nothing tested";
    EXPECT_GT(kept.size(), kLimit - numbered(n, kPad).size()) << "lost lines still take room in the queue";
}

}  // namespace
}  // namespace morvo
