#include "signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace morvo {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

/// Ignored while Morvo runs, for reasons of its own: a producer that closes
/// its end must never kill us through a write; and run as a background job of
/// a terminal, a read of it (or a write, with tostop) would stop the whole
/// process: the read fails instead, which ends the pump, and the write goes out.
constexpr int kIgnored[] = {SIGPIPE, SIGTTIN, SIGTTOU};

/// Every signal whose disposition Morvo changes, the end signals first.
constexpr int kChanged[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGTTIN, SIGTTOU};

bool g_held = false;
/// The end signals that did not come in ignored.
sigset_t g_taken;
/// What the process was given, for the processes it forks.
sigset_t g_given_mask;
struct sigaction g_given_actions[std::size(kChanged)];

/// In a forked child, before it runs anything else: only calls that are safe
/// there (the parent has other threads).
void give_back_signals() {
    for (std::size_t i = 0; i < std::size(kChanged); ++i) sigaction(kChanged[i], &g_given_actions[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &g_given_mask, nullptr);
}

/// An end signal taken by a thread that had them open (within
/// `with_given_mask`, or started there): that thread blocks them from its
/// return on, as the mask in `context` is the one it returns to, and the
/// signal is sent again, to wait for the descriptor.
void keep_for_the_loop(int sig, siginfo_t*, void* context) {
    const int saved = errno;
    sigset_t& mask = static_cast<ucontext_t*>(context)->uc_sigmask;
    sigorset(&mask, &mask, &g_taken);
    kill(getpid(), sig);
    errno = saved;
}

}  // namespace

void hold_end_signals() {
    if (g_held) return;
    sigemptyset(&g_taken);
    for (std::size_t i = 0; i < std::size(kChanged); ++i) sigaction(kChanged[i], nullptr, &g_given_actions[i]);
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
        const struct sigaction& given = g_given_actions[i];
        if (!(given.sa_flags & SA_SIGINFO) && given.sa_handler == SIG_IGN) continue;
        sigaddset(&g_taken, kEndSignals[i]);
    }
    // Blocked before anything else: one that comes now stays pending.
    pthread_sigmask(SIG_BLOCK, &g_taken, &g_given_mask);
    g_held = true;
}

int take_signals() {
    hold_end_signals();
    for (int sig : kIgnored) signal(sig, SIG_IGN);
    const int fd = signalfd(-1, &g_taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        // With nothing to read them, blocked signals would never end Morvo.
        pthread_sigmask(SIG_UNBLOCK, &g_taken, nullptr);
        return fd;
    }
    struct sigaction keep {};
    keep.sa_sigaction = &keep_for_the_loop;
    keep.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&keep.sa_mask);
    for (int sig : kEndSignals) {
        if (sigismember(&g_taken, sig)) sigaction(sig, &keep, nullptr);
    }
    // The engine's processes come from posix_spawn, which runs no fork
    // handler: they keep the end signals blocked.
    pthread_atfork(nullptr, nullptr, &give_back_signals);
    return fd;
}

void with_given_mask(const std::function<void()>& fn) {
    sigset_t held;
    pthread_sigmask(SIG_SETMASK, &g_given_mask, &held);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{held};
    fn();
}

}  // namespace morvo
