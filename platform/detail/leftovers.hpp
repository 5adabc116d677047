// How much is told of what a run left running, for every side that tells it:
// the process twins and the Linux run reaper. The reaper is a static program
// that allocates nothing, so this header holds plain constants and includes
// nothing.
#pragma once

namespace platform::detail {

// How many distinct command names of the processes a run left are told
// (Leftovers::names); the count tells how many there were in all.
inline constexpr int max_leftover_names = 8;

}  // namespace platform::detail
