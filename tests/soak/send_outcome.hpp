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
//  - exit 0: acknowledged, even when a strike came (the run acknowledged its
//    message before the kill reached it);
//  - any other end after a strike: indeterminate, naming the fault;
//  - any other end unstruck: refused (a signal's end described as the cause).
SendCompleted send_completed(std::uint32_t marker, const InvocationEnd& end, std::chrono::seconds time_limit);

}  // namespace soak
