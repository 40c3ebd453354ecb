// The command lines' way to the producer: written at once when the
// descriptor can take them without waiting, else queued and written by a
// thread of the writer's own, so that a producer that stops reading never
// stalls the windows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morvo {

class LineWriter {
public:
    /// Lines go to `fd`; at most `limit` bytes wait in the queue (a longer
    /// line only when it is the only one), and the line that reports dropped
    /// ones goes to `report_fd`.
    LineWriter(int fd, std::size_t limit, int report_fd);
    /// Waits for the writer thread, which must not be stuck on a full pipe
    /// then: drain the pipe or close its reader first.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// Hands one whole line (its LF included) on, in order with the lines
    /// before it, and returns without waiting for the reader. Written at once
    /// when the descriptor takes it whole now, queued otherwise, dropped when
    /// the queue is full. Write failures (a closed pipe) drop it silently.
    /// Never throws.
    void write(std::string line);

    /// Lines dropped so far in the present episode of a full queue.
    std::size_t dropped() const;

    /// Waits until no line waits in the queue or is being written.
    void wait_idle();

private:
    bool writable_now(std::size_t size) const;
    void run();
    void report(std::size_t dropped) const;

    const int fd_;
    const std::size_t limit_;
    const int report_fd_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;  ///< the queue's lines and the one being written
    bool writing_ = false;          ///< the thread holds a line taken from the queue
    std::size_t dropped_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

/// The writer of standard output: fd 1, a 1 MiB queue, reports on fd 2.
/// Lives for the whole process.
LineWriter& command_output();

/// Writes all of `bytes` to `fd`, going on after partial writes and signals
/// and waiting for room on a non-blocking descriptor. Any other failure drops
/// the rest.
void write_all(int fd, std::string_view bytes);

}  // namespace morvo
