// What the host writes while it runs: command lines to the producer on
// standard output and its own diagnostics on standard error. Every line is
// handed to a thread of the writer's own, so that a reader that stops taking
// them (a full pipe, a terminal nobody reads) never stalls the windows.
#pragma once

#include <sys/types.h>
#include <unistd.h>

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

/// How the writers write: ::write, or a test's stand-in for it.
using WriteFunction = ssize_t (*)(int fd, const void* bytes, std::size_t size);

class LineWriter {
public:
    /// Told, on the writer's thread, how many lines an episode of a full
    /// queue dropped, once the reader has caught up with the rest.
    using DropReport = std::function<void(std::size_t dropped)>;
    /// Told once per episode of failed writes, and at the end, that a line was
    /// given up after some of its bytes went (`begun`) or before any did, and
    /// why ("failed: No space left on device").
    using CutReport = std::function<void(bool begun, std::string_view why)>;

    /// Lines go to `fd` through `write_fn`; at most `limit` bytes wait in the
    /// queue (a longer line only when it is the only one).
    LineWriter(int fd, std::size_t limit, DropReport report, CutReport cut = nullptr,
               WriteFunction write_fn = ::write);
    /// Waits for the writer thread, which must not be stuck on a full pipe
    /// then: drain the pipe or close its reader first.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// Hands one whole line (its LF included) to the writer's thread, in
    /// order with the lines before it, and returns without touching the
    /// descriptor. Dropped when the queue is full or the reader has closed
    /// its end. A failed write, or one that takes nothing, is tried again for
    /// as long as `kStallWindow` since the descriptor last took a byte; then
    /// the line is given up and, if some of it went, the next line begins
    /// with an LF of its own. Only a terminal that has hung up (EIO, and
    /// isatty fails with EIO too) gives the line up at once. Never throws.
    void write(std::string line);

    /// The process is about to end: waits until `drain` for the queue to
    /// empty, then gives up the lines not yet begun and finishes the one being
    /// written for as long as the descriptor takes some of it at least every
    /// `kStallWindow`, until `bound` at the latest (a line given up then is
    /// told to the cut report). Takes no line after. Returns the lines given
    /// up and dropped.
    std::size_t finish(std::chrono::steady_clock::time_point drain, std::chrono::steady_clock::time_point bound);

    /// Lines dropped so far in the present episode of a full queue.
    std::size_t dropped() const;

    /// Waits until no line waits in the queue or is being written.
    void wait_idle();
    /// The same, for at most `timeout`; false if lines were still waiting.
    bool wait_idle_for(std::chrono::milliseconds timeout);

    /// How long a line may go without the descriptor taking a byte of it
    /// before it is given up: a pipe frees room a page (4 KiB) at a time, so
    /// a reader of 1.4 KB/s lets the writer on only every 3 s.
    static constexpr std::chrono::milliseconds kStallWindow{3000};

private:
    void run();
    bool idle() const { return queue_.empty() && !writing_; }
    /// Writes `bytes` until all went, the descriptor failed for good or for
    /// `kStallWindow` since `progress` (when it last took a byte), or the
    /// writer is stopped; returns how many went, `error` the last failure.
    std::size_t write_line(std::string_view bytes, std::chrono::steady_clock::time_point& progress, int& error);
    void tell_cut(bool begun, std::string_view why);

    const int fd_;
    const std::size_t limit_;
    const DropReport report_;
    const CutReport cut_;
    const WriteFunction write_fn_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;  ///< the queue's lines and the one being written
    bool writing_ = false;          ///< the thread holds a line taken from the queue
    std::size_t dropped_ = 0;
    std::uint64_t written_ = 0;     ///< bytes the descriptor has taken
    std::uint64_t line_start_ = 0;  ///< `written_` when the line being written began
    std::chrono::steady_clock::time_point progress_;  ///< when that line began or last went on
    int failure_ = 0;               ///< why its last write failed, since it last went on
    bool closing_ = false;
    bool stop_ = false;
    // The writer thread's own.
    bool fragment_open_ = false;    ///< a line was given up part-way: the next begins with an LF
    bool cut_told_ = false;         ///< the present episode of failed writes has been told
    std::thread thread_;
};

/// The line that tells that `dropped` lines (`noun`, singular) meant for
/// standard `stream` ("output", "error") were dropped, LF included.
std::string dropped_line(std::string_view stream, std::string_view noun, std::size_t dropped);

/// The line that tells that a `noun` meant for standard `stream` was given
/// up, part-way (`begun`: "cut") or before its first byte ("lost"), and
/// `why`, LF included.
std::string cut_line(std::string_view stream, std::string_view noun, bool begun, std::string_view why);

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
/// by then is finished while standard output takes it. Nothing waits past
/// `kLineInFlightBound` after `requested` (when the end was asked for),
/// standard error included: a line in flight has the bound but its last
/// `kEndReportsMoment`, which standard error's reports of the lines given up
/// (one line for those not begun) get, and what standard error has not taken
/// by the bound is given up too.
void drain_output(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point requested);
/// The same for `commands`, whose lines given up are told on `diagnostics`.
void drain_output(LineWriter& commands, LineWriter& diagnostics, std::chrono::milliseconds timeout,
                  std::chrono::steady_clock::time_point requested);

/// How long after the end's request the end's writing may take: a command
/// line begun has all of it but the last `kEndReportsMoment`.
inline constexpr std::chrono::milliseconds kLineInFlightBound{10000};

/// The end of that bound kept for standard error's reports of what standard
/// output gave up: a line in flight may take the rest.
inline constexpr std::chrono::milliseconds kEndReportsMoment{100};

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

/// The time on the clock the writers' deadlines are read on (CLOCK_MONOTONIC),
/// in ms. Safe in a signal handler.
long long monotonic_ms() noexcept;

/// A deadline that never comes.
inline constexpr long long kNoDeadline = -1;

/// A write that took none of the bytes and gave no error: no errno, so that
/// nobody takes it for a failure of the descriptor (a hang-up, say).
inline constexpr int kNothingTaken = -1;

/// What one `write_until` did: how many bytes went, and why it stopped (0:
/// all went; ETIMEDOUT: the deadline came while the descriptor had no room;
/// `kNothingTaken`: a write returned 0; otherwise the failed write's errno).
struct WriteResult {
    std::size_t written;
    int error;
};

/// The writers' one loop: writes `bytes` to `fd` through `write_fn`, going on
/// after partial writes and signals, and waiting for room on a non-blocking
/// descriptor until `deadline_ms` (`monotonic_ms()`; `kNoDeadline`: as long
/// as it takes). Stops at the first other failure. Allocates nothing and uses
/// only calls that are safe in a signal handler.
WriteResult write_until(int fd, std::string_view bytes, long long deadline_ms,
                        WriteFunction write_fn = ::write) noexcept;

}  // namespace morvo
