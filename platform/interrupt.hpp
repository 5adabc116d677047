// Ending cleanly when the user or a CI job stops the program: Ctrl+C,
// Ctrl+\ (SIGQUIT), a terminal hang-up, a time limit's SIGTERM, a closed console
// window.
#pragma once

#include <functional>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

// Writing into a pipe whose reader has gone becomes an error (EPIPE) instead
// of ending the process. No-op on Windows, where it always is.
void ignore_broken_pipe_signal();

// Sets SIGCHLD to its default action: one inherited as ignored would make
// the system reap every child by itself, so that no child could be waited
// for. No-op on Windows, which has no such signal.
void default_child_signal();

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (POSIX) or Ctrl+C,
// Ctrl+Break and console close (Windows) are handled on one thread of their
// own: it runs `cleanup` (through run_cleanup()), then ends the process by
// the same signal with its default action, so a shell sees the usual status
// (a core dump for SIGQUIT where enabled; Windows: exit status
// STATUS_CONTROL_C_EXIT). A POSIX signal that this process was started with
// set to be ignored (nohup, a background job) stays ignored and is not
// acted on; on Windows a Ctrl+C that the parent disabled never reaches the
// handler either. Call it first in main, before any other thread exists:
// every thread started later keeps those signals blocked. An error when the
// watch cannot be started (POSIX: the system gives no thread for it, as
// under a process limit); the signals then act as before.
Result<void> handle_interrupts(std::function<void()> cleanup);

// Adds `step` to what an interrupt runs after the cleanup, just before the
// process ends by it (steps run in the order they were added, on the
// interrupt's thread): a report of how far the program got, written once
// the runs are ended and the home is gone. `signal` names the interrupt:
// "SIGINT", "SIGTERM", "SIGHUP" or "SIGQUIT"; on Windows "Ctrl+C",
// "Ctrl+Break" or "console close". A step must not wait without a limit.
// Paths that end the process abruptly (run_cleanup) do not run the steps.
void after_interrupt_cleanup(std::function<void(std::string_view signal)> step);

// True once an interrupt has arrived (POSIX: from the moment its signal is
// pending, before the watcher has taken it): from before its cleanup until
// the process ends by it. What the program does meanwhile is a consequence of
// the interrupt (a run it ended fails), not a verdict to report.
bool interrupt_under_way();

// Runs the cleanup given to handle_interrupts, once: a second caller waits
// until the first has finished. For paths that end the process abruptly.
// Nothing happens when none was given.
void run_cleanup() noexcept;

}  // namespace platform
