#include <atomic>
#include <mutex>
#include <vector>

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

struct AfterCleanup {
    std::mutex mutex;
    std::vector<std::function<void(std::string_view)>> steps;
    bool done = false;
};

AfterCleanup& after_cleanup_state() {
    static AfterCleanup* a = new AfterCleanup;  // never destroyed, as above
    return *a;
}

}  // namespace

Result<void> handle_interrupts(std::function<void()> cleanup) {
    {
        Cleanup& c = cleanup_state();
        std::lock_guard lock(c.mutex);
        c.fn = std::move(cleanup);
    }
    return detail::start_interrupt_watch();
}

void after_interrupt_cleanup(std::function<void(std::string_view signal)> step) {
    AfterCleanup& a = after_cleanup_state();
    std::lock_guard lock(a.mutex);
    a.steps.push_back(std::move(step));
}

namespace {
std::atomic<bool> under_way{false};
}  // namespace

bool interrupt_under_way() { return under_way.load() || detail::interrupt_pending(); }

namespace detail {

void begin_interrupt() noexcept { under_way.store(true); }

void run_after_cleanup(std::string_view signal) noexcept {
    AfterCleanup& a = after_cleanup_state();
    std::lock_guard lock(a.mutex);
    if (a.done) return;
    a.done = true;
    for (const auto& step : a.steps) {
        try {
            step(signal);
        } catch (...) {
            // The process is ending anyway; the next step still runs.
        }
    }
}

}  // namespace detail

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
