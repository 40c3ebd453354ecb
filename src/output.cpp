#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "streams.hpp"

namespace morvo {

namespace {

constexpr std::size_t kCommandQueueLimit = 1024 * 1024;
constexpr std::size_t kDiagnosticsQueueLimit = 64 * 1024;

}  // namespace

std::string dropped_line(std::string_view stream, std::string_view noun, std::size_t dropped) {
    return "morvo: standard " + std::string(stream) + " was not being read; " + std::to_string(dropped) + " " +
           std::string(noun) + (dropped == 1 ? " was" : "s were") + " dropped\n";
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

void LineWriter::write(std::string line) {
    // Even a descriptor that poll shows ready may make a write wait: a
    // terminal takes a line only as fast as its reader, and a pipe shared
    // with another writer can fill between the poll and the write. So the
    // caller never writes; the thread does, and may wait as long as it must.
    const std::size_t size = line.size();
    std::lock_guard lock(mutex_);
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
        write_all(fd_, line);  // may wait as long as the reader takes
        lock.lock();
        writing_ = false;
        queued_bytes_ -= line.size();
        if (!queue_.empty()) continue;
        if (dropped_ > 0) {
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
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    };
    // Standard output first: a drop report it makes goes to standard error.
    command_output().wait_idle_for(left());
    diagnostics().wait_idle_for(left());
}

}  // namespace morvo
