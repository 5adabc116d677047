// What a soak exercised: how many markers each path delivered, how many
// strikes of each fault kind cut an operation short, how often the hook
// path had a message to take while the listener could not, and from that
// whether the run can vouch for what it claims to check. A run that asked
// for a fault which never cut anything short, or in which a path that had
// the chance delivered nothing, is inconclusive, never green.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/soak/history.hpp"

namespace soak {

struct FaultCoverage {
    std::uint64_t struck = 0;  // strikes begun
    // Strikes that cut an operation short: a kill that ended its process,
    // a pause of a running listener, a stop with acknowledged messages
    // still waiting, a vanished reader with messages sent meanwhile.
    std::uint64_t took_effect = 0;
};

struct Coverage {
    std::uint64_t by_stream = 0;  // markers first seen on the stream
    std::uint64_t by_hook = 0;    // markers first seen in a hook check's output
    FaultCoverage faults[std::size(every_fault)] = {};
    // Hook checks that ran to exit 0 within a pause of the life they named
    // while more messages waited than a paused listener can hold
    // (SOAK_IN_FLIGHT): each had a message only it could take.
    std::uint64_t hook_chances = 0;
    // Acknowledged markers whose sends ended while a listener life was
    // ready and free to take them (not paused, stopping or unread): each a
    // race the stream can win. A correct listener wins some of
    // stream_chances_needed; fewer prove nothing when it wins none (a short
    // run whose listener was paused throughout leaves all to the hook
    // checks).
    std::uint64_t stream_chances = 0;
    // Why the run cannot vouch for what it checks, one sentence each with
    // what to change; empty when it can.
    std::vector<std::string> inconclusive;
};

inline constexpr std::uint64_t stream_chances_needed = 20;

Coverage coverage_of(const History& h);

// For a pause-listener or a stop-pending fault: when its life could take
// messages again or was asked to stop, as far as the history shows it (the
// pause's end, or the stop). None for another kind, and where the history
// does not hold that moment.
std::optional<double> pause_end(const History& h, const FaultRecord& f);

// Whether strike `f` cut its operation short (see FaultCoverage).
bool took_effect(const History& h, const FaultRecord& f);

}  // namespace soak
