/*
 * Starts, stops and joins the helper threads, and gives them their fault numbers and kill times. A
 * failure in one helper sets abort, which the other loops watch, and join_all later reports it.
 */
#include "tests/soak/test_threads.hpp"

#include <utility>

namespace soak {

void Helpers::stop_and_join() {
    abort.store(true);
    stop_faults.store(true);
    join_all(senders);
    join_all(checkers);
    join_all(injector);
}

bool Helpers::join_all(std::vector<runner::Thread>& threads) {
    bool ok = true;
    // join() stands first so that one failed thread does not skip the joins after it.
    for (runner::Thread& t : threads) ok = t.join() && ok;
    threads.clear();
    return ok;
}

runner::Thread start_helper(Helpers& helpers, std::function<void()> body) {
    return runner::expect(runner::spawn_thread([&helpers, body = std::move(body)] {
                              try {
                                  body();
                              } catch (...) {
                                  helpers.abort.store(true);
                                  throw;
                              }
                          }),
                          "failed to spawn thread");
}

std::uint32_t FaultNumbers::begin(double t_ms, FaultBegun begun) {
    std::lock_guard lock(mutex_);
    // Counting and recording under one lock keeps the history in number order; the first fault
    // gets 1, leaving 0 for no fault.
    begun.number = ++count_;
    record_.record(t_ms, begun);
    return begun.number;
}

std::optional<std::chrono::milliseconds> Soak::strike_after(InjectedFault fault, std::uint64_t n) const {
    if (!schedule.strikes(fault, n) || helpers.stop_faults.load()) return std::nullopt;
    return schedule.kill_after(fault, n);
}

LifeAim Soak::life_aim() const {
    LifeAim aim;
    aim.after_lines = static_cast<std::uint32_t>(schedule.listener_kill_after_lines(listener.lines_seen()));
    if (aim.after_lines == 0) return aim;
    aim.strike = [this](std::uint32_t struck) {
        // Senders are held before the fault is recorded. The lambda keeps this, so the Soak must
        // outlive the aim.
        helpers.sends_held.store(true);
        return faults.begin(since_start(), FaultBegun{0, InjectedFault::kill_listener_written, struck, 0, 0});
    };
    return aim;
}

}  // namespace soak
