// How one send or hook-check invocation that the fault injector may strike
// ended: platform::Finished when it ran to an end, and what only such an
// invocation adds (it could not start, it was killed at its time limit, a
// fault struck it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace soak {

struct InvocationEnd {
    std::string not_started;  // why it could not be started; empty when it was
    bool timed_out = false;   // killed at its time limit
    // How it ended and what it wrote, when it was started and not timed out.
    std::optional<platform::Finished> finished;
    std::uint32_t struck = 0;  // the fault that struck it (it may have ended before the kill reached it); 0: none
    std::optional<std::uint32_t> pid = std::nullopt;  // its process id, once started

    // Whether the strike's kill ended it: it was struck while it ran, and it
    // ended as a kill ends a process (POSIX: SIGKILL; Windows: this
    // program's kill code), not by its own exit.
    bool killed() const { return struck != 0 && finished && finished->status.ended_by_kill(); }
};

}  // namespace soak
