// The run's reaper as built into the program (Linux): the bytes of the
// run_reaper executable, from which each program makes the file it starts
// every run's reaper from (reaper_server_client_linux.cpp). Not for users of
// the platform layer.
#pragma once

#include <span>

namespace platform::detail {

std::span<const unsigned char> run_reaper_image() noexcept;

}  // namespace platform::detail
