#include "signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace morvo {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<bool> g_requested{false};
int g_wake[2] = {-1, -1};

std::mutex g_mutex;
std::function<void()> g_end;

void on_signal(int) {
    const int saved = errno;
    g_requested.store(true);
    const char byte = 0;
    if (::write(g_wake[1], &byte, 1) < 0) {
        // The pipe is full: a wake-up is already waiting.
    }
    errno = saved;
}

void watch(sigset_t set) {
    // The one thread that takes the signals.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        char buf[64];
        const ssize_t got = ::read(g_wake[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::function<void()> end;
        {
            std::lock_guard lock(g_mutex);
            end = g_end;
        }
        if (end) end();
    }
}

sigset_t g_taken;
bool g_held = false;

}  // namespace

void hold_end_signals() {
    if (g_held) return;
    sigemptyset(&g_taken);
    for (int sig : kEndSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        sigaddset(&g_taken, sig);
    }
    // Blocked before anything else: one that comes now waits for the handler.
    pthread_sigmask(SIG_BLOCK, &g_taken, nullptr);
    g_held = true;
}

void take_end_signals() {
    hold_end_signals();
    const sigset_t set = g_taken;
    if (pipe2(g_wake, O_CLOEXEC) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    fcntl(g_wake[1], F_SETFL, fcntl(g_wake[1], F_GETFL) | O_NONBLOCK);
    struct sigaction act {};
    act.sa_handler = &on_signal;
    act.sa_mask = set;
    act.sa_flags = SA_RESTART;
    for (int sig : kEndSignals) {
        if (sigismember(&set, sig)) sigaction(sig, &act, nullptr);
    }
    try {
        std::thread(&watch, set).detach();
    } catch (...) {
        // No watcher: the main thread takes them, and the request is kept.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

bool end_requested() { return g_requested.load(); }

void on_end_signal(std::function<void()> end) {
    {
        std::lock_guard lock(g_mutex);
        g_end = end;
    }
    if (end && end_requested()) end();
}

}  // namespace morvo
