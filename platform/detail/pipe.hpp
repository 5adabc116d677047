// What the neutral pipe code (pipe.cpp) asks of each platform twin
// (pipe_posix.cpp, pipe_win32.cpp). Not for users of the platform layer.
#pragma once

#include <mutex>
#include <optional>

#include "platform/pipe.hpp"

namespace platform {

struct ReadStop::State {
    mutable std::mutex mutex;
    std::optional<Deadline> when;
    // Becomes ready once a stop time was set, so that a waiting read wakes
    // up and looks at `when`. POSIX: a pipe, read end and write end;
    // Windows: one manual-reset event in `wake`, `wake_signal` unused.
    PipeEnd wake;
    PipeEnd wake_signal;
};

namespace detail {

// Opens the wake-up handles of a new stop state.
Result<void> open_wake(ReadStop::State& state);
// Makes the wake-up handle ready (it stays ready).
void signal_wake(const ReadStop::State& state);

}  // namespace detail
}  // namespace platform
