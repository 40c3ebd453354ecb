#include "output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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

enum class Kind { kPipe, kNonblockingPipe, kTerminal, kFile };

/// A file of the test's own, read back through /proc: O_TMPFILE where the
/// file system takes it, else (overlayfs before Linux 6.6, a common container
/// /tmp) a named one, unlinked at once.
int unnamed_file() {
    const std::string dir = testing::TempDir();  // ends with a slash
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string path = dir + "morvo-output-XXXXXX";
    const int named = ::mkstemp(path.data());
    if (named >= 0) ::unlink(path.c_str());
    return named;
}

/// Where the writer's lines go, as a producer that does not read leaves it: a
/// pipe of one page (4 KiB), a terminal in raw mode (lines pass unchanged), or
/// a file (read back once collected).
struct Sink {
    int read_end = -1;
    int write_end = -1;
    explicit Sink(Kind kind = Kind::kPipe) {
        if (kind == Kind::kFile) {
            write_end = unnamed_file();
            read_end = ::open(("/proc/self/fd/" + std::to_string(write_end)).c_str(), O_RDONLY);
            if (write_end < 0 || read_end < 0) std::abort();
            return;
        }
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

/// Reads `fd` at about `bytes_per_second` until it ends or `stop` is set,
/// then returns what came.
std::string read_slowly(int fd, std::size_t bytes_per_second, const std::atomic<bool>& stop) {
    std::string got;
    char buf[2048];
    const auto pause = std::chrono::microseconds(1000000 * sizeof buf / bytes_per_second);
    while (!stop) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
        std::this_thread::sleep_for(pause);
    }
    return got;
}

/// Cut reports as the writer makes them.
struct Cuts {
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> lines;
    LineWriter::CutReport to_here() {
        return [this](bool begun, std::string_view why) {
            std::lock_guard lock(mutex);
            lines.push_back(cut_line("output", "command line", begun, why));
            told.notify_all();
        };
    }
    bool wait_for_one(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex);
        return told.wait_for(lock, timeout, [this] { return !lines.empty(); });
    }
};

struct EndCase {
    const char* name;
    std::size_t rate;   ///< the reader's bytes a second; 0: it takes nothing
    std::size_t bytes;  ///< the size of the line in flight
    const char* cut;    ///< what standard error is told, when the line is given up
};

class OutputEnd : public testing::TestWithParam<EndCase> {
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_P(OutputEnd, ALineBegunIsFinishedWhileTheReaderTakesItWithinTheBoundAndNoneIsBegunAfter) {
    // A pipe of one page frees room only once its reader has taken all of
    // it: at 3 KB/s the writer gets on every 1.4 s, whatever its writes' size.
    const EndCase& c = GetParam();
    Sink out;
    Cuts cuts;
    LineWriter writer(out.write_end, 1024 * 1024, nullptr, cuts.to_here());
    const std::string big = numbered(0, c.bytes);
    const auto start = std::chrono::steady_clock::now();
    writer.write(big);
    for (int i = 1; i <= 3; ++i) writer.write(numbered(i));
    std::atomic<bool> stop{false};
    std::future<std::string> got;
    if (c.rate) got = std::async(std::launch::async, [&] { return read_slowly(out.read_end, c.rate, stop); });
    const std::size_t dropped = writer.finish(start + 1s, start + kLineInFlightBound);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dropped, 3u) << "the lines not begun by the drain's end are given up";
    writer.write(numbered(4));  // none is taken after
    EXPECT_LT(took, kLineInFlightBound + 2s) << "the end is bounded";
    if (c.cut) {
        EXPECT_EQ(cuts.lines, std::vector<std::string>{c.cut});
        stop = true;
        if (c.rate) {
            EXPECT_LT(got.get().size(), big.size());
        }
        // The writer's thread still waits in its write: a closed reader fails it.
        ::close(out.read_end);
        out.read_end = -1;
    } else {
        EXPECT_TRUE(writer.wait_idle_for(0ms));
        ::close(out.write_end);
        out.write_end = -1;
        const std::string text = got.get();
        EXPECT_TRUE(text == big) << "the line in flight arrives whole, and nothing after it: " << text.size() << " of "
                                 << big.size() << " bytes came";
        EXPECT_TRUE(cuts.lines.empty());
    }
    if (!c.rate) {
        EXPECT_GE(took, LineWriter::kStallWindow) << "a reader that takes nothing is given its window";
        EXPECT_LT(took, LineWriter::kStallWindow + 2s) << "from the last byte it took";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, OutputEnd,
    testing::Values(EndCase{"200_KB_a_second_300_KB", 200 * 1024, 300 * 1024, nullptr},
                    EndCase{"3_KB_a_second_20_KB", 3 * 1000, 20 * 1000, nullptr},
                    EndCase{"3_KB_a_second_300_KB", 3 * 1000, 300 * 1000,
                            "morvo: a command line was cut: standard output was still taking it when the time to "
                            "end was up\n"},
                    EndCase{"nothing_taken", 0, 300 * 1024,
                            "morvo: a command line was cut: standard output took none of it for 3 s\n"}),
    [](const auto& info) { return test::case_name(info.param.name, info.index); });

TEST_F(Output, TheDrainsBoundCountsFromTheEndsRequestAndHoldsForStandardErrorToo) {
    // The loop took 9.5 s to get back from the request (a page that hung the
    // main loop, say): the line in flight has half a second left, less the
    // reports' moment, however long the drain would give the queue, and the
    // reports get that moment whether standard error takes them or not.
    struct Case {
        const char* name;
        bool reads;  // standard error's reader, or a full pipe nobody reads
    };
    for (const Case c : {Case{"standard error reads", true}, Case{"standard error takes nothing", false}}) {
        SCOPED_TRACE(c.name);
        Sink out;
        Sink err;
        if (c.reads) {
            err.start_reading();
        } else {
            const std::string fill(4096, '.');
            ASSERT_EQ(::write(err.write_end, fill.data(), fill.size()), 4096);
        }
        Cuts cuts;
        LineWriter commands(out.write_end, 1024 * 1024, nullptr, cuts.to_here());
        LineWriter diagnostics(err.write_end, 64 * 1024, nullptr);
        commands.write(numbered(0, 300 * 1000));
        commands.write(numbered(1));
        std::atomic<bool> stop{false};
        auto got = std::async(std::launch::async, [&] { return read_slowly(out.read_end, 3000, stop); });
        const auto start = std::chrono::steady_clock::now();
        drain_output(commands, diagnostics, 3s, start - (kLineInFlightBound - 500ms));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 500ms - kEndReportsMoment) << "the line in flight had its time up to the reports' moment";
        EXPECT_LT(took, 500ms + kEndReportsMoment / 2) << "and nothing waited past the bound";
        EXPECT_EQ(cuts.lines, std::vector<std::string>{"morvo: a command line was cut: standard output was still "
                                                       "taking it when the time to end was up\n"});
        EXPECT_EQ(diagnostics.wait_idle_for(0ms), c.reads) << "the report went out within the bound when it could";
        stop = true;
        EXPECT_LT(got.get().size(), 300u * 1000u);
        // The writers' threads still wait in their writes: a closed reader fails them.
        ::close(out.read_end);
        out.read_end = -1;
        if (!c.reads) {
            ::close(err.read_end);
            err.read_end = -1;
            continue;
        }
        ::close(err.write_end);
        err.write_end = -1;
        err.reader.join();
        EXPECT_EQ(err.got, dropped_line("output", "command line", 1));
    }
}

/// A write(2) that fails with `g_fill_errno` (0: returns 0, taking nothing)
/// from the `g_fail_at`th byte on, as a disk that fills: once, or until the
/// test sets `g_recovered`.
std::atomic<std::size_t> g_taken{0};
std::atomic<std::size_t> g_fail_at{0};
std::atomic<int> g_fill_errno{ENOSPC};
std::atomic<bool> g_fail_once{false};
std::atomic<bool> g_recovered{false};

ssize_t filling_write(int fd, const void* bytes, std::size_t size) {
    if (!g_recovered && g_taken >= g_fail_at) {
        if (g_fail_once) g_recovered = true;
        if (g_fill_errno == 0) return 0;
        errno = g_fill_errno;
        return -1;
    }
    const ssize_t n = ::write(fd, bytes, size);
    if (n > 0) g_taken += static_cast<std::size_t>(n);
    return n;
}

TEST_F(Output, AFailedWriteIsTriedAgainAndALineGivenUpIsEndedBeforeTheNext) {
    struct Case {
        const char* name;
        bool once;  // a disk that frees room at once, or only after the window
        int error;  // 0: the writes return 0
        const char* cut;  // what standard error is told when the line is given up
    };
    for (const Case c :
         {Case{"fails once", true, ENOSPC, nullptr},
          Case{"fails for longer than the window", false, ENOSPC,
               "morvo: a command line was cut: standard output failed: No space left on device\n"},
          Case{"takes nothing for longer than the window", false, 0,
               "morvo: a command line was cut: standard output took none of it for 3 s\n"}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kFailAt = 1000;  // inside the line's fourth piece
        g_taken = 0;
        g_fail_at = kFailAt;
        g_fill_errno = c.error;
        g_fail_once = c.once;
        g_recovered = false;
        Sink out;
        out.start_reading();
        Cuts cuts;
        auto writer = std::make_unique<LineWriter>(out.write_end, 1024 * 1024, nullptr, cuts.to_here(), filling_write);
        const std::string first = numbered(0, 20 * 1000);
        writer->write(first);
        if (!c.once) {
            ASSERT_TRUE(cuts.wait_for_one(20s)) << "the line was never given up";
            g_recovered = true;
        }
        for (int i = 1; i <= 2; ++i) writer->write(numbered(i));
        writer->wait_idle();
        writer.reset();
        const std::string got = out.collect();
        if (c.once) {
            EXPECT_TRUE(got == first + numbered(1) + numbered(2))
                << "the line whole, and the next as its own: " << got.size() << " bytes came in "
                << std::count(got.begin(), got.end(), '\n') << " lines";
            EXPECT_TRUE(cuts.lines.empty());
        } else {
            // At most one malformed line, ended by an LF, then whole lines.
            const std::size_t cut = got.find('\n');
            ASSERT_NE(cut, std::string::npos);
            EXPECT_GE(cut, kFailAt - 256);
            EXPECT_LT(cut, first.size() - 1);
            EXPECT_TRUE(got.compare(0, cut, first, 0, cut) == 0) << "the piece that went is the line's beginning";
            EXPECT_TRUE(got.substr(cut + 1) == numbered(1) + numbered(2))
                << "then whole lines: " << got.size() - cut - 1 << " bytes came after the cut";
            EXPECT_EQ(cuts.lines, std::vector<std::string>{c.cut});
        }
    }
}

/// A write(2) that fails `g_fails_left` times, with `g_fail_errno` (0: it
/// returns 0, taking nothing), then writes.
std::atomic<int> g_fails_left{0};
std::atomic<int> g_fail_errno{0};

ssize_t failing_write(int fd, const void* bytes, std::size_t size) {
    if (g_fails_left > 0) {
        --g_fails_left;
        if (g_fail_errno == 0) return 0;
        errno = g_fail_errno;
        return -1;
    }
    return ::write(fd, bytes, size);
}

TEST_F(Output, EIOOrAWriteThatTakesNothingIsTriedAgainUnlessTheTerminalHasHungUp) {
    // Only a terminal whose other end has closed fails for good (see
    // AHungUpTerminalCostsTheEndNoWait): a live one fails with EIO and takes
    // the write later, a disk fails with EIO and recovers, and a write may
    // return 0 without any failure.
    struct Case {
        const char* name;
        Kind kind;
        int error;  // 0: the write returns 0
    };
    for (const Case c : {Case{"live terminal, EIO", Kind::kTerminal, EIO},
                         Case{"live terminal, nothing taken", Kind::kTerminal, 0},
                         Case{"pipe, EIO", Kind::kPipe, EIO}, Case{"file, EIO", Kind::kFile, EIO}}) {
        SCOPED_TRACE(c.name);
        g_fails_left = 1;
        g_fail_errno = c.error;
        Sink out(c.kind);
        Cuts cuts;
        auto writer = std::make_unique<LineWriter>(out.write_end, 1024 * 1024, nullptr, cuts.to_here(), failing_write);
        writer->write(numbered(0));
        writer->write(numbered(1));
        writer->wait_idle();
        writer.reset();
        EXPECT_EQ(out.collect(), numbered(0) + numbered(1)) << "the line that failed is written again, whole";
        EXPECT_TRUE(cuts.lines.empty()) << testing::PrintToString(cuts.lines);
    }
}

TEST_F(Output, AHungUpTerminalCostsTheEndNoWait) {
    // Its other end closed: every write fails with EIO, isatty says no.
    Sink out(Kind::kTerminal);
    ::close(out.read_end);
    out.read_end = -1;
    Cuts cuts;
    LineWriter writer(out.write_end, 1024 * 1024, nullptr, cuts.to_here());
    for (int i = 0; i < 3; ++i) writer.write(numbered(i));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(writer.finish(start + 1s, start + kLineInFlightBound), 0u) << "each line given up as it came";
    EXPECT_LT(std::chrono::steady_clock::now() - start, LineWriter::kStallWindow - 1s) << "no line was tried again";
    EXPECT_EQ(cuts.lines.size(), 1u) << "told once: " << testing::PrintToString(cuts.lines);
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
