// Interrupts on POSIX: the signals are blocked in every thread and taken by
// one watcher thread with sigwait(), so the cleanup runs as ordinary code
// (it may lock and allocate), never inside an asynchronous handler.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/detail/interrupt.hpp"
#include "platform/interrupt.hpp"

namespace platform {

namespace {

// The interrupt signals this process acts on: those a terminal or a job's
// time limit sends, and the others whose default action ends a process
// without a core dump and which a tool may send it (SIGUSR1, SIGUSR2,
// SIGALRM): each is cleaned up after as SIGTERM is. One that the parent set to be
// ignored (nohup ignores SIGHUP; a shell ignores SIGINT and SIGQUIT in a
// background job of a script) stays ignored: it is neither blocked nor
// waited for, since a blocked signal stays pending even when ignored and
// sigwait() would take it.
constexpr int interrupt_list[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

sigset_t interrupt_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int sig : interrupt_list) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaddset(&set, sig);
    }
    return set;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        default: return "a signal";
    }
}

// The signals the watcher waits for, once it has started.
sigset_t watched_set;
std::atomic<bool> watching{false};

}  // namespace

void ignore_broken_pipe_signal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

void default_child_signal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
}

namespace detail {

bool interrupt_pending() noexcept {
    if (!watching.load()) return false;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (const int sig : interrupt_list) {
        if (::sigismember(&watched_set, sig) == 1 && ::sigismember(&pending, sig) == 1) return true;
    }
    return false;
}

Result<void> start_interrupt_watch() {
    const sigset_t set = interrupt_signals();
    watched_set = set;
    watching.store(true);
    // Blocked here, so in every thread started from now on; children get an
    // empty mask from their start.
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
    std::thread watcher;
    try {
        watcher = std::thread([set] {
            int sig = 0;
            while (::sigwait(&set, &sig) != 0) {
            }
            begin_interrupt();
            run_cleanup();
            run_after_cleanup(signal_name(sig));
            // End by the same signal: default action (a core dump for SIGQUIT,
            // where enabled), unblocked in this thread, raised at this thread.
            // The other threads keep it blocked, so it can only be delivered here.
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            ::sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
            sigset_t one;
            ::sigemptyset(&one);
            ::sigaddset(&one, sig);
            ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::pthread_kill(::pthread_self(), sig);
            // Not reached while the default action ends the process.
            ::_exit(128 + sig);
        });
    } catch (const std::system_error& e) {
        // No thread to be had (a process limit, say): nothing watches, so
        // the signals act as they did before.
        watching.store(false);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return Error::from_error_code(e.code());
    }
    watcher.detach();
    return {};
}

}  // namespace detail
}  // namespace platform
