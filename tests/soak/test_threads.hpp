// The soak test's helper threads (senders, hook checkers, the fault
// injector) and what they share with the test's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/runner.hpp"
#include "tests/soak/fault_schedule.hpp"
#include "tests/soak/listener_lives.hpp"
#include "tests/soak/recorder.hpp"
#include "tests/soak/settings.hpp"
#include "tests/soak/strikable.hpp"

namespace soak {

// How often a sender waiting for a listener fault, or the injector waiting
// for the sends that make one due, looks again.
inline constexpr std::chrono::milliseconds acknowledged_poll{2};

// The helper threads and the flags they share. They use the test's locals,
// so however the test is left they are told to stop and joined first.
class Helpers {
public:
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() { stop_and_join(); }

    // Tells every helper to stop and joins them all.
    void stop_and_join();

    // Joins every thread in `threads`; false when one of them failed.
    static bool join_all(std::vector<runner::Thread>& threads);

    std::atomic<bool> abort{false};          // a helper failed, or the test is being left
    std::atomic<bool> stop_checking{false};  // the hook-check loops end
    std::atomic<bool> stop_faults{false};    // the fault injector ends
    std::atomic<std::uint32_t> next_marker{0};
    std::atomic<std::uint32_t> senders_running{0};
    std::atomic<std::uint64_t> acknowledged{0};  // sends acknowledged so far
    // How many acknowledged sends the next listener fault comes after. Once
    // that many are, no new send starts until the fault has begun, so that
    // the sends never outrun the schedule.
    std::atomic<std::uint64_t> listener_fault_due{std::numeric_limits<std::uint64_t>::max()};
    // Set while a listener life is down and the next one is not yet ready:
    // sends wait, as any more would only be refused.
    std::atomic<bool> sends_held{false};
    bool listener_fault_pending() const {
        return acknowledged.load() >= listener_fault_due.load() || sends_held.load();
    }
    std::atomic<std::uint64_t> hook_checks{0};
    std::vector<runner::Thread> senders;
    std::vector<runner::Thread> checkers;
    std::vector<runner::Thread> injector;  // the striker of runs and the listener's faults
};

// Runs `body` on a helper thread; a failure there stops the other helpers
// (its report already went to the test's captured output).
runner::Thread start_helper(Helpers& helpers, std::function<void()> body);

// Numbers the faults in the order they begin, across the threads that
// inject them, so that the history holds them in that order.
class FaultNumbers {
public:
    explicit FaultNumbers(Recorder& record) : record_(record) {}

    // Records `begun` at `t_ms` under the next number, and returns that number.
    std::uint32_t begin(double t_ms, FaultBegun begun);

private:
    Recorder& record_;
    std::mutex mutex_;
    std::uint32_t count_ = 0;
};

// What every helper thread of one soak works with.
struct Soak {
    const Settings& settings;
    Recorder& record;
    std::function<double()> since_start;  // ms from the start of the soak
    std::string home;
    std::string prefix;  // every marker's beginning
    ListenerLives& listener;
    StrikableInvocations& invocations;
    FaultNumbers& faults;
    const FaultSchedule& schedule;
    Helpers& helpers;

    std::string marker(std::uint32_t i) const { return marker_text(prefix, marker_width(settings.messages), i); }

    // When the schedule strikes operation `n` of the kind `fault` strikes:
    // how long after its start it is killed. None once the faults stopped.
    std::optional<std::chrono::milliseconds> strike_after(InjectedFault fault, std::uint64_t n) const;

    // The aimed kill of the listener life about to start
    // (kill-listener-written), if any.
    LifeAim life_aim() const;
};

// Sender `k`: sends markers, one invocation at a time, while markers are left.
void send_markers(const Soak& soak, std::uint32_t k);

// Hook checker `k`: runs hook checks for the current listener life, with
// pauses drawn from the seed, until told to stop.
void check_hooks(const Soak& soak, std::uint32_t k);

// Kills each send and hook check its strike falls due for, until told to stop.
void strike_invocations_when_due(const Soak& soak);

// Pauses or kills the listener once the sends acknowledged so far reach the
// numbers the schedule drew for `listener_faults`, until told to stop.
void inject_listener_faults(const Soak& soak,
                            const std::vector<std::pair<std::uint64_t, InjectedFault>>& listener_faults);

}  // namespace soak
