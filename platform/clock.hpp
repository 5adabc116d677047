// Clocks: a monotonic clock for deadlines, and the precise wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

using MonotonicClock = std::chrono::steady_clock;
using Deadline = MonotonicClock::time_point;

inline Deadline monotonic_now() { return MonotonicClock::now(); }

// The precise wall clock as 100-nanosecond ticks since 1601-01-01 00:00:00 UTC
// (the Windows FILETIME scale). On POSIX the clock_gettime(CLOCK_REALTIME)
// reading is truncated to whole ticks, so every platform has the same
// resolution.
std::uint64_t wall_clock_ticks_1601();

// 1970-01-01 00:00:00 UTC, the Unix epoch, on that scale.
inline constexpr std::uint64_t unix_epoch_ticks_1601 = 116444736000000000ULL;

// Sleeps the calling thread for at least `d`.
void sleep_for(std::chrono::milliseconds d);

}  // namespace platform
