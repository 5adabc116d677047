// What interrupt.cpp asks of each platform twin.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace platform::detail {

// Starts watching for the interrupt signals/events; on one, run_cleanup()
// and then run_after_cleanup() run and the process ends as the signal would
// have ended it. An error when the watch cannot be started (POSIX: no
// thread for it); then nothing is changed.
Result<void> start_interrupt_watch();

// Whether an interrupt signal has arrived that the watcher has not taken
// yet: a signal sent to the whole process group (a terminal's Ctrl+C) may end
// a tool run before the watcher runs, and what follows is its consequence
// all the same.
bool interrupt_pending() noexcept;

// Marks the interrupt as under way (interrupt_under_way()); called first.
void begin_interrupt() noexcept;

// Runs the steps given to after_interrupt_cleanup, once.
void run_after_cleanup(std::string_view signal) noexcept;

}  // namespace platform::detail
