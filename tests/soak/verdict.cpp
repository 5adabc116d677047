#include "tests/soak/verdict.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "tests/soak/wording.hpp"
#include "text/quote.hpp"

namespace soak {

namespace {

// Whether `f` killed a process that could hold messages: a listener, or a
// hook check that the kill ended (one that exited by itself although the
// kill reached for it had nothing cut short), or that had no end.
bool cut_short(const History& h, const FaultRecord& f) {
    if (f.fault == InjectedFault::kill_listener) return true;
    if (f.fault != InjectedFault::kill_hook) return false;
    const auto check = h.hook_checks.find(f.target);
    return check != h.hook_checks.end() && (check->second.killed || !check->second.ended);
}

// Whether `m` is acknowledged and was never seen: lost, unless a kill excuses it.
bool unseen_acknowledged(const MarkerRecord& m) {
    return m.invoked && m.completed && m.outcome == SendOutcome::acknowledged && m.sightings.empty();
}

// Whether the kill `f` could have held `m`, had `m` been in flight in the
// killed process (see charge_crashes).
bool could_hold(const History& h, const FaultRecord& f, const MarkerRecord& m) {
    return f.begin_ms >= m.send_start_ms && cut_short(h, f);
}

}  // namespace

std::vector<std::uint32_t> charge_crashes(const History& h) {
    std::vector<std::uint32_t> charged(h.markers.size(), 0);
    // Every kill could hold a marker exactly when it came after the marker's
    // send started, so the kills that could hold a marker are the latest
    // ones. Taking the kills from the latest back, each takes the markers
    // whose sends started last among those it could hold: those are the ones
    // fewest earlier kills could take, so this excuses as many markers as any
    // assignment can, and each by the latest kill the counts allow.
    std::set<std::pair<double, std::size_t>> waiting;  // (send start, index)
    for (std::size_t i = 0; i < h.markers.size(); ++i)
        if (unseen_acknowledged(h.markers[i])) waiting.emplace(h.markers[i].send_start_ms, i);
    std::vector<const FaultRecord*> kills;
    for (const FaultRecord& f : h.faults)
        if (cut_short(h, f)) kills.push_back(&f);
    std::stable_sort(kills.begin(), kills.end(),
                     [](const FaultRecord* a, const FaultRecord* b) { return a->begin_ms > b->begin_ms; });
    const std::uint32_t capacity = std::max<std::uint32_t>(h.settings.in_flight, 1);
    for (const FaultRecord* f : kills) {
        std::uint32_t taken = 0;
        auto it = waiting.upper_bound({f->begin_ms, std::numeric_limits<std::size_t>::max()});
        while (taken < capacity && it != waiting.begin()) {
            --it;
            charged[it->second] = f->number;
            ++taken;
            it = waiting.erase(it);
        }
    }
    return charged;
}

namespace {

// The outcome of `m`, given the kill it is charged to (0: none). A send whose
// end the history does not hold (the run was ended abruptly) is indeterminate.
Outcome outcome_of(const MarkerRecord& m, std::uint32_t charged) {
    if (!m.invoked) return Outcome::never_invoked;
    const std::size_t seen = m.sightings.size();
    const SendOutcome send = m.completed ? m.outcome : SendOutcome::indeterminate;
    switch (send) {
        case SendOutcome::not_sent: return seen == 0 ? Outcome::not_sent : Outcome::not_sent_arrived;
        case SendOutcome::refused: return seen == 0 ? Outcome::refused : Outcome::refused_arrived;
        case SendOutcome::indeterminate:
            return seen == 0 ? Outcome::indeterminate : seen == 1 ? Outcome::recovered : Outcome::duplicated;
        case SendOutcome::acknowledged: break;
    }
    if (seen == 1) return Outcome::exactly_once;
    if (seen > 1) return Outcome::duplicated;
    return charged != 0 ? Outcome::lost_in_crash : Outcome::lost;
}

// The moment that made the marker what it is: its second sighting for a
// duplicate, its first for one that should never have arrived, else the end
// of its send.
double moment_of(const MarkerRecord& m, Outcome o) {
    const std::vector<Sighting> seen = in_time_order(m.sightings);
    if (o == Outcome::duplicated) return seen[1].at_ms;
    if (!seen.empty()) return seen.front().at_ms;
    return m.completed ? m.send_end_ms : m.send_start_ms;
}

// The kill, if any, of the process that made `m`'s first sighting: its
// listener life, or its hook check when the kill ended that check. A
// process that wrote a marker and died before it recorded the delivery is
// what leaves a marker for another path to write again.
std::uint32_t first_writer_killed(const History& h, const MarkerRecord& m) {
    if (m.sightings.empty()) return 0;
    const Sighting first = in_time_order(m.sightings).front();
    for (const FaultRecord& f : h.faults) {
        if (first.path == Path::stream && f.fault == InjectedFault::kill_listener && f.target == first.life) {
            return f.number;
        }
        if (first.path == Path::hook && f.fault == InjectedFault::kill_hook && f.target == first.hook_check &&
            cut_short(h, f)) {
            return f.number;
        }
    }
    return 0;
}

// Why no kill excuses the lost marker `m`: none could have held it, or every
// one that could is charged with as many markers as a process holds.
std::string why_not_excused(const History& h, const MarkerRecord& m) {
    std::vector<std::uint32_t> could;
    for (const FaultRecord& f : h.faults)
        if (could_hold(h, f, m)) could.push_back(f.number);
    if (could.empty()) return "; no kill came after its send started";
    std::string list;
    for (std::size_t k = 0; k < could.size() && k < 5; ++k) list += (k == 0 ? "" : ", ") + std::to_string(could[k]);
    if (could.size() > 5) list += ", ...";
    const std::string each = std::to_string(h.settings.in_flight) +
                             (h.settings.in_flight == 1 ? " other marker" : " other markers");
    return "; not excused: " +
           (could.size() == 1 ? std::string("the one kill that could have held it (fault ") + list + ") is"
                              : "the " + std::to_string(could.size()) + " kills that could have held it (faults " +
                                    list + ") are each") +
           " charged with " + each + " already (SOAK_IN_FLIGHT=" + std::to_string(h.settings.in_flight) + ")";
}

std::uint32_t last_fault_before(const History& h, double at_ms) {
    std::uint32_t last = 0;
    for (const FaultRecord& f : h.faults)
        if (f.begin_ms <= at_ms) last = f.number;
    return last;
}

}  // namespace

bool Tally::passed() const {
    return acknowledged > 0 && lost == 0 && duplicated == 0 && unexpected == 0 && hook_checks_failed == 0 &&
           (!strict || lost_in_crash == 0);
}

Verdict check(const History& h) {
    Verdict v;
    Tally& t = v.tally;
    t.strict = h.settings.strict;
    const auto anomaly = [&](std::string marker, Outcome o, bool line, double at, std::string text) {
        Anomaly a;
        a.marker = std::move(marker);
        a.outcome = o;
        a.unexpected_line = line;
        a.at_ms = at;
        a.last_fault = last_fault_before(h, at);
        a.text = std::move(text);
        return a;
    };
    const std::vector<std::uint32_t> charged = charge_crashes(h);
    v.outcomes.reserve(h.markers.size());
    for (std::size_t i = 0; i < h.markers.size(); ++i) {
        const MarkerRecord& m = h.markers[i];
        const Outcome o = outcome_of(m, charged[i]);
        v.outcomes.push_back(o);
        if (o == Outcome::never_invoked) continue;
        ++t.sent;
        switch (m.completed ? m.outcome : SendOutcome::indeterminate) {
            case SendOutcome::acknowledged: ++t.acknowledged; break;
            case SendOutcome::refused: ++t.refused; break;
            case SendOutcome::not_sent: ++t.not_sent; break;
            case SendOutcome::indeterminate: ++t.indeterminate; break;
        }
        switch (o) {
            case Outcome::exactly_once: ++t.exactly_once; break;
            case Outcome::recovered: ++t.recovered; break;
            case Outcome::lost: ++t.lost; break;
            case Outcome::lost_in_crash: ++t.lost_in_crash; break;
            case Outcome::duplicated: ++t.duplicated; break;
            case Outcome::refused_arrived:
            case Outcome::not_sent_arrived: ++t.unexpected; break;
            default: break;
        }
        if (o == Outcome::recovered || o == Outcome::lost_in_crash || is_anomaly(o, t.strict)) {
            std::string text = marker_story(h, m, o);
            Anomaly a = anomaly(m.text, o, false, moment_of(m, o), "");
            if (o == Outcome::lost_in_crash) {
                a.crash = charged[i];
                text += "; killed: " + fault_text(h, h.faults[a.crash - 1]);
            } else if (o == Outcome::duplicated) {
                a.crash = first_writer_killed(h, m);
                if (a.crash != 0) {
                    text += "; charged to " + fault_text(h, h.faults[a.crash - 1]) +
                            ", which killed the process that wrote its first sighting";
                }
            } else if (o == Outcome::lost && kills_asked(h.settings)) {
                text += why_not_excused(h, m);
                a.explained = true;
            }
            a.explained = a.explained || a.crash != 0;
            a.text = std::move(text);
            (is_anomaly(o, t.strict) ? v.anomalies : v.shown).push_back(std::move(a));
        }
    }
    for (const UnexpectedLine& u : h.unexpected) {
        ++t.unexpected;
        v.anomalies.push_back(anomaly(u.text, Outcome::refused_arrived, true, u.where.at_ms,
                                      "unexpected line " + text::quoted(u.text) + ": " + sighting_text(h, u.where)));
    }
    for (const auto& [number, c] : h.hook_checks) {
        if (!c.ended) continue;
        ++t.hook_checks;
        if (c.killed) {
            ++t.hook_checks_killed;
        } else if (c.exit_code != 0) {
            ++t.hook_checks_failed;
        }
    }
    for (const FaultRecord& f : h.faults) ++t.faults[static_cast<int>(f.fault)];
    return v;
}

}  // namespace soak
