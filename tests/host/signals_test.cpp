// The end signals, each case in a forked child of its own (the state is the
// process's): one that comes at any moment after they are held waits for the
// descriptor, one that came in ignored stays ignored, and what the child
// starts inherits either the mask it was given or, started as the web
// engine starts its processes, the signals blocked.
#include "signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "case_name.hpp"
#include "child.hpp"

namespace morvo {
namespace {

using test::fork_cat;
using test::in_child;
using test::posix_spawn_cat;
using test::Spawn;

/// A known start: SIGUSR1 blocked, SIGHUP ignored (as under nohup), the
/// others at their defaults; then the signals held, as the pre-initialiser
/// does.
void given_then_held() {
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGTTIN, SIGTTOU}) signal(sig, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    hold_end_signals();
}

bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

/// Sends the process `sig` from a thread of its own, as a signal that comes
/// while other threads run.
void send_from_thread(int sig) {
    std::thread([sig] { kill(getpid(), sig); }).join();
}

struct EndCase {
    const char* what;
    std::string (*body)();
    const char* ends = "";  ///< what `in_child` tells
    /// The case needs the handler to change the mask its thread returns to.
    /// ThreadSanitizer runs a handler later, on a copy of that context, so
    /// such a change is lost under it and the signal goes round for ever.
    bool edits_the_context = false;
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

class EndSignals : public testing::TestWithParam<EndCase> {};

TEST_P(EndSignals, WaitForTheDescriptor) {
    if (GetParam().edits_the_context && kThreadSanitizer) GTEST_SKIP() << "a handler's context is a copy under TSan";
    EXPECT_EQ(in_child(GetParam().body), GetParam().ends) << GetParam().what;
}

std::string readable_or_not(int fd) { return readable_within(fd, 5000) ? "" : "not readable"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, EndSignals,
    testing::Values(
        EndCase{"SIGTERM between the pre-initialiser and main is kept",
                [] {
                    given_then_held();
                    kill(getpid(), SIGTERM);
                    return readable_or_not(take_signals());
                }},
        EndCase{"SIGINT while threads run",
                [] {
                    given_then_held();
                    const int fd = take_signals();
                    if (readable_within(fd, 0)) return std::string("readable before any signal");
                    send_from_thread(SIGINT);
                    return readable_or_not(fd);
                }},
        EndCase{"SIGHUP that came in ignored stays ignored, and SIGTERM still ends",
                [] {
                    given_then_held();
                    const int fd = take_signals();
                    send_from_thread(SIGHUP);
                    if (readable_within(fd, 200)) return std::string("readable after the ignored SIGHUP");
                    struct sigaction now {};
                    sigaction(SIGHUP, nullptr, &now);
                    if (now.sa_handler != SIG_IGN) return std::string("SIGHUP no longer ignored");
                    send_from_thread(SIGTERM);
                    return readable_or_not(fd);
                }},
        EndCase{"SIGTERM within the given mask",
                [] {
                    given_then_held();
                    const int fd = take_signals();
                    with_given_mask([] { kill(getpid(), SIGTERM); });
                    return readable_or_not(fd);
                }},
        EndCase{"SIGTERM taken by a thread started within the given mask",
                [] {
                    given_then_held();
                    const int fd = take_signals();
                    // The only thread that has them open, alive until the
                    // descriptor is read: had it ended first, the signal
                    // could have reached the descriptor only by its end.
                    int release[2];
                    if (::pipe(release) != 0) return std::string("no pipe");
                    std::thread opened;
                    with_given_mask([&] {
                        opened = std::thread([fd = release[0]] { readable_within(fd, 10000); });
                    });
                    kill(getpid(), SIGTERM);
                    const std::string result = readable_or_not(fd);
                    if (::write(release[1], "x", 1) != 1) return std::string("no release");
                    opened.join();
                    return result;
                },
                "", true},
        EndCase{"no descriptor to be had: SIGTERM ends the process as in any program",
                [] {
                    given_then_held();
                    const rlimit none{0, 0};
                    setrlimit(RLIMIT_NOFILE, &none);
                    if (take_signals() >= 0) return std::string("a descriptor after all");
                    kill(getpid(), SIGTERM);
                    ::poll(nullptr, 0, 5000);
                    return std::string("still running");
                },
                "killed by signal 15"}),
    [](const testing::TestParamInfo<EndCase>& info) { return test::case_name(info.param.what, info.index); });

constexpr unsigned long long bit(int sig) { return 1ull << (sig - 1); }
constexpr unsigned long long kWatched =
    bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP) | bit(SIGPIPE) | bit(SIGTTIN) | bit(SIGTTOU) | bit(SIGUSR1);
/// What `given_then_held` gave, and what the held signals add to it.
constexpr unsigned long long kGivenBlocked = bit(SIGUSR1);
constexpr unsigned long long kGivenIgnored = bit(SIGHUP);
constexpr unsigned long long kHeldBlocked = kGivenBlocked | bit(SIGTERM) | bit(SIGINT);
constexpr unsigned long long kHeldIgnored = kGivenIgnored | bit(SIGPIPE) | bit(SIGTTIN) | bit(SIGTTOU);

/// As libdbus starts its helpers: the caller's mask read before the fork is
/// set again in the child, over whatever the fork handlers did.
pid_t fork_with_callers_mask(int out, const char* file) {
    pid_t pid = -1;
    with_given_mask([&] {
        sigset_t callers;
        pthread_sigmask(SIG_SETMASK, nullptr, &callers);
        pid = ::fork();
        if (pid == 0) {
            pthread_sigmask(SIG_SETMASK, &callers, nullptr);
            ::dup2(out, STDOUT_FILENO);
            ::execl("/bin/cat", "cat", file, nullptr);
            _exit(127);
        }
    });
    return pid;
}

/// The blocked and ignored signals, of those watched, that `spawn`'s child
/// shows, or "" on failure.
std::string inherited(Spawn spawn) {
    const std::string text = test::output_of(spawn, "/proc/self/status");
    const auto field = [&](const char* name) {
        const std::size_t at = text.find(name);
        return at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + std::strlen(name), nullptr, 16);
    };
    char shown[64];
    std::snprintf(shown, sizeof shown, "blocked %llx ignored %llx", field("SigBlk:") & kWatched,
                  field("SigIgn:") & kWatched);
    return shown;
}

std::string expected(unsigned long long blocked, unsigned long long ignored) {
    char shown[64];
    std::snprintf(shown, sizeof shown, "blocked %llx ignored %llx", blocked, ignored);
    return shown;
}

struct SpawnCase {
    const char* what;
    Spawn spawn;
    bool held;  ///< started as the engine's processes are: the signals blocked
};

class Inheritance : public testing::TestWithParam<SpawnCase> {};

TEST_P(Inheritance, OnlyTheEnginesProcessesKeepTheSignalsBlocked) {
    const SpawnCase& c = GetParam();
    const std::string want = c.held ? expected(kHeldBlocked, kHeldIgnored) : expected(kGivenBlocked, kGivenIgnored);
    EXPECT_EQ(in_child([&] {
                  given_then_held();
                  take_signals();
                  return inherited(c.spawn);
              }),
              want)
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Inheritance,
    testing::Values(SpawnCase{"forked, as GLib spawns", &fork_cat, false},
                    SpawnCase{"forked with the caller's mask, as libdbus spawns", &fork_with_callers_mask, false},
                    SpawnCase{"posix_spawn, as the web engine starts its processes", &posix_spawn_cat, true}),
    [](const testing::TestParamInfo<SpawnCase>& info) { return test::case_name(info.param.what, info.index); });

}  // namespace
}  // namespace morvo
