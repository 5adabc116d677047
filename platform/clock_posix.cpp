#include <time.h>

#include <thread>

#include "platform/clock.hpp"

namespace platform {

std::uint64_t wall_clock_ticks_1601() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Before 1970 (or before 1601) the scale has no room: count from 1601
    // down, saturating at 0.
    const __int128 ticks = static_cast<__int128>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100 +
                           static_cast<__int128>(unix_epoch_ticks_1601);
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace platform
