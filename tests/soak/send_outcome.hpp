// How a send ended, as far as the soak can tell, decided from its run alone.
#pragma once

#include <chrono>
#include <cstdint>

#include "tests/soak/events.hpp"
#include "tests/soak/invocation_end.hpp"

namespace soak {

// The send of marker `marker`, ended as `end` tells, whose runs are killed
// at `time_limit`:
//  - not started: not sent, with the reason;
//  - killed at its time limit: indeterminate;
//  - ended by a strike's kill (the status is that of a kill, and the kill
//    was sent while it ran): indeterminate, naming the fault;
//  - exit 0: acknowledged, even when a strike came (the run acknowledged its
//    message before the kill reached it);
//  - any other end: refused, by itself, also when a strike came after it
//    had ended (a signal's end described as the cause, and a strike that
//    came too late named).
SendCompleted send_completed(std::uint32_t marker, const InvocationEnd& end, std::chrono::seconds time_limit);

}  // namespace soak
