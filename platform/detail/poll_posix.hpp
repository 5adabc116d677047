// The time limit of a poll() that waits until a deadline, for the POSIX
// twins that wait on descriptors.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/clock.hpp"

namespace platform::detail {

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends before the deadline; 0 once it has passed.
inline int poll_timeout(Deadline deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - monotonic_now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace platform::detail
