// What the host writes while it runs: command lines to the producer on
// standard output and its own diagnostics on standard error. Every line is
// handed to a thread of the writer's own, so that a reader that stops taking
// them (a full pipe, a terminal nobody reads) never stalls the windows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morvo {

class LineWriter {
public:
    /// Told, on the writer's thread, how many lines an episode of a full
    /// queue dropped, once the reader has caught up with the rest.
    using DropReport = std::function<void(std::size_t dropped)>;

    /// Lines go to `fd`; at most `limit` bytes wait in the queue (a longer
    /// line only when it is the only one).
    LineWriter(int fd, std::size_t limit, DropReport report);
    /// Waits for the writer thread, which must not be stuck on a full pipe
    /// then: drain the pipe or close its reader first.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// Hands one whole line (its LF included) to the writer's thread, in
    /// order with the lines before it, and returns without touching the
    /// descriptor. Dropped when the queue is full; write failures (a closed
    /// pipe) drop it silently. Never throws.
    void write(std::string line);

    /// The process is about to end: waits until `deadline` for the queue to
    /// empty, then gives up the lines not yet begun and finishes the one being
    /// written for as long as the reader takes some of it at least every
    /// `stall`. Takes no line after. Returns the lines given up and dropped.
    std::size_t finish(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds stall);

    /// Lines dropped so far in the present episode of a full queue.
    std::size_t dropped() const;

    /// Waits until no line waits in the queue or is being written.
    void wait_idle();
    /// The same, for at most `timeout`; false if lines were still waiting.
    bool wait_idle_for(std::chrono::milliseconds timeout);

private:
    void run();
    bool idle() const { return queue_.empty() && !writing_; }

    const int fd_;
    const std::size_t limit_;
    const DropReport report_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;  ///< the queue's lines and the one being written
    bool writing_ = false;          ///< the thread holds a line taken from the queue
    std::size_t dropped_ = 0;
    std::atomic<std::uint64_t> written_{0};  ///< bytes the descriptor has taken
    bool closing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

/// The line that tells that `dropped` lines (`noun`, singular) meant for
/// standard `stream` ("output", "error") were dropped, LF included.
std::string dropped_line(std::string_view stream, std::string_view noun, std::size_t dropped);

/// The writer of standard output: `command_fd()`, a 1 MiB queue, drops told on
/// `diagnostics()`. Lives for the whole process.
LineWriter& command_output();

/// The writer of the host's own lines to standard error: `error_fd()`, a 64 KiB
/// queue, drops told on itself. Lives for the whole process. A report that
/// ends the process (a panic) is written directly instead, so it is not lost.
LineWriter& diagnostics();

/// Hands one line of the host's own, `parts` and an LF, to `diagnostics()`.
/// Never waits, never throws.
void tell(std::initializer_list<std::string_view> parts) noexcept;

/// The process is about to end: gives the lines still waiting for standard
/// output and standard error up to `timeout` to get out; a command line begun
/// by then is finished while standard output takes it (it stalls no longer
/// than `timeout`). The lines given up are told in one line on standard error.
void drain_output(std::chrono::milliseconds timeout);

/// How long a report that ends the process may wait for standard error.
inline constexpr int kEndingReportBoundMs = 2000;

/// A report that ends the process, written to `fd` piece by piece: what the
/// descriptor takes within `kEndingReportBoundMs` of the first such report's
/// start, never longer, whether anyone reads it or not. Allocates nothing and uses only calls that
/// are safe in a signal handler. Its end puts the descriptor's flags back.
class EndingReport {
public:
    explicit EndingReport(int fd) noexcept;
    ~EndingReport();
    EndingReport(const EndingReport&) = delete;
    EndingReport& operator=(const EndingReport&) = delete;
    void write(std::string_view bytes) noexcept;

private:
    const int fd_;
    const int flags_;
    const long long deadline_ms_;
};

/// Writes all of `bytes` to `fd`, going on after partial writes and signals
/// and waiting for room on a non-blocking descriptor. Any other failure drops
/// the rest.
void write_all(int fd, std::string_view bytes);

}  // namespace morvo
