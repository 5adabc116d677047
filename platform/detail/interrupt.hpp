// What interrupt.cpp asks of each platform twin.
#pragma once

namespace platform::detail {

// Starts watching for the interrupt signals/events; on one, run_cleanup()
// runs and the process ends as the signal would have ended it.
void start_interrupt_watch();

}  // namespace platform::detail
