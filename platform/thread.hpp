// The calling thread's OS identity and name.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The OS id of the calling thread (gettid() / GetCurrentThreadId()).
std::uint64_t current_thread_id();

// Gives the calling thread a name the OS and debuggers show
// (pthread_setname_np, truncated to the OS limit / SetThreadDescription,
// when the system has it). Best effort: nothing is reported.
void set_current_thread_name(std::string_view name);

}  // namespace platform
