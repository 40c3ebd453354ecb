// The demo producer: starts Morvo with pipes, replays the fixture into it one
// event every 4200 ms in a loop from 2.5 s after the start, and prints every
// command line Morvo sends back.
//
//   demo_producer [MORVO_BINARY [FIXTURE]]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kInterval = std::chrono::milliseconds(4200);
/// Morvo drops the events that come before its pet page listens, a second or
/// so after start: the first one waits this long, so that it is seen.
constexpr auto kPageReady = std::chrono::milliseconds(2500);

volatile sig_atomic_t g_child = 0;

void forward_signal(int sig) {
    if (g_child > 0) kill(g_child, SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

std::vector<std::string> read_events(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> events;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line.compare(first, 2, "//") == 0) continue;
        events.push_back(line);
    }
    return events;
}

/// Waits `span`, watching Morvo; false once it has ended, its exit status in `status`.
bool wait_while_running(pid_t child, std::chrono::milliseconds span, int& status) {
    constexpr auto kStep = std::chrono::milliseconds(100);
    for (auto waited = std::chrono::milliseconds(0); waited < span; waited += kStep) {
        if (waitpid(child, &status, WNOHANG) == child) return false;
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* binary = argc > 1 ? argv[1] : MORVO_BINARY;
    const char* fixture = argc > 2 ? argv[2] : MORVO_FIXTURE;
    const std::vector<std::string> events = read_events(fixture);
    if (events.empty()) {
        std::fprintf(stderr, "demo_producer: no events in %s\n", fixture);
        return 2;
    }

    int to_morvo[2];
    int from_morvo[2];
    if (pipe(to_morvo) != 0 || pipe(from_morvo) != 0) {
        std::perror("demo_producer: pipe");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("demo_producer: fork");
        return 2;
    }
    if (child == 0) {
        dup2(to_morvo[0], 0);
        dup2(from_morvo[1], 1);
        close(to_morvo[0]);
        close(to_morvo[1]);
        close(from_morvo[0]);
        close(from_morvo[1]);
        signal(SIGPIPE, SIG_DFL);
        execl(binary, binary, static_cast<char*>(nullptr));
        std::perror("demo_producer: exec");
        _exit(127);
    }
    g_child = child;
    signal(SIGINT, forward_signal);
    signal(SIGTERM, forward_signal);
    close(to_morvo[0]);
    close(from_morvo[1]);

    // Morvo's commands come back on their own schedule: read them aside.
    std::thread reader([fd = from_morvo[0]] {
        FILE* in = fdopen(fd, "r");
        if (!in) return;
        char* line = nullptr;
        std::size_t cap = 0;
        while (getline(&line, &cap, in) > 0) {
            std::printf("command from morvo: %s", line);
            std::fflush(stdout);
        }
        free(line);
        fclose(in);
    });

    std::printf("demo_producer: replaying %zu events from %s into %s\n", events.size(), fixture, binary);
    std::fflush(stdout);
    int status = 0;
    bool running = wait_while_running(child, kPageReady, status);
    for (std::size_t i = 0; running; ++i) {
        const std::string& event = events[i % events.size()];
        if (!write_all(to_morvo[1], event + "\n")) break;
        running = wait_while_running(child, kInterval, status);
    }
    close(to_morvo[1]);
    // A write failed: Morvo no longer reads and is on its way out.
    if (running) waitpid(child, &status, 0);
    reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
