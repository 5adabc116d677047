// The calling thread's OS identity and name, and a lock with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/clock.hpp"

namespace platform {

// The OS id of the calling thread (gettid() / GetCurrentThreadId()).
std::uint64_t current_thread_id();

// Gives the calling thread a name the OS and debuggers show
// (pthread_setname_np, truncated to the OS limit / SetThreadDescription,
// when the system has it). Best effort: nothing is reported.
void set_current_thread_name(std::string_view name);

// Locks `m` if it comes free within `limit`. A try_lock loop, not a
// std::timed_mutex: ThreadSanitizer does not see a timed lock and would
// report its unlock as a fault.
inline bool lock_within(std::mutex& m, std::chrono::milliseconds limit) {
    const Deadline until = monotonic_now() + limit;
    while (!m.try_lock()) {
        if (monotonic_now() >= until) return false;
        sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace platform
