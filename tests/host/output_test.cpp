#include "output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvo {
namespace {

using namespace std::chrono_literals;

/// A pipe of one page (4 KiB), as a producer that never reads leaves it.
struct SmallPipe {
    int read_end = -1;
    int write_end = -1;
    explicit SmallPipe(bool nonblocking = false) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        read_end = p[0];
        write_end = p[1];
        ::fcntl(write_end, F_SETPIPE_SZ, 4096);
        if (nonblocking) ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
    }
    ~SmallPipe() {
        if (reader.joinable()) collect();
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    /// Starts taking everything the pipe brings, as a producer that reads again.
    void start_reading() {
        reader = std::thread([this] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(read_end, buf, sizeof buf);
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                else if (n < 0 && errno == EINTR) continue;
                else break;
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

std::string numbered(int n) {
    std::string line = "{\"cmd\":\"scan_now\",\"args\":{\"n\":" + std::to_string(n) + ",\"pad\":\"";
    line.append(80, 'x');
    return line + "\"}}\n";
}

/// Runs `writes` on a thread of its own and fails the test if it has not
/// returned within a generous bound: a write that waits for the reader hangs.
void never_waits(const std::function<void()>& writes) {
    auto done = std::async(std::launch::async, writes);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "a write waited for the reader";
}

/// The numbers of the lines in `text`, each checked whole.
std::vector<int> numbers_of(const std::string& text) {
    std::vector<int> seen;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const int n = std::stoi(line.substr(line.find(":{\"n\":") + 6));
        EXPECT_EQ(line + "\n", numbered(n)) << "a line was cut or mixed with another";
        seen.push_back(n);
    }
    return seen;
}

class Output : public testing::Test {
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Output, LinesWaitForAReaderInOrderAndWhole) {
    for (bool nonblocking : {false, true}) {
        SmallPipe out(nonblocking);
        SmallPipe err;
        auto writer = std::make_unique<LineWriter>(out.write_end, 1024 * 1024, err.write_end);
        constexpr int kLines = 600;  // about 60 KB: many times what the pipe holds
        never_waits([&] {
            for (int i = 0; i < kLines; ++i) writer->write(numbered(i));
        });
        out.start_reading();
        writer->wait_idle();
        writer.reset();
        std::vector<int> expected(kLines);
        for (int i = 0; i < kLines; ++i) expected[i] = i;
        EXPECT_EQ(numbers_of(out.collect()), expected) << nonblocking;
        EXPECT_EQ(err.collect(), "") << "nothing was dropped";
    }
}

TEST_F(Output, PastTheLimitNewLinesAreDroppedAndToldOncePerEpisode) {
    SmallPipe out;
    SmallPipe err;
    auto writer = std::make_unique<LineWriter>(out.write_end, 16 * 1024, err.write_end);
    constexpr int kLines = 400;  // about 40 KB against 4 KiB of pipe and 16 KiB of queue
    never_waits([&] {
        for (int i = 0; i < kLines; ++i) writer->write(numbered(i));
    });
    const std::size_t dropped = writer->dropped();
    ASSERT_GT(dropped, 0u);

    // The producer reads again: what was kept arrives in order, then later lines too.
    out.start_reading();
    writer->wait_idle();
    for (int i = kLines; i < kLines + 10; ++i) writer->write(numbered(i));
    writer->wait_idle();
    writer.reset();

    const std::vector<int> seen = numbers_of(out.collect());
    EXPECT_EQ(seen.size(), kLines + 10 - dropped);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), kLines + 9);
    EXPECT_EQ(err.collect(), "morvo: standard output was not being read; " + std::to_string(dropped) +
                                          " command lines were dropped\n");
}

TEST_F(Output, AClosedReaderDropsLinesSilently) {
    SmallPipe out;
    SmallPipe err;
    ::close(out.read_end);
    out.read_end = -1;
    LineWriter writer(out.write_end, 1024 * 1024, err.write_end);
    never_waits([&] {
        for (int i = 0; i < 100; ++i) writer.write(numbered(i));
        writer.write(std::string(100000, 'y') + "\n");  // longer than a pipe takes at once
        writer.wait_idle();
    });
    EXPECT_EQ(writer.dropped(), 0u);
    EXPECT_EQ(err.collect(), "");
}

}  // namespace
}  // namespace morvo
