#include <mutex>

#include "platform/detail/interrupt.hpp"
#include "platform/interrupt.hpp"

namespace platform {

namespace {

struct Cleanup {
    std::mutex mutex;  // held while the cleanup runs, so a second caller waits
    std::function<void()> fn;
    bool done = false;
};

Cleanup& cleanup_state() {
    static Cleanup* c = new Cleanup;  // never destroyed: used until the process ends
    return *c;
}

}  // namespace

void handle_interrupts(std::function<void()> cleanup) {
    {
        Cleanup& c = cleanup_state();
        std::lock_guard lock(c.mutex);
        c.fn = std::move(cleanup);
    }
    detail::start_interrupt_watch();
}

void run_cleanup() noexcept {
    Cleanup& c = cleanup_state();
    std::lock_guard lock(c.mutex);
    if (c.done || !c.fn) return;
    c.done = true;
    try {
        c.fn();
    } catch (...) {
        // The process is ending anyway; what could be cleaned up was.
    }
}

}  // namespace platform
