// The soak's fault schedule: which operations its faults strike, drawn from
// the seed alone, so that the same seed and settings strike the same
// operations on any machine, loaded or not. Each fault asked for strikes
// operations of its own kind, counted from 1 in the order they begin:
//   kill-send       the n-th send (the send of marker n - 1)
//   kill-hook       the n-th hook check
//   pause-listener  the listener, once n sends have been acknowledged
//   kill-listener   the same
//   stop-pending    the same
//   vanish-reader   the same
//   kill-send-queuing  the n-th send, as kill-send (which strikes only the
//                   sends it does not)
//   kill-hook-written, kill-hook-claimed  the n-th hook check, as kill-hook
//                   (a hook check is struck by one of the three at most:
//                   these two come first)
//   kill-listener-written  the listener, right after certain marker lines
//                   of all its lives' streams, each 1 to
//                   2 x SOAK_FAULT_EVERY - 1 lines after the one before (a
//                   life is started knowing which of its lines is next), so
//                   that short lives never starve it
// Operation n of a kind is struck when a draw of one in SOAK_FAULT_EVERY
// hits it and missed operation n - 1; the first operation of a kind is never
// struck. So no two operations in a row are struck, and at most half of the
// sends are: faults alone never leave a run with nothing acknowledged.
// How long into its run a struck send or hook check is killed is drawn too;
// whether it has ended by then is the machine's business, not the seed's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tests/soak/settings.hpp"

namespace soak {

class FaultSchedule {
public:
    explicit FaultSchedule(const Settings& s);

    // Whether fault `f` was asked for and strikes operation `n` (from 1) of its kind.
    bool strikes(InjectedFault f, std::uint64_t n) const;

    // For a struck send or hook check: how long after its start it is killed
    // (0 to 3 ms: a send or hook check of the reference tool takes about 3 ms
    // here, and one struck later would mostly have ended already). The first
    // operation kill-hook or kill-send strikes (and no aimed kind does) is
    // killed at once, so that a run in which it strikes at all has it cut
    // something short, however fast the machine. (A hook check whose aimed
    // kill found nothing before carries that aim on, and is not killed on a
    // clock then.)
    std::chrono::milliseconds kill_after(InjectedFault f, std::uint64_t n) const;

    // For a pause after `n` acknowledged sends: how long it lasts (50 to 500 ms).
    std::chrono::milliseconds pause_length(std::uint64_t n) const;

    // The aimed kill of hook check `n`: kill-hook-written or
    // kill-hook-claimed when one strikes it.
    std::optional<InjectedFault> hook_aim(std::uint64_t n) const;

    // Whether kill-send-queuing strikes send `n` (a send is struck by it or
    // by kill-send at most: this one comes first).
    bool send_aim(std::uint64_t n) const { return strikes(InjectedFault::kill_send_queuing, n); }

    // For a life started once its listener's streams have ended `lines`
    // marker lines: after how many lines of its own kill-listener-written
    // kills it (the next struck line); 0 when it was not asked for.
    std::uint64_t listener_kill_after_lines(std::uint64_t lines) const;

    // The listener's faults for up to `acknowledged` acknowledged sends, in
    // the order they come: (n, fault), at the same n in every_fault's order.
    std::vector<std::pair<std::uint64_t, InjectedFault>> listener_faults(std::uint64_t acknowledged) const;

private:
    // A draw of 64 bits for `purpose` of operation `n` of fault `f`.
    std::uint64_t draw(InjectedFault f, std::uint64_t n, std::uint64_t purpose) const;
    bool hits(InjectedFault f, std::uint64_t n) const;

    std::uint64_t seed_;
    std::uint32_t every_;
    bool asked_[std::size(every_fault)] = {};
    std::uint64_t first_struck_[std::size(every_fault)] = {};  // 0: none found
};

}  // namespace soak
