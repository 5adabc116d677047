/*
 * Works out from a recorded history what the run exercised, without changing the history. One pass
 * over the markers and one over the faults count deliveries and strikes; the faults are then
 * turned into time windows, against which sends and hook checks are tested for a chance to
 * deliver. The reasons for an inconclusive run come last because they read all those counts.
 * Throughout, a negative ready or stop time means the moment was not recorded, and an open end is
 * infinity.
 */
#include "tests/soak/coverage.hpp"

#include <algorithm>
#include <limits>

namespace soak {

namespace {

// Stands for a moment that never came, so that plain comparisons and std::min need no special case
// for it.
constexpr double forever = std::numeric_limits<double>::infinity();

// Sightings need not be in time order. A marker never seen yields infinity and so counts as unseen
// at every finite moment.
double first_seen(const MarkerRecord& m) {
    double first = forever;
    for (const Sighting& s : m.sightings) first = std::min(first, s.at_ms);
    return first;
}

// The outcome counts only when the history holds both the beginning and the end of the send.
bool acknowledged(const MarkerRecord& m) {
    return m.invoked && m.completed && m.outcome == SendOutcome::acknowledged;
}

// How many acknowledged markers whose sends ended in [from, to] were not
// seen before `unseen_until`.
std::uint64_t waiting(const History& h, double from, double to, double unseen_until) {
    std::uint64_t n = 0;
    // Both ends of the range are included, and a marker first seen exactly at unseen_until still
    // waits. With from 0, to 10 and unseen_until 10, a send ended at 5 and seen at 9 is left out,
    // one ended at 8 and seen at 10 counts, and one ended at 12 is out of range.
    for (const MarkerRecord& m : h.markers)
        if (acknowledged(m) && m.send_end_ms >= from && m.send_end_ms <= to && first_seen(m) >= unseen_until) ++n;
    return n;
}

const LifeRecord* life_of(const History& h, std::uint64_t life) {
    // Targets are 64 bits wide but lives are keyed by 32. Without this test the cast would turn
    // 4294967296 into 0 and find the wrong life.
    if (life > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    const auto it = h.lives.find(static_cast<std::uint32_t>(life));
    return it == h.lives.end() ? nullptr : &it->second;
}

// "more messages (SOAK_MESSAGES) or a lower SOAK_FAULT_EVERY", as fits.
std::string more_strikes_advice(const History& h) {
    return "more messages (SOAK_MESSAGES, now " + std::to_string(h.settings.messages) +
           ") or a lower SOAK_FAULT_EVERY (now " + std::to_string(h.settings.fault_every) + ")";
}

}  // namespace

// A pause is closed by its own fault record, a pending stop by the stop time of the life it
// targets.
std::optional<double> pause_end(const History& h, const FaultRecord& f) {
    if (f.fault == InjectedFault::pause_listener && f.ended) return f.end_ms;
    if (f.fault != InjectedFault::stop_pending) return std::nullopt;
    const LifeRecord* life = life_of(h, f.target);
    if (life && life->stop_ms >= 0) return life->stop_ms;
    return std::nullopt;
}

// What the target means depends on the fault kind: an index into the markers, a key of the hook
// checks, or the number of a life. A target the history does not hold gives false.
bool took_effect(const History& h, const FaultRecord& f) {
    switch (fault_target(f.fault)) {
        case FaultTarget::send:
            // The marker must name this very strike, so a send killed by another one does not
            // count.
            return f.target < h.markers.size() && h.markers[f.target].killed_by == f.number;
        case FaultTarget::hook_check: {
            const auto c = h.hook_checks.find(f.target);
            return c != h.hook_checks.end() && c->second.ended && c->second.killed;
        }
        case FaultTarget::listener: break;
    }
    const LifeRecord* life = life_of(h, f.target);
    if (!life) return false;
    const double end = life->ended ? life->end_ms : forever;
    switch (f.fault) {
        // A life that ended before the strike began was not paused by it; one without a recorded
        // end counts as still running.
        case InjectedFault::pause_listener: return end >= f.begin_ms;
        case InjectedFault::stop_pending: {
            // Messages acknowledged while the life ran and still waiting
            // when its stop was asked: its last pass had them to deliver.
            if (life->stop_ms < 0) return false;
            // For a life started at 100 and asked to stop at 500, a marker acknowledged at 450 and
            // first seen at 520 counts; one seen at 480 does not.
            return waiting(h, life->start_ms, life->stop_ms, life->stop_ms) > 0;
        }
        // For a life without a recorded end, the cutoff falls back to last_ms. With infinity
        // there, only markers never seen at all would count.
        case InjectedFault::vanish_reader:
            // Messages came while nobody read: the tool had them to write
            // into the closed output, unless a hook check took them first.
            return waiting(h, f.begin_ms, end, std::min(end, h.last_ms)) > 0;
        default: return life->ended && life->killed;
    }
}

Coverage coverage_of(const History& h) {
    Coverage c;
    std::uint64_t acknowledged_count = 0;
    for (const MarkerRecord& m : h.markers) {
        if (acknowledged(m)) ++acknowledged_count;
        if (m.sightings.empty()) continue;
        // The earliest sighting decides the path, so a marker seen on both counts once; at equal
        // times the one recorded first wins. Markers that were never acknowledged count here as
        // well.
        const Sighting* first = &m.sightings.front();
        for (const Sighting& s : m.sightings)
            if (s.at_ms < first->at_ms) first = &s;
        ++(first->path == Path::stream ? c.by_stream : c.by_hook);
    }
    for (const FaultRecord& f : h.faults) {
        // The fault's value is the index, so the values must stay below the size of the array,
        // which is that of every_fault.
        FaultCoverage& k = c.faults[static_cast<int>(f.fault)];
        ++k.struck;
        if (took_effect(h, f)) ++k.took_effect;
    }
    // The pauses: from their beginning to their end, or to the stop; one
    // whose end the history lacks, to the fault's end or for ever.
    std::vector<std::pair<const FaultRecord*, double>> pauses;
    for (const FaultRecord& f : h.faults) {
        if (f.fault != InjectedFault::pause_listener && f.fault != InjectedFault::stop_pending) continue;
        pauses.emplace_back(&f, pause_end(h, f).value_or(f.ended ? f.end_ms : forever));
    }
    // The windows in which a life could not take messages: its pauses, and
    // from the moment nobody read its output.
    std::vector<std::pair<const FaultRecord*, double>> blocked = pauses;
    // A reader that vanished is not taken to come back: the window stays open until the life ends.
    for (const FaultRecord& f : h.faults) {
        if (f.fault != InjectedFault::vanish_reader) continue;
        const LifeRecord* life = life_of(h, f.target);
        blocked.emplace_back(&f, life && life->ended ? life->end_ms : forever);
    }
    for (const MarkerRecord& m : h.markers) {
        if (!acknowledged(m)) continue;
        const double t = m.send_end_ms;
        // One free life is enough, and the marker counts once however many there are. For a life
        // ready at 100, asked to stop at 900 and paused from 300 to 400, a send ended at 350 is no
        // chance, one ended at 500 is.
        const bool free_life = std::any_of(h.lives.begin(), h.lives.end(), [&](const auto& entry) {
            const LifeRecord& l = entry.second;
            // A stop request closes the life's window even when the process ended later.
            const double until = l.stop_ms >= 0 ? l.stop_ms : l.ended ? l.end_ms : forever;
            if (l.ready_ms < 0 || t < l.ready_ms || t > until) return false;
            return std::none_of(blocked.begin(), blocked.end(), [&](const auto& b) {
                return b.first->target == l.life && t >= b.first->begin_ms && t <= b.second;
            });
        });
        if (free_life) ++c.stream_chances;
    }
    // A setting of 0 is treated as 1.
    const std::uint64_t in_flight = std::max<std::uint32_t>(h.settings.in_flight, 1);
    for (const auto& [number, check] : h.hook_checks) {
        if (!check.ended || check.killed || check.exit_code != 0) continue;
        for (const auto& [f, until] : pauses) {
            // The whole check must lie within a pause of the life it named; otherwise the listener
            // could have taken messages during part of it.
            if (f->target != check.life || check.start_ms < f->begin_ms || check.end_ms > until) continue;
            // Strictly more is needed: with 5 in flight, 5 waiting messages could all be held by
            // the paused listener, while a sixth could not.
            if (waiting(h, 0, check.start_ms, check.start_ms) > in_flight) {
                ++c.hook_chances;
                // A check that fits several pauses is still one chance.
                break;
            }
        }
    }

    // Whether the run can vouch for what it checks.
    if (h.ended && acknowledged_count > 0) {
        // A history that did not reach its end, or has no acknowledged send, gets no reasons.
        // Losing every race becomes a reason only at the threshold: 19 chances without a delivery
        // stay silent, 20 do not.
        if (c.by_stream == 0 && c.stream_chances >= stream_chances_needed) {
            c.inconclusive.push_back("no marker came by the stream, though " + std::to_string(c.stream_chances) +
                                     " were sent while a listener life was free to take them: the listener's path "
                                     "was never shown to deliver (a listener that delivers only after seconds, or "
                                     "never, leaves every message to the hook checks)");
        }
        // A single chance is enough here, as each one had a message the listener could not hold.
        if (c.by_hook == 0 && c.hook_chances > 0) {
            c.inconclusive.push_back(
                "no marker came by a hook check, though " + std::to_string(c.hook_chances) +
                (c.hook_chances == 1 ? " hook check" : " hook checks") +
                " ran to exit 0 while the listener was paused and more messages waited than it could hold: the "
                "hook path was never shown to deliver");
        }
        // Only the kinds asked for are examined, and one effective strike settles a kind, however
        // many others missed.
        for (const InjectedFault f : h.settings.faults) {
            const FaultCoverage& k = c.faults[static_cast<int>(f)];
            if (k.took_effect > 0) continue;
            std::string why = std::string(fault_name(f)) + " was asked for but ";
            why += k.struck == 0 ? "never struck"
                                 : "cut nothing short in " + std::to_string(k.struck) +
                                       (k.struck == 1 ? " strike" : " strikes");
            // These two kinds depend on the tool announcing the point at which it waits, so more
            // strikes alone may not help and the advice names that condition first.
            if (f == InjectedFault::kill_hook_claimed || f == InjectedFault::kill_send_queuing) {
                const bool claim = f == InjectedFault::kill_hook_claimed;
                why += std::string(": it needs a tool that says on standard error that ") +
                       (claim ? "a hook check claimed a message" : "a send has written half its queue entry") +
                       " and waits there, as one honouring BRELK_TEST_PAUSE=" + (claim ? "claimed" : "temporary") +
                       " does (\"test pause: " + (claim ? "claimed" : "temporary") +
                       "\"); for any other tool leave it out, or try " + more_strikes_advice(h);
            } else {
                why += "; try " + more_strikes_advice(h);
            }
            c.inconclusive.push_back(std::move(why));
        }
    }
    return c;
}

}  // namespace soak
