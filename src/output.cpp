#include "output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "streams.hpp"

namespace morvo {

namespace {

constexpr std::size_t kCommandQueueLimit = 1024 * 1024;
constexpr std::size_t kDiagnosticsQueueLimit = 64 * 1024;

/// Why a line was given up: its writes failed with `error`, or took none of
/// it (a write that returned 0) for the whole window.
std::string given_up_why(int error) {
    return error > 0 ? std::string("failed: ") + strerrordesc_np(error) : std::string("took none of it for 3 s");
}

}  // namespace

std::string cut_line(std::string_view stream, std::string_view noun, bool begun, std::string_view why) {
    return "morvo: a " + std::string(noun) + " was " + (begun ? "cut" : "lost") + ": standard " + std::string(stream) +
           " " + std::string(why) + "\n";
}

std::string dropped_line(std::string_view stream, std::string_view noun, std::size_t dropped) {
    const bool one = dropped == 1;
    return "morvo: " + std::to_string(dropped) + " " + std::string(noun) + (one ? " was" : "s were") +
           " dropped: standard " + std::string(stream) + " did not take " + (one ? "it" : "them") + "\n";
}

long long monotonic_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

WriteResult write_until(int fd, std::string_view bytes, long long deadline_ms, WriteFunction write_fn) noexcept {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write_fn(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing taken, yet no failure: the caller decides when to try again.
        if (n == 0) return {written, kNothingTaken};
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {written, errno};
        // A producer may hand us a non-blocking descriptor: wait for room
        // rather than cut a line in two.
        int timeout = -1;
        if (deadline_ms != kNoDeadline) {
            const long long left = deadline_ms - monotonic_ms();
            if (left <= 0) return {written, ETIMEDOUT};
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno != EINTR) return {written, errno};
        if (ready > 0 && (p.revents & POLLNVAL)) return {written, EBADF};
    }
    return {written, 0};
}

namespace {

/// When the first report that ends the process must be done. A later one
/// shares it: GLib may log more than one message it treats as fatal before
/// it ends the process, and the way out is bounded as a whole.
std::atomic<long long> g_ending_deadline_ms{0};

long long ending_deadline_ms() noexcept {
    long long expected = 0;
    const long long mine = monotonic_ms() + kEndingReportBoundMs;
    return g_ending_deadline_ms.compare_exchange_strong(expected, mine) ? mine : expected;
}

}  // namespace

EndingReport::EndingReport(int fd) noexcept
    : fd_(fd), flags_(::fcntl(fd, F_GETFL)), deadline_ms_(ending_deadline_ms()) {
    // The descriptor's flags are shared with whoever else holds it (the
    // parent's terminal, say): set for the report, put back after it.
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
}

EndingReport::~EndingReport() {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
}

void EndingReport::write(std::string_view bytes) noexcept { write_until(fd_, bytes, deadline_ms_); }

LineWriter::LineWriter(int fd, std::size_t limit, DropReport report, CutReport cut, WriteFunction write_fn)
    : fd_(fd), limit_(limit), report_(std::move(report)), cut_(std::move(cut)), write_fn_(write_fn) {}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::size_t LineWriter::finish(std::chrono::steady_clock::time_point drain,
                               std::chrono::steady_clock::time_point bound) {
    std::unique_lock lock(mutex_);
    idle_.wait_until(lock, drain, [this] { return idle(); });
    closing_ = true;
    const std::size_t dropped = dropped_ + queue_.size();
    for (const auto& line : queue_) queued_bytes_ -= line.size();
    queue_.clear();
    dropped_ = 0;
    // The line being written is finished while the reader keeps taking it: a
    // cut line is not a command the producer can read. A pipe frees room a
    // page at a time, so a slow reader is judged over the whole window.
    bool stalled = false;
    for (std::uint64_t seen = written_; writing_; seen = written_) {
        const auto until = std::min(progress_ + kStallWindow, bound);
        if (!idle_.wait_until(lock, until, [&] { return !writing_ || written_ != seen; })) {
            stalled = until != bound;
            break;
        }
    }
    if (!writing_) return dropped;
    const bool begun = written_ > line_start_;
    const int error = failure_;
    lock.unlock();
    tell_cut(begun, stalled ? given_up_why(error) : "was still taking it when the time to end was up");
    return dropped;
}

void LineWriter::write(std::string line) {
    // Even a descriptor that poll shows ready may make a write wait: a
    // terminal takes a line only as fast as its reader, and a pipe shared
    // with another writer can fill between the poll and the write. So the
    // caller never writes; the thread does, and may wait as long as it must.
    const std::size_t size = line.size();
    std::lock_guard lock(mutex_);
    if (closing_) return;
    if (!idle() && queued_bytes_ + size > limit_) {
        ++dropped_;
        return;
    }
    try {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        queue_.push_back(std::move(line));
    } catch (...) {
        // No thread or no memory: this line is lost, and nothing else.
        return;
    }
    queued_bytes_ += size;
    wake_.notify_one();
}

void LineWriter::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return idle(); });
}

bool LineWriter::wait_idle_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return idle(); });
}

std::size_t LineWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

namespace {

/// The reader has closed its end, or there is no standard output at all:
/// nobody misses what is not written.
bool reader_gone(int error) { return error == EPIPE || error == EBADF || error == EINVAL; }

/// A terminal whose other end has closed: it fails every ioctl with EIO, so
/// isatty says no, while fstat still tells a character device. A live one
/// answers isatty, and a character device that is no terminal says ENOTTY.
bool hung_up_terminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    return !::isatty(fd) && errno == EIO;
}

/// Failures after which `fd` will never take a byte again. A terminal that
/// has hung up fails with EIO and stays so; a live one fails a background
/// job's write with EIO while its group has no parent to stop it (tostop)
/// and takes it again once that changes, and a disk fails with EIO and may
/// recover.
bool gone_for_good(int fd, int error) { return reader_gone(error) || (error == EIO && hung_up_terminal(fd)); }

/// Beyond one write that a pipe keeps whole, lines go in pieces this small,
/// so that each write returns as soon as the reader has made a little room.
constexpr std::size_t kPiece = 256;

}  // namespace

void LineWriter::tell_cut(bool begun, std::string_view why) {
    try {
        if (cut_) cut_(begun, why);
    } catch (...) {
        // Out of memory: the report is lost, the writer goes on.
    }
}

std::size_t LineWriter::write_line(std::string_view bytes, std::chrono::steady_clock::time_point& progress,
                                   int& error) {
    using namespace std::chrono_literals;
    std::size_t went = 0;
    auto pause = 10ms;
    while (went < bytes.size()) {
        const std::string_view rest = bytes.substr(went);
        // A line that fits PIPE_BUF goes in one write, which a pipe keeps
        // whole beside other writers' lines; a longer one a piece at a time,
        // so that the end can tell a reader that is slow from one that takes
        // nothing. A blocking write waits here as long as the reader takes.
        const std::size_t piece = went == 0 && rest.size() <= PIPE_BUF ? rest.size() : std::min(rest.size(), kPiece);
        const WriteResult result = write_until(fd_, rest.substr(0, piece), kNoDeadline, write_fn_);
        if (result.written > 0) {
            went += result.written;
            progress = std::chrono::steady_clock::now();
            pause = 10ms;
            {
                std::lock_guard lock(mutex_);
                written_ += result.written;
                progress_ = progress;
                failure_ = 0;
            }
            idle_.notify_all();
        }
        if (result.error == 0) continue;
        error = result.error;
        if (gone_for_good(fd_, error) || std::chrono::steady_clock::now() - progress >= kStallWindow) return went;
        // A disk that fills and frees again: the same write, a little later.
        std::unique_lock lock(mutex_);
        failure_ = error;
        if (wake_.wait_for(lock, pause, [this] { return stop_; })) return went;
        pause = std::min(pause * 2, std::chrono::milliseconds(250));
    }
    return went;
}

void LineWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
        if (queue_.empty()) return;
        std::string line = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        auto progress = std::chrono::steady_clock::now();
        progress_ = progress;
        failure_ = 0;
        lock.unlock();
        int error = 0;
        // The piece of a line given up before ends first, so that this line
        // reaches the reader as a line of its own.
        if (fragment_open_ && write_line("\n", progress, error) == 1) fragment_open_ = false;
        {
            std::lock_guard hold(mutex_);
            line_start_ = written_;
        }
        const std::size_t went = fragment_open_ ? 0 : write_line(line, progress, error);
        if (went == line.size()) {
            cut_told_ = false;  // the episode of failures, if any, is over
        } else if (!reader_gone(error)) {
            // A hung-up terminal is told too: standard error may be elsewhere.
            if (went > 0) fragment_open_ = true;
            // At the end, `finish` tells it.
            lock.lock();
            const bool ending = stop_ || closing_;
            lock.unlock();
            if (!cut_told_ && !ending) {
                cut_told_ = true;
                tell_cut(went > 0, given_up_why(error));
            }
        }
        lock.lock();
        queued_bytes_ -= line.size();
        if (queue_.empty() && dropped_ > 0 && !closing_) {
            // The reader has caught up: the episode is over, and told once.
            // Not idle until told, so that no one waiting for the writer to
            // be done misses the line the report may queue here.
            const std::size_t dropped = dropped_;
            dropped_ = 0;
            lock.unlock();
            try {
                if (report_) report_(dropped);
            } catch (...) {
                // Out of memory: the report is lost, the writer goes on.
            }
            lock.lock();
        }
        writing_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

LineWriter& diagnostics() {
    // Never destroyed, as a writer whose thread may sit in a write until the
    // process ends must be.
    static LineWriter* writer = new LineWriter(
        error_fd(), kDiagnosticsQueueLimit,
        [](std::size_t dropped) { diagnostics().write(dropped_line("error", "line", dropped)); },
        [](bool begun, std::string_view why) { diagnostics().write(cut_line("error", "line", begun, why)); });
    return *writer;
}

LineWriter& command_output() {
    static LineWriter* writer = new LineWriter(
        command_fd(), kCommandQueueLimit,
        [](std::size_t dropped) { diagnostics().write(dropped_line("output", "command line", dropped)); },
        [](bool begun, std::string_view why) { diagnostics().write(cut_line("output", "command line", begun, why)); });
    return *writer;
}

void tell(std::initializer_list<std::string_view> parts) noexcept {
    try {
        std::string line;
        for (std::string_view part : parts) line += part;
        line += '\n';
        diagnostics().write(std::move(line));
    } catch (...) {
        // Out of memory: a diagnostic is the first thing to go.
    }
}

void drain_output(LineWriter& commands, LineWriter& diagnostics, std::chrono::milliseconds timeout,
                  std::chrono::steady_clock::time_point requested) {
    using std::chrono::steady_clock;
    const auto bound = requested + kLineInFlightBound;
    // The bound's last moment is kept for the reports of what standard
    // output gave up, which a line in flight may otherwise leave no time.
    const auto commands_bound = bound - kEndReportsMoment;
    // A loop slow to get back from the end's request has used up some of the
    // bound: the queue gets no more of it than the line in flight.
    const auto end = std::min(steady_clock::now() + timeout, commands_bound);
    // Standard output first: its reports go to standard error.
    const std::size_t dropped = commands.finish(end, commands_bound);
    if (dropped > 0) diagnostics.write(dropped_line("output", "command line", dropped));
    // Standard error's lines had the drain too, its reports at least their
    // moment, and none of them more than the bound: what is not out by then
    // is given up.
    const auto until = std::min(std::max(end, steady_clock::now() + kEndReportsMoment), bound);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
    diagnostics.wait_idle_for(std::max(left, std::chrono::milliseconds(0)));
}

void drain_output(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point requested) {
    drain_output(command_output(), diagnostics(), timeout, requested);
}

}  // namespace morvo
