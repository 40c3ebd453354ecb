#include "pump.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvo {
namespace {

using Texts = std::vector<std::string>;

/// A descriptor reading back `bytes`, independent of pipe capacity.
int file_with(const std::string& bytes) {
    const int fd = memfd_create("pump_test", 0);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

Texts pump_fd(int fd) {
    Texts out;
    pump_lines(fd, [&out](std::string_view text) {
        out.emplace_back(text);
        return true;
    });
    return out;
}

Texts pump_file(const std::string& bytes) {
    const int fd = file_with(bytes);
    EXPECT_GE(fd, 0);
    Texts out = pump_fd(fd);
    close(fd);
    return out;
}

/// How the pipe of pump_trickled is fed.
struct Trickle {
    const char* name;
    bool nonblocking;  // O_NONBLOCK on the read end only, the writer still blocks
    bool pauses;       // the writer stops after each round of write sizes
};

/// Writes `bytes` to a pipe from another thread in pieces of changing size,
/// so that lines arrive split over many reads.
Texts pump_trickled(const std::string& bytes, const Trickle& how) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    if (how.nonblocking) {
        EXPECT_EQ(fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK), 0);
    }
    std::thread writer([&bytes, &how, w = ends[1]] {
        // A pump that stops early closes the read end under the writer: with
        // SIGPIPE blocked the write fails with EPIPE and the test reports the
        // missing lines instead of dying or hanging.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 13, 4096, 70000};
        std::size_t done = 0;
        for (std::size_t i = 0; done < bytes.size(); ++i) {
            const std::size_t len = std::min(kPieces[i % std::size(kPieces)], bytes.size() - done);
            const ssize_t n = write(w, bytes.data() + done, len);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
            // Long enough for the reader to empty the pipe, so that its next
            // read finds nothing there.
            if (how.pauses && i % std::size(kPieces) == std::size(kPieces) - 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(w);
    });
    Texts out = pump_fd(ends[0]);
    close(ends[0]);
    writer.join();
    return out;
}

/// `depth` objects nested inside each other, the outer one included.
std::string nested(int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += "{\"a\":";
    s += "{}";
    s.append(static_cast<std::size_t>(depth - 1), '}');
    return s;
}

std::string big_object(std::size_t size) {
    std::string s = "{\"blob\":\"";
    s.append(size - s.size() - 2, 'x');
    return s + "\"}";
}

// Every code point that trimming removes, and nothing else.
const std::string kAllSpace =
    "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
    "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86"
    "\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
    "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";

struct Case {
    const char* name;
    std::string input;
    Texts forwarded;
};

std::vector<Case> cases() {
    const std::string mb = big_object(1024 * 1024);
    return {
        {"empty input", "", {}},
        {"CR LF and spaces", "  {\"a\":1}  \r\n", {"{\"a\":1}"}},
        {"empty object", "{}\n", {"{}"}},
        {"text forwarded as read, not re-encoded",
         "{ \"b\" : 2.50 ,\"a\":1e2,\r\"s\":\"\\u00e9\\/\"}\n",
         {"{ \"b\" : 2.50 ,\"a\":1e2,\r\"s\":\"\\u00e9\\/\"}"}},
        {"non-objects skipped, the pump goes on",
         "[]\n[{}]\n\"s\"\n1\n-0.5\ntrue\nfalse\nnull\n{\"after\":1}\n",
         {"{\"after\":1}"}},
        {"anything after the object", "{} {}\n{},\n{}//c\n{}/*c*/\n{}x\n{\"ok\":1}\n", {"{\"ok\":1}"}},
        {"not JSON", "{\n{\"a\"}\n{'a':1}\n{\"a\":01}\n{\"a\":.5}\n{a:1}\n{\"a\":1,}\n", {}},
        {"byte-order mark", "\xEF\xBB\xBF{}\n \xEF\xBB\xBF{}\n{}\xEF\xBB\xBF\n", {}},
        {"zero-width space is not white space", "\xE2\x80\x8B{}\n{}\xE2\x80\x8B\n", {}},
        {"lone CR joins two objects", "{}\r{}\n", {}},
        {"NBSP and ideographic space around the object",
         "\xC2\xA0{\"a\":1}\xE3\x80\x80\n\xE3\x80\x80{}\xC2\xA0\r\n",
         {"{\"a\":1}", "{}"}},
        {"NBSP and ideographic space between tokens", "{\xC2\xA0\"a\":1}\n{\"a\":\xE3\x80\x80" "1}\n", {}},
        {"all 25 white-space code points trimmed", kAllSpace + "{}" + kAllSpace + "\n", {"{}"}},
        {"blank lines skipped", "\n\r\n \t \n" + kAllSpace + "\n{}\n", {"{}"}},
        {"depth 127 forwarded, 128 skipped",
         nested(127) + "\n" + nested(128) + "\n",
         {nested(127)}},
        {"arrays count towards the depth",
         "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}\n" +
             "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}\n",
         {"{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}"}},
        {"unescaped control characters", "{\"a\":\"\x01\"}\n{\"a\":\"\t\"}\n{\"a\":\"\x7F\"}\n",
         {"{\"a\":\"\x7F\"}"}},
        {"unpaired surrogate escapes",
         "{\"a\":\"\\ud800\"}\n{\"a\":\"\\udc00\"}\n{\"a\":\"\\ud800\\u0041\"}\n{\"a\":\"\\ud83d\\ude00\"}\n",
         {"{\"a\":\"\\ud83d\\ude00\"}"}},
        {"NUL byte inside or after the object", std::string("{}\0{\"x\":1}\n{\"a\":1}\0\n{\"\0\":1}\n{}\n", 31),
         {"{}"}},
        {"UTF-8 text forwarded", "{\"t\":\"caf\xC3\xA9 \xF0\x9F\x90\xB6 \xF4\x8F\xBF\xBF\"}\n",
         {"{\"t\":\"caf\xC3\xA9 \xF0\x9F\x90\xB6 \xF4\x8F\xBF\xBF\"}"}},
        {"invalid UTF-8 ends the pump", "{}\n{\"a\":\"\xFF\"}\n{\"b\":1}\n", {"{}"}},
        {"invalid UTF-8 in a line that would be skipped", "[\xC3]\n{}\n", {}},
        {"overlong form", "{\"a\":\"\xC0\xAF\"}\n{}\n", {}},
        {"overlong three-byte form", "{\"a\":\"\xE0\x9F\xBF\"}\n{}\n", {}},
        {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}\n{}\n", {}},
        {"above U+10FFFF", "{\"a\":\"\xF4\x90\x80\x80\"}\n{}\n", {}},
        {"sequence cut by the LF", "{}\xE2\x82\n{}\n", {}},
        {"sequence cut by the end of input", "{}\n{}\xF0\x9F\x90", {"{}"}},
        {"last line without LF", "{}\n{\"last\":true}", {"{}", "{\"last\":true}"}},
        {"a 1 MB line", "{}\n" + mb + "\n{\"k\":2}\n", {"{}", mb, "{\"k\":2}"}},
    };
}

TEST(PumpLines, ForwardsOnlyTrimmedObjectLines) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pump_file(c.input), c.forwarded);
    }
}

TEST(PumpLines, LinesSplitAcrossReadsComeOutWhole) {
    std::string all;
    Texts expected;
    for (const Case& c : cases()) {
        if (c.name == std::string("invalid UTF-8 ends the pump")) break;
        all += c.input;
        if (!all.empty() && all.back() != '\n') all += '\n';
        expected.insert(expected.end(), c.forwarded.begin(), c.forwarded.end());
    }
    // Big enough that the buffer grows well past its usual size and must
    // shrink back for the short line after it.
    const std::string huge = big_object(5 * 1024 * 1024 + 17);
    all += huge + "\r\n{\"end\":1}";
    expected.push_back(huge);
    expected.push_back("{\"end\":1}");
    const Trickle ways[] = {
        {"blocking read end, writes back to back", false, false},
        // read meets EAGAIN, and the pump must wait in poll rather than stop.
        {"non-blocking read end, pauses between writes", true, true},
    };
    for (const Trickle& how : ways) {
        SCOPED_TRACE(how.name);
        const Texts got = pump_trickled(all, how);
        // Compared, not printed: one of the lines is megabytes long.
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(PumpLines, FailedEmitEndsThePump) {
    const int fd = file_with("{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
    ASSERT_GE(fd, 0);
    Texts seen;
    const PumpEnd end = pump_lines(fd, [&seen](std::string_view text) {
        seen.emplace_back(text);
        return seen.size() < 2;
    });
    close(fd);
    EXPECT_EQ(seen, (Texts{"{\"n\":1}", "{\"n\":2}"}));
    EXPECT_EQ(end, PumpEnd::stopped);
}

TEST(PumpLines, NoInputOrUnreadableInputEndsAtOnce) {
    EXPECT_TRUE(pump_fd(-1).empty());
    const int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_TRUE(pump_fd(dir).empty());
    close(dir);
}

// A read that fails after part of a line arrived: /proc/self/mem reads our
// own memory, and the read after a mapped page that ends in the middle of a
// line fails on the unmapped page behind it.
TEST(PumpLines, FailedReadDropsThePartialLine) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(munmap(mem + page, page), 0);
    const std::string head = "{\"whole\":1}\n{\"cut\":1}";
    std::memset(mem, ' ', page);
    std::memcpy(mem, head.data(), head.size());

    const int fd = open("/proc/self/mem", O_RDONLY);
    if (fd < 0) {
        munmap(mem, page);
        GTEST_SKIP() << "/proc/self/mem unavailable";
    }
    ASSERT_EQ(lseek(fd, reinterpret_cast<off_t>(mem), SEEK_SET), reinterpret_cast<off_t>(mem));
    const Texts out = pump_fd(fd);
    close(fd);
    munmap(mem, page);
    EXPECT_EQ(out, Texts{"{\"whole\":1}"});
}

class RecordingApp final : public shell::App {
public:
    struct Seen {
        std::string channel;
        shell::Json payload;
        bool lock_held;
    };
    /// Emits fail from the `fails_from`th on (counted from 1; 0: never).
    explicit RecordingApp(std::shared_ptr<std::vector<Seen>> seen, std::size_t fails_from = 0)
        : seen_(std::move(seen)), fails_from_(fails_from) {}
    bool emit(std::string_view channel, const shell::Json& payload) override {
        // Asked from another thread: trying a mutex one already holds is undefined.
        bool free = false;
        std::thread([&free] {
            free = stdin_lock().try_lock();
            if (free) stdin_lock().unlock();
        }).join();
        seen_->push_back({std::string(channel), payload, !free});
        return fails_from_ == 0 || seen_->size() < fails_from_;
    }
    shell::Window* window(std::string_view) override { return nullptr; }

private:
    std::shared_ptr<std::vector<Seen>> seen_;
    std::size_t fails_from_;
};

/// Points descriptor 0 at `fd` (taking it) for the life of the holder.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(0)) {
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(dup2(fd, 0), 0);
        close(fd);
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved_;
};

TEST(PumpStdin, EmitsEachObjectAsAStringPayloadAndReleasesTheHandle) {
    const std::string text = "{\"q\":\"\\\"</script>\\u2028\"}";
    const int fd = file_with(" " + text + "\r\n[1]\n");
    ASSERT_GE(fd, 0);
    auto seen = std::make_shared<std::vector<RecordingApp::Seen>>();
    auto app = std::make_shared<RecordingApp>(seen);
    std::weak_ptr<RecordingApp> watch = app;
    {
        StdinFrom input(fd);
        std::thread pump([app = std::move(app)]() mutable { pump_stdin(std::move(app)); });
        pump.join();
    }

    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].channel, "morvo://event");
    EXPECT_EQ((*seen)[0].payload, shell::Json(text));
    EXPECT_TRUE((*seen)[0].lock_held);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(stdin_lock().try_lock());
    stdin_lock().unlock();
}

// Once the pump has stopped, a producer that goes on writing must not block
// on a full pipe: the rest of the input is read and dropped, none of it emitted.
TEST(PumpStdin, AfterStoppingItReadsTheRestOfTheInputAndEmitsNothing) {
    struct StopCase {
        const char* name;
        std::string head;
        std::size_t fails_from;
    };
    const StopCase stops[] = {
        {"a line that is not UTF-8", "{\"n\":1}\n{\"a\":\"\xFF\"}\n", 0},
        {"a failed emit", "{\"n\":1}\n", 1},
    };
    const std::string tail = big_object(4 * 1024 * 1024) + "\n{\"n\":2}\n";
    for (const StopCase& c : stops) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        auto seen = std::make_shared<std::vector<RecordingApp::Seen>>();
        auto app = std::make_shared<RecordingApp>(seen, c.fails_from);
        std::weak_ptr<RecordingApp> watch = app;
        StdinFrom input(ends[0]);
        std::thread pump([app = std::move(app)]() mutable { pump_stdin(std::move(app)); });
        // With SIGPIPE blocked, a pump that never reads again is told by a
        // write that fails once the guard below closes the read end.
        std::promise<bool> wrote;
        std::thread writer([&, w = ends[1]] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            const std::string bytes = c.head + tail;
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = write(w, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(w);
            wrote.set_value(done == bytes.size());
        });
        auto written = wrote.get_future();
        // A guard against hanging, not a time limit: any working pump takes
        // 4 MiB in a fraction of this.
        if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            close(null);
        }
        writer.join();
        pump.join();
        EXPECT_TRUE(written.get());
        ASSERT_EQ(seen->size(), 1u);
        EXPECT_EQ((*seen)[0].payload, shell::Json("{\"n\":1}"));
        EXPECT_TRUE(watch.expired());
    }
}

}  // namespace
}  // namespace morvo
