#include "output.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace morvo {

namespace {

constexpr std::size_t kCommandQueueLimit = 1024 * 1024;

}  // namespace

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A producer may hand us a non-blocking pipe; wait for room rather
            // than cut a command line in two.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
            if (p.revents & (POLLERR | POLLNVAL)) return;
        } else {
            return;
        }
    }
}

LineWriter::LineWriter(int fd, std::size_t limit, int report_fd) : fd_(fd), limit_(limit), report_fd_(report_fd) {}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool LineWriter::writable_now(std::size_t size) const {
    // A pipe that shows room takes a write of up to PIPE_BUF bytes whole and
    // at once; a longer line might have to wait, so the thread writes it.
    if (size > PIPE_BUF) return false;
    pollfd p{fd_, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // An error or a closed reader shows too: the write then fails at once.
    return ready > 0;
}

void LineWriter::write(std::string line) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && !writing_ && writable_now(line.size())) {
        std::string_view rest(line);
        for (;;) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
            if (rest.empty()) return;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // closed: dropped, as any failure
            break;
        }
        // Part of the line is out already: the rest goes first, whatever the limit.
        line.erase(0, line.size() - rest.size());
    } else if ((writing_ || !queue_.empty()) && queued_bytes_ + line.size() > limit_) {
        ++dropped_;
        return;
    }
    try {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
    } catch (...) {
        // No thread or no memory: the line is lost, and nothing else.
        return;
    }
    wake_.notify_one();
}

void LineWriter::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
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
            report(dropped);
            lock.lock();
        }
        idle_.notify_all();
    }
}

void LineWriter::report(std::size_t dropped) const {
    char text[160];
    const int n = std::snprintf(text, sizeof text,
                                "morvo: standard output was not being read; %zu command line%s dropped\n", dropped,
                                dropped == 1 ? " was" : "s were");
    if (n > 0) write_all(report_fd_, std::string_view(text, static_cast<std::size_t>(n)));
}

LineWriter& command_output() {
    // Never destroyed: its thread may sit in a write until the process ends.
    static LineWriter* writer = new LineWriter(STDOUT_FILENO, kCommandQueueLimit, STDERR_FILENO);
    return *writer;
}

}  // namespace morvo
