#include "tests/soak/fault_schedule.hpp"

#include <algorithm>

#include "tests/soak/draw.hpp"

namespace soak {

namespace {

enum Purpose : std::uint64_t { hit = 1, delay = 2, pause = 3 };

}  // namespace

FaultSchedule::FaultSchedule(const Settings& s) : seed_(s.seed), every_(std::max<std::uint32_t>(s.fault_every, 2)) {
    for (const InjectedFault f : s.faults) asked_[static_cast<int>(f)] = true;
    // The first operation each kind kills on a clock: one the aimed kinds,
    // which come first, do not strike. A search bounded far beyond the mean
    // gap, which is every_.
    for (const InjectedFault f : {InjectedFault::kill_hook, InjectedFault::kill_send}) {
        if (!asked_[static_cast<int>(f)]) continue;
        for (std::uint64_t n = 2; n < 64 * std::uint64_t{every_} + 64; ++n) {
            const bool aimed = f == InjectedFault::kill_send ? send_aim(n) : hook_aim(n).has_value();
            if (strikes(f, n) && !aimed) {
                first_struck_[static_cast<int>(f)] = n;
                break;
            }
        }
    }
}

std::uint64_t FaultSchedule::draw(InjectedFault f, std::uint64_t n, std::uint64_t purpose) const {
    return mix(mix(mix(seed_) ^ (static_cast<std::uint64_t>(f) + 1) * 0x100000001b3ULL ^ purpose) ^ n);
}

bool FaultSchedule::hits(InjectedFault f, std::uint64_t n) const { return draw(f, n, hit) % every_ == 0; }

bool FaultSchedule::strikes(InjectedFault f, std::uint64_t n) const {
    return asked_[static_cast<int>(f)] && n >= 2 && hits(f, n) && !hits(f, n - 1);
}

std::chrono::milliseconds FaultSchedule::kill_after(InjectedFault f, std::uint64_t n) const {
    if (n == first_struck_[static_cast<int>(f)]) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(draw(f, n, delay) % 4);
}

std::chrono::milliseconds FaultSchedule::pause_length(std::uint64_t n) const {
    return std::chrono::milliseconds(50 + draw(InjectedFault::pause_listener, n, pause) % 451);
}

std::optional<InjectedFault> FaultSchedule::hook_aim(std::uint64_t n) const {
    for (const InjectedFault f : {InjectedFault::kill_hook_written, InjectedFault::kill_hook_claimed})
        if (strikes(f, n)) return f;
    return std::nullopt;
}

std::uint64_t FaultSchedule::listener_kill_after_lines(std::uint64_t lines) const {
    if (!asked_[static_cast<int>(InjectedFault::kill_listener_written)]) return 0;
    // The struck lines, counted over all lives: each 1 to 2 x every - 1
    // lines after the one before (every on average), the gaps drawn from
    // the seed. The next one past `lines` is this life's.
    std::uint64_t n = 0;
    while (n <= lines) n += 1 + draw(InjectedFault::kill_listener_written, n, delay) % (2 * every_ - 1);
    return n - lines;
}

std::vector<std::pair<std::uint64_t, InjectedFault>> FaultSchedule::listener_faults(std::uint64_t acknowledged) const {
    std::vector<std::pair<std::uint64_t, InjectedFault>> out;
    for (std::uint64_t n = 1; n <= acknowledged; ++n) {
        for (const InjectedFault f : {InjectedFault::pause_listener, InjectedFault::kill_listener,
                                      InjectedFault::stop_pending, InjectedFault::vanish_reader})
            if (strikes(f, n)) out.emplace_back(n, f);
    }
    return out;
}

}  // namespace soak
