// Morvo's entry: the application context built on a thread of its own, the
// two registrations, and the hand-over to the shell's window loop.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "commands.hpp"
#include "config/context.hpp"
#include "output.hpp"
#include "panic.hpp"
#include "pump.hpp"
#include "shell/assets.hpp"
#include "shell/shell.hpp"
#include "signals.hpp"
#include "streams.hpp"

namespace morvo {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
constexpr const char* kContextThreadName = "app-context";

struct ContextJob {
    const shell::AssetTable* assets;
    std::optional<config::Context> result;
};

/// The context construction failed: its report and the fixed line go
/// straight to the real standard error, and the process ends.
[[noreturn]] void context_panicked(const char* what) {
    // Piece by piece: what failed may have been an allocation.
    {
        EndingReport report(error_fd());
        for (const char* piece : {"thread '", kContextThreadName, "' panicked:\n", what, "\n",
                                  "morvo: the generated application context panicked during creation\n"}) {
            report.write(piece);
        }
    }
    _exit(101);
}

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    set_thread_name(kContextThreadName);
    try {
        job->result = config::make_context(*job->assets);
    } catch (const std::exception& e) {
        context_panicked(e.what());
    } catch (...) {
        context_panicked("an exception of unknown type");
    }
    return nullptr;
}

/// Runs the context construction on an 8 MiB stack and waits for it.
config::Context make_context_on_thread() {
    ContextJob job{&shell::page_assets(), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        panic("unable to create thread with 8MiB stack: " + os_error(rc));
    }
    pthread_setname_np(thread, kContextThreadName);
    pthread_join(thread, nullptr);
    return *job.result;
}

/// Started from a desktop, the standard streams may be closed outright. The
/// next file the toolkit opens (its display connection) would then land on
/// fd 0 and be read by the pump as if it were the producer; /dev/null in
/// their place reads as the end of input and takes writes without a trace.
void hold_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

/// Before any shared library's constructor: those run ahead of `main`, and the
/// web engine's starts a thread, which would take an end signal unblocked and
/// die of it.
void hold_signals_early(int, char**, char**) { hold_end_signals(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*const kHoldSignalsEarly)(int, char**, char**) =
    &hold_signals_early;

}  // namespace

void setup_hook(shell::AppHandle app) {
    try {
        std::thread pump([app = std::move(app)]() mutable { pump_stdin(std::move(app)); });
        pump.detach();
    } catch (const std::system_error& e) {
        panic("failed to spawn thread: " + os_error(e.code().value()));
    }
}

}  // namespace morvo

int main() {
    morvo::hold_standard_streams();
    // While only one thread of ours runs (the web engine's own, started as
    // its library loads, never reads the environment).
    morvo::shell::prepare_environment();
    // Held since the pre-initialisers; from here on the window loop reads them.
    const int end_signals = morvo::take_signals();
    // Before any other thread or library: from here on, what anything in the
    // process tree prints reaches the real standard error through a drain,
    // never the command stream.
    morvo::take_private_streams();
    morvo::set_thread_name("main");

    try {
        morvo::shell::Builder builder;
        builder.invoke_handler(&morvo::dispatch)
            .setup(&morvo::setup_hook)
            .end_when_readable(end_signals)
            // The desktop's helpers that the toolkit's start may launch
            // outlive Morvo: they must not inherit the end signals blocked.
            .around_toolkit_start(&morvo::with_given_mask);

        morvo::config::Context context = morvo::make_context_on_thread();
        const morvo::shell::Outcome outcome = builder.run(std::move(context));
        if (outcome.kind == morvo::shell::Outcome::Kind::ended) {
            // Lines chosen just before the end still reach the producer,
            // unless it has stopped reading: then they are lost, and the end
            // is not.
            morvo::drain_output(std::chrono::seconds(1), outcome.requested);
            // The stdin pump may still sit in a read; ending here, without
            // running static destructors under it, is the clean way out.
            _exit(0);
        }
        morvo::panic(outcome.kind == morvo::shell::Outcome::Kind::start_failed
                         ? "morvo: failed to start the window: " + outcome.failure
                         : outcome.failure);
    } catch (const std::exception& e) {
        // Left to itself an exception out of main aborts; a failed start-up
        // ends with a report and 101 whatever its cause.
        morvo::panic(e.what());
    }
}
