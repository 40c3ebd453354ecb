#include "output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>

#include "streams.hpp"

namespace morvo {

namespace {

constexpr std::size_t kCommandQueueLimit = 1024 * 1024;
constexpr std::size_t kDiagnosticsQueueLimit = 64 * 1024;

}  // namespace

std::string dropped_line(std::string_view stream, std::string_view noun, std::size_t dropped) {
    const bool one = dropped == 1;
    return "morvo: " + std::to_string(dropped) + " " + std::string(noun) + (one ? " was" : "s were") +
           " dropped: standard " + std::string(stream) + " did not take " + (one ? "it" : "them") + "\n";
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A producer may hand us a non-blocking pipe; wait for room rather
            // than cut a line in two.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            if (p.revents & (POLLERR | POLLNVAL)) return;
        } else {
            return;
        }
    }
}

namespace {

long long now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/// When the first report that ends the process must be done. A later one
/// shares it: GLib may log more than one message it treats as fatal before
/// it ends the process, and the way out is bounded as a whole.
std::atomic<long long> g_ending_deadline_ms{0};

long long ending_deadline_ms() noexcept {
    long long expected = 0;
    const long long mine = now_ms() + kEndingReportBoundMs;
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

void EndingReport::write(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        const long long left = deadline_ms_ - now_ms();
        if (left <= 0) return;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) == 0) return;
        if (p.revents & (POLLERR | POLLNVAL)) return;
    }
}

LineWriter::LineWriter(int fd, std::size_t limit, DropReport report)
    : fd_(fd), limit_(limit), report_(std::move(report)) {}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::size_t LineWriter::finish(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    idle_.wait_until(lock, deadline, [this] { return idle(); });
    closing_ = true;
    const std::size_t dropped = dropped_ + queue_.size();
    for (const auto& line : queue_) queued_bytes_ -= line.size();
    queue_.clear();
    dropped_ = 0;
    // The line being written is finished while the reader keeps taking it: a
    // cut line is not a command the producer can read.
    for (std::uint64_t seen = written_; writing_; seen = written_) {
        if (!idle_.wait_for(lock, stall, [&] { return !writing_ || written_ != seen; })) break;
    }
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

void LineWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
        if (queue_.empty()) return;
        std::string line = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        // A piece at a time, so that the end can tell a reader that is slow
        // from one that takes nothing. Pieces of PIPE_BUF keep a line that
        // fits in one write in one.
        for (std::string_view rest = line; !rest.empty();) {
            const std::string_view piece = rest.substr(0, PIPE_BUF);
            write_all(fd_, piece);  // may wait as long as the reader takes
            rest.remove_prefix(piece.size());
            written_ += piece.size();
            idle_.notify_all();
        }
        lock.lock();
        writing_ = false;
        queued_bytes_ -= line.size();
        if (!queue_.empty()) continue;
        if (dropped_ > 0 && !closing_) {
            // The reader has caught up: the episode is over, and told once.
            const std::size_t dropped = dropped_;
            dropped_ = 0;
            lock.unlock();
            try {
                if (report_) report_(dropped);
            } catch (...) {
                // Out of memory: the report is lost, the writer goes on.
            }
            lock.lock();
            if (!queue_.empty()) continue;  // the report may have queued a line here
        }
        idle_.notify_all();
    }
}

LineWriter& diagnostics() {
    // Never destroyed, as a writer whose thread may sit in a write until the
    // process ends must be.
    static LineWriter* writer = new LineWriter(error_fd(), kDiagnosticsQueueLimit, [](std::size_t dropped) {
        diagnostics().write(dropped_line("error", "line", dropped));
    });
    return *writer;
}

LineWriter& command_output() {
    static LineWriter* writer = new LineWriter(command_fd(), kCommandQueueLimit, [](std::size_t dropped) {
        diagnostics().write(dropped_line("output", "command line", dropped));
    });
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

void drain_output(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Standard output first: its drop report goes to standard error.
    const std::size_t dropped = command_output().finish(end, timeout);
    if (dropped > 0) diagnostics().write(dropped_line("output", "command line", dropped));
    // A line in flight may have used up the time; the report gets a moment.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    diagnostics().wait_idle_for(std::max(left, std::chrono::milliseconds(100)));
}

}  // namespace morvo
