// The soak's settings: what a run is asked to do, read from its SOAK_*
// environment variables in one place and worded for its first lines next to
// where they are read. A history keeps them as its first event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace soak {

// The faults the soak injects into the tool's processes from outside, in
// the order they are listed everywhere. (The reference tool's own switchable
// misbehaviours, BRELK_FAULT, are brelk::Fault.)
enum class InjectedFault { kill_hook, kill_send, pause_listener, kill_listener };
inline constexpr InjectedFault every_fault[] = {InjectedFault::kill_hook, InjectedFault::kill_send,
                                                InjectedFault::pause_listener, InjectedFault::kill_listener};
std::string_view fault_name(InjectedFault f);
std::optional<InjectedFault> fault_named(std::string_view name);

struct Settings {
    std::uint32_t messages = 200;
    std::uint32_t senders = 4;
    std::uint32_t hook_checkers = 2;
    std::uint64_t seed = 0;
    std::string timeline;              // SOAK_TIMELINE; empty: no page
    std::vector<InjectedFault> faults;         // SOAK_FAULTS, in every_fault's order; empty: none
    // SOAK_FAULT_EVERY: each fault asked for strikes about one in this many
    // of its operations (see fault_schedule.hpp). 0 only in a
    // history of an older soak, whose faults came on a clock instead:
    // clock_fault_every_ms is then its mean gap.
    std::uint32_t fault_every = 20;
    std::uint32_t clock_fault_every_ms = 0;
    // SOAK_IN_FLIGHT: how many acknowledged markers one killed process may
    // take with it, as a tool that writes that many messages at a time can.
    std::uint32_t in_flight = 1;
    bool strict = false;               // SOAK_STRICT=1: no marker may be lost, even in a crash
    std::string out;                   // SOAK_OUT: the directory the history goes to; empty: none
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads SOAK_MESSAGES (1 to 100000), SOAK_SENDERS and SOAK_HOOK_CHECKERS
// (1 to 64), SOAK_SEED (any 64-bit whole number; `clock_seed` when unset),
// SOAK_TIMELINE, SOAK_FAULTS (a comma list of fault names, or "all"),
// SOAK_FAULT_EVERY (2 to 1000000), SOAK_IN_FLIGHT (1 to 1000), SOAK_STRICT
// (0 or 1) and SOAK_OUT. A value out of its range or form comes back as an
// InvalidInput error whose message is "SOAK_... must be ..."; so does
// SOAK_FAULT_EVERY_MS, which an older soak read, with the setting to use now.
platform::Result<Settings> read_settings(const EnvLookup& env, std::uint64_t clock_seed);

// "kill-hook,pause-listener", or "none".
std::string faults_text(const std::vector<InjectedFault>& faults);

// Whether `s` asks for a fault that kills a process that holds messages
// (kill-listener or kill-hook): only then can a marker be lost in a crash.
bool kills_asked(const Settings& s);

// "SOAK_SEED=...\nsettings: ...\n": what the run prints first.
std::string header_text(const Settings& s);

}  // namespace soak
