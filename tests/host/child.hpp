// Child processes for the tests whose state is the whole process's (signal
// dispositions, fork handlers, the environment): a body run in a forked child,
// and `cat` of a /proc file started as GLib and as the web engine start theirs.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

extern char** environ;

namespace morvo::test {

/// Runs `body` in a forked child; its text is what went wrong ("" when all
/// held). Returns that text, or how the child ended when it did not say.
inline std::string in_child(const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe(ends) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        // A signal that keeps coming back, or one never seen, ends it here.
        alarm(20);
        const std::string failure = body();
        if (::write(ends[1], failure.data(), failure.size()) < 0) _exit(2);
        _exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return text + "killed by signal " + std::to_string(WTERMSIG(status));
    return text;
}

/// Starts `cat file` with its output on `out`; its pid, or -1.
using Spawn = pid_t (*)(int out, const char* file);

/// Forked and exec'd, as GLib spawns.
inline pid_t fork_cat(int out, const char* file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::execl("/bin/cat", "cat", file, nullptr);
        _exit(127);
    }
    return pid;
}

/// As the web engine starts its processes: no fork handler runs.
inline pid_t posix_spawn_cat(int out, const char* file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    char cat[] = "cat";
    std::string path = file;
    char* argv[] = {cat, path.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// What `cat file`, started by `spawn`, wrote; "" when it could not start.
inline std::string output_of(Spawn spawn, const char* file) {
    int ends[2];
    if (::pipe(ends) != 0) return "";
    const pid_t pid = spawn(ends[1], file);
    ::close(ends[1]);
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(ends[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return text;
}

}  // namespace morvo::test
