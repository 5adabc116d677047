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
    // Notes a wait of more than a second for `what`, beyond what the fault
    // itself asks for.
    const auto note_wait = [&](std::uint32_t number, std::string what, std::chrono::milliseconds took) {
        if (took > 1s) {
            soak.record.record(soak.since_start(),
                               FaultWaited{number, std::move(what), static_cast<double>(took.count())});
        }
    };
    for (std::size_t k = 0; k < listener_faults.size(); ++k) {
        const auto [after, fault] = listener_faults[k];
        while (helpers.acknowledged.load() < after) {
            if (helpers.stop_faults.load() || helpers.abort.load()) return;
            platform::sleep_for(acknowledged_poll);
        }
        if (helpers.stop_faults.load() || helpers.abort.load()) return;
        // Sends go on once this fault has struck: a pause once the listener
        // has stopped, a kill once the next life is ready (the sends that
        // were under way meet the dead listener; more would only be refused).
        const auto let_sends_go_on = [&] {
            helpers.listener_fault_due.store(k + 1 < listener_faults.size()
                                                 ? listener_faults[k + 1].first
                                                 : std::numeric_limits<std::uint64_t>::max());
        };
        const std::uint32_t life = soak.listener.life();
        if (fault == InjectedFault::pause_listener) {
            const auto length = soak.schedule.pause_length(after);
            const auto control =
                runner::expect(soak.listener.current_invocation().control(), "cannot control the listener's run");
            const std::uint32_t number = soak.faults.begin(
                soak.since_start(), FaultBegun{0, fault, life, static_cast<double>(length.count()), after});
            note_wait(number, listener_life_text(life) + " to stop",
                      timed([&] { runner::expect(control.pause(), "cannot pause the listener"); }));
            let_sends_go_on();
            // Resumed early when the injector is told to stop.
            sleep_unless(helpers.stop_faults, length);
            note_wait(number, listener_life_text(life) + " to go on",
                      timed([&] { runner::expect(control.resume(), "cannot resume the listener"); }));
            soak.record.record(soak.since_start(), FaultEnded{number});
        } else {
            const std::uint32_t number = soak.faults.begin(soak.since_start(), FaultBegun{0, fault, life, 0, after});
            note_wait(number, listener_life_text(life) + " to end",
                      timed([&] { soak.listener.kill_life(); }));
            note_wait(number, listener_life_text(life + 1) + " to publish info.json",
                      soak.listener.start_life());
            let_sends_go_on();
            soak.record.record(soak.since_start(), FaultEnded{number});
        }
    }
}

}  // namespace soak
