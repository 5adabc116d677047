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
// The first four strike at moments drawn from the seed; the others are aimed
// at the moments where a message is lost or doubled:
//   kill-hook-written      a hook check, right after it wrote a marker line
//   kill-hook-claimed      a hook check, right after it said it claimed a
//                          message (a tool that honours BRELK_TEST_PAUSE=claimed)
//   kill-send-queuing      a send, right after it said half its queue entry
//                          is written (a tool that honours
//                          BRELK_TEST_PAUSE=temporary)
//   kill-listener-written  a listener life, right after its k-th marker line
//   stop-pending           the listener is paused while messages come, then
//                          stopped: its last pass must deliver or keep them
//   vanish-reader          the program stops reading a listener life's output
//                          and closes it, then ends that life
enum class InjectedFault {
    kill_hook,
    kill_send,
    pause_listener,
    kill_listener,
    kill_hook_written,
    kill_hook_claimed,
    kill_send_queuing,
    kill_listener_written,
    stop_pending,
    vanish_reader,
};
inline constexpr InjectedFault every_fault[] = {
    InjectedFault::kill_hook,         InjectedFault::kill_send,         InjectedFault::pause_listener,
    InjectedFault::kill_listener,     InjectedFault::kill_hook_written, InjectedFault::kill_hook_claimed,
    InjectedFault::kill_send_queuing, InjectedFault::kill_listener_written, InjectedFault::stop_pending,
    InjectedFault::vanish_reader};
std::string_view fault_name(InjectedFault f);
std::optional<InjectedFault> fault_named(std::string_view name);

// What a fault strikes.
enum class FaultTarget { hook_check, send, listener };
FaultTarget fault_target(InjectedFault f);

// Whether `f` kills the process it strikes.
bool fault_kills(InjectedFault f);

// Whether the process `f` strikes may take up to SOAK_IN_FLIGHT acknowledged
// markers with it: a killed listener life or hook check, and a listener life
// whose output nobody read (a tool that learns of a failed write only after
// it took the message may lose that one).
bool fault_may_take_in_flight(InjectedFault f);

// The shape of the messages' text after the marker (SOAK_BODY).
enum class BodyShape {
    mixed,  // each message's shape drawn from the seed
    short_,  // the marker alone
    long_,   // the marker and ASCII text, over 4 KiB in all
    huge,    // the same, over 64 KiB
    utf8,    // the marker and non-ASCII text (two-, three- and four-byte characters)
};
inline constexpr BodyShape every_drawn_shape[] = {BodyShape::short_, BodyShape::long_, BodyShape::huge,
                                                  BodyShape::utf8};
std::string_view body_name(BodyShape b);
std::optional<BodyShape> body_named(std::string_view name);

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
    // SOAK_BODY (mixed when unset); an older history, whose messages were
    // their markers alone, reads as short_.
    BodyShape body = BodyShape::short_;
    std::string out;                   // SOAK_OUT: the directory the history goes to; empty: none
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads SOAK_MESSAGES (1 to 100000), SOAK_SENDERS and SOAK_HOOK_CHECKERS
// (1 to 64), SOAK_SEED (any 64-bit whole number; `clock_seed` when unset),
// SOAK_TIMELINE, SOAK_FAULTS (a comma list of fault names, or "all"),
// SOAK_FAULT_EVERY (2 to 1000000), SOAK_IN_FLIGHT (1 to 1000), SOAK_STRICT
// (0 or 1), SOAK_BODY (mixed, short, long, huge or utf8) and SOAK_OUT. A value out of its range or form comes back as an
// InvalidInput error whose message is "SOAK_... must be ..."; so does
// SOAK_FAULT_EVERY_MS, which an older soak read, with the setting to use now.
platform::Result<Settings> read_settings(const EnvLookup& env, std::uint64_t clock_seed);

// "kill-hook,pause-listener", or "none".
std::string faults_text(const std::vector<InjectedFault>& faults);

// Whether `s` asks for a fault that kills a process that holds messages
// (kill-listener or kill-hook): only then can a marker be lost in a crash.
bool kills_asked(const Settings& s);

// The text that the send of marker `index` hands the tool (without its line
// feed): the marker, then for a message that is not short a space and a
// body drawn from the seed and the index, in the shape SOAK_BODY asks for.
std::string message_text(const Settings& s, const std::string& marker, std::uint32_t index);

// "SOAK_SEED=...\nsettings: ...\n": what the run prints first.
std::string header_text(const Settings& s);

}  // namespace soak
