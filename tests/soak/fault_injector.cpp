// The fault injector's two threads: one kills the sends and hook checks the
// schedule strikes, the other pauses or kills the listener.
#include <algorithm>
#include <limits>
#include <string>

#include "platform/clock.hpp"
#include "runner/runner.hpp"
#include "tests/soak/test_threads.hpp"

namespace soak {

using namespace std::chrono_literals;

namespace {

// Sleeps `d`, or less once `stopping` is set.
void sleep_unless(const std::atomic<bool>& stopping, std::chrono::milliseconds d) {
    const platform::Deadline until = platform::monotonic_now() + d;
    while (!stopping.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::monotonic_now());
        if (left <= 0ms) return;
        platform::sleep_for(std::min<std::chrono::milliseconds>(left, 10ms));
    }
}

// How long `step` took.
template <class Step>
std::chrono::milliseconds timed(Step&& step) {
    const platform::Deadline from = platform::monotonic_now();
    step();
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::monotonic_now() - from);
}

}  // namespace

void strike_invocations_when_due(const Soak& soak) {
    soak.invocations.strike_when_due(soak.helpers.stop_faults, [&](InvocationKind kind, std::uint64_t id,
                                                                   const platform::RunControl* control) {
        const InjectedFault fault = kind == InvocationKind::send ? InjectedFault::kill_send : InjectedFault::kill_hook;
        const std::uint32_t number = soak.faults.begin(soak.since_start(), FaultBegun{0, fault, id, 0, 0});
        if (control) {
            (void)control->kill();
        } else {
            // It ended before its strike came: nothing to kill.
            soak.record.record(soak.since_start(), FaultEnded{number});
        }
        return number;
    });
}

void inject_listener_faults(const Soak& soak,
                            const std::vector<std::pair<std::uint64_t, InjectedFault>>& listener_faults) {
    Helpers& helpers = soak.helpers;
    ListenerLives& listener = soak.listener;
    // Notes a wait of more than a second for `what`, beyond what the fault
    // itself asks for.
    const auto note_wait = [&](std::uint32_t number, std::string what, std::chrono::milliseconds took) {
        if (took > 1s) {
            soak.record.record(soak.since_start(),
                               FaultWaited{number, std::move(what), static_cast<double>(took.count())});
        }
    };
    // The next life, once fault `number` has ended the current one.
    const auto next_life = [&](std::uint32_t number) {
        const std::uint32_t life = listener.life() + 1;
        helpers.sends_held.store(true);
        note_wait(number, listener_life_text(life) + " to publish info.json",
                  listener.start_life(soak.life_aim()));
        // A life that an aimed kill struck while it started is down too:
        // the sends wait until the loop has replaced it.
        helpers.sends_held.store(listener.aimed_strike() != 0);
    };
    // An aimed kill struck the current life (on its reading thread): it is
    // reaped (which ends that fault) and the next one starts.
    const auto replace_struck_life = [&](std::uint32_t number) {
        note_wait(number, listener_life_text(listener.life()) + " to end", timed([&] { listener.kill_life(); }));
        next_life(number);
    };
    // Sleeps until `n` sends are acknowledged or `limit` has passed (or the
    // injector is to stop).
    const auto await_acknowledged = [&](std::uint64_t n, std::chrono::milliseconds limit) {
        const platform::Deadline until = platform::monotonic_now() + limit;
        while (helpers.acknowledged.load() < n && platform::monotonic_now() < until && !helpers.stop_faults.load() &&
               !helpers.abort.load()) {
            platform::sleep_for(acknowledged_poll);
        }
    };
    std::size_t k = 0;
    for (;;) {
        if (helpers.abort.load() || helpers.stop_checking.load()) return;
        // An aimed kill struck the life on its reading thread. The aim of a
        // life stays armed while the hook checks go on (a tool that honours
        // it waits at its k-th write for the kill), so a life it kills is
        // replaced until then, the injector's own faults over or not.
        if (const std::uint32_t struck = listener.aimed_strike(); struck != 0) replace_struck_life(struck);
        if (helpers.stop_faults.load() || k == listener_faults.size() ||
            helpers.acknowledged.load() < listener_faults[k].first) {
            platform::sleep_for(acknowledged_poll);
            continue;
        }
        const auto [after, fault] = listener_faults[k];
        // Sends go on once this fault has struck: a pause once the listener
        // has stopped, a kill once the next life is ready (the sends that
        // were under way meet the dead listener; more would only be refused).
        const auto let_sends_go_on = [&] {
            helpers.listener_fault_due.store(k + 1 < listener_faults.size()
                                                 ? listener_faults[k + 1].first
                                                 : std::numeric_limits<std::uint64_t>::max());
        };
        ++k;
        const std::uint32_t life = listener.life();
        const std::uint64_t in_flight = std::max<std::uint32_t>(soak.settings.in_flight, 1);
        if (fault == InjectedFault::pause_listener || fault == InjectedFault::stop_pending) {
            const bool stop = fault == InjectedFault::stop_pending;
            const auto length = stop ? 0ms : soak.schedule.pause_length(after);
            const auto control =
                runner::expect(listener.current_invocation().control(), "cannot control the listener's run");
            const std::uint32_t number = soak.faults.begin(
                soak.since_start(), FaultBegun{0, fault, life, static_cast<double>(length.count()), after});
            note_wait(number, listener_life_text(life) + " to stop",
                      timed([&] { runner::expect(control.pause(), "cannot pause the listener"); }));
            const std::uint64_t at_pause = helpers.acknowledged.load();
            if (stop) {
                // Messages come while it cannot take them (however far the
                // sends are ahead of the schedule); then it is stopped, and
                // its last pass must deliver or keep them.
                helpers.listener_fault_due.store(std::numeric_limits<std::uint64_t>::max());
                await_acknowledged(at_pause + in_flight + 1, 2s);
                helpers.sends_held.store(true);
                let_sends_go_on();
                note_wait(number, listener_life_text(life) + " to end", timed([&] { listener.stop_paused(control); }));
                next_life(number);
            } else {
                let_sends_go_on();
                // Resumed early when the injector is told to stop.
                sleep_unless(helpers.stop_faults, length);
                note_wait(number, listener_life_text(life) + " to go on",
                          timed([&] { runner::expect(control.resume(), "cannot resume the listener"); }));
            }
            soak.record.record(soak.since_start(), FaultEnded{number});
        } else if (fault == InjectedFault::vanish_reader) {
            const std::uint32_t number = soak.faults.begin(soak.since_start(), FaultBegun{0, fault, life, 0, after});
            listener.close_output();
            const std::uint64_t at_close = helpers.acknowledged.load();
            helpers.listener_fault_due.store(std::numeric_limits<std::uint64_t>::max());
            // Messages come while nobody reads (however far the sends are
            // ahead of the schedule); the life may end by itself when its
            // writes fail, and then the sends wait for the next.
            const platform::Deadline until = platform::monotonic_now() + 2s;
            while (!listener.life_ended() && platform::monotonic_now() < until && !helpers.abort.load() &&
                   helpers.acknowledged.load() < at_close + in_flight + 1) {
                platform::sleep_for(acknowledged_poll);
            }
            helpers.sends_held.store(true);
            let_sends_go_on();
            note_wait(number, listener_life_text(life) + " to end", timed([&] { listener.stop(); }));
            next_life(number);
            soak.record.record(soak.since_start(), FaultEnded{number});
        } else {
            // The aimed kill strikes no more: this kill ends the life.
            if (const std::uint32_t struck = listener.disarm(); struck != 0) {
                replace_struck_life(struck);
                let_sends_go_on();
                continue;
            }
            const std::uint32_t number = soak.faults.begin(soak.since_start(), FaultBegun{0, fault, life, 0, after});
            note_wait(number, listener_life_text(life) + " to end", timed([&] { listener.kill_life(); }));
            next_life(number);
            let_sends_go_on();
            soak.record.record(soak.since_start(), FaultEnded{number});
        }
    }
}

}  // namespace soak
