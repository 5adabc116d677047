#include "tests/soak/verdict.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "tests/soak/assignment.hpp"
#include "tests/soak/wording.hpp"
#include "text/quote.hpp"

namespace soak {

namespace {

constexpr double forever = std::numeric_limits<double>::infinity();

// The earliest kills that could have held one marker, at most: what the
// assignment weighs, so that its memory stays bounded however long a marker
// could have waited (a tool whose hook checks never end a wait leaves every
// later kill a candidate). A correct tool loses at most one marker a kill,
// so this many never fill up before a later one would be needed.
constexpr std::size_t max_choices = 16;

// The span in which a killed process ran: [from, to].
struct Span {
    double from = 0;
    double to = forever;
};

// The process `f` killed, when it could hold messages, and when it ran: a
// listener life (every kill-listener ends one), or a hook check that the
// kill ended (one that exited by itself although the kill reached for it
// had nothing cut short), or whose end the history does not hold.
std::optional<Span> killed_process(const History& h, const FaultRecord& f) {
    if (!fault_may_take_in_flight(f.fault)) return std::nullopt;
    if (fault_target(f.fault) == FaultTarget::listener) {
        const auto life = h.lives.find(static_cast<std::uint32_t>(f.target));
        if (life == h.lives.end()) return std::nullopt;
        // A life whose end the history lacks ran at most until the next began.
        const auto next = h.lives.find(life->second.life + 1);
        return Span{life->second.start_ms, life->second.ended      ? life->second.end_ms
                                           : next != h.lives.end() ? next->second.start_ms
                                                                   : forever};
    }
    const auto check = h.hook_checks.find(f.target);
    if (check == h.hook_checks.end()) return std::nullopt;
    const HookCheckRecord& c = check->second;
    if (c.ended && !c.killed) return std::nullopt;
    // A check for the session of a life that had ended reaches no listener.
    const auto life = h.lives.find(c.life);
    if (life != h.lives.end() && life->second.ended && life->second.end_ms < c.start_ms) return std::nullopt;
    return Span{c.start_ms, c.ended ? c.end_ms : forever};
}

// Whether `m` is acknowledged and was never seen: lost, unless a kill excuses it.
bool unseen_acknowledged(const MarkerRecord& m) {
    return m.invoked && m.completed && m.outcome == SendOutcome::acknowledged && m.sightings.empty();
}

// The moments after which nothing can still wait to be taken (see
// CrashCharge::waiting_until): for hook checks, by start, the earliest end of
// the checks that start then or later.
struct Drains {
    std::vector<std::pair<double, double>> checks;  // (start, earliest end of this and every later-starting one)
    std::vector<double> stops;                      // ends of lives that stopped with exit 0

    explicit Drains(const History& h) {
        for (const auto& [number, c] : h.hook_checks) {
            if (!c.ended || c.killed || c.exit_code != 0) continue;
            const auto life = h.lives.find(c.life);
            if (life == h.lives.end()) continue;
            const LifeRecord& l = life->second;
            const bool live = l.ready_ms >= 0 && l.ready_ms <= c.start_ms && (!l.ended || l.end_ms >= c.end_ms);
            if (live) checks.emplace_back(c.start_ms, c.end_ms);
        }
        std::sort(checks.begin(), checks.end());
        for (std::size_t i = checks.size(); i-- > 1;)
            checks[i - 1].second = std::min(checks[i - 1].second, checks[i].second);
        for (const auto& [number, l] : h.lives)
            if (l.ended && !l.killed && l.status == "exit code 0") stops.push_back(l.end_ms);
    }

    double after(double send_end) const {
        double until = forever;
        const auto it = std::lower_bound(checks.begin(), checks.end(), std::pair<double, double>{send_end, -forever});
        if (it != checks.end()) until = it->second;
        for (const double stop : stops)
            if (stop >= send_end) until = std::min(until, stop);
        return until;
    }
};

std::uint32_t last_fault_before(const History& h, double at_ms) {
    std::uint32_t last = 0;
    for (const FaultRecord& f : h.faults)
        if (f.begin_ms <= at_ms) last = f.number;
    return last;
}

// The outcome of `m`, given whether a kill excuses it. A send whose end the
// history does not hold (the run was ended abruptly) is indeterminate.
Outcome outcome_of(const MarkerRecord& m, bool excused) {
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
    return excused ? Outcome::lost_in_crash : Outcome::lost;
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

// Whether `s` was written by the process that wrote `other` as well: the
// same hook check, or the stream of the same listener life.
bool same_writer(const Sighting& s, const Sighting& other) {
    return s.path == other.path && (s.path == Path::stream ? s.life == other.life : s.hook_check == other.hook_check);
}

// Whether the kill `f` ended the process that wrote `s`. A hook check that
// wrote a sighting reached a listener, whichever session it named: what
// counts is only that the kill ended it.
bool killed_writer(const History& h, const FaultRecord& f, const Sighting& s) {
    if (!fault_kills(f.fault)) return false;
    if (s.path == Path::stream) return fault_target(f.fault) == FaultTarget::listener && f.target == s.life;
    if (fault_target(f.fault) != FaultTarget::hook_check || f.target != s.hook_check) return false;
    const auto check = h.hook_checks.find(s.hook_check);
    return check != h.hook_checks.end() && check->second.killed;
}

// What cut a line short: a kill of the process that wrote it, or the
// program closing the output it wrote to; only such a line is the beginning
// of a write that died. (Reading the history refused a check marked killed
// that no fault struck.)
enum class CutBy { nothing, kill, closed_output };

CutBy cut_by(const History& h, const Sighting& where) {
    if (where.path == Path::stream) {
        const auto life = h.lives.find(where.life);
        if (life == h.lives.end()) return CutBy::nothing;
        if (life->second.killed) return CutBy::kill;
        // The program closed the output of a life whose reader vanished:
        // the rest of a line it was writing then failed.
        const bool closed = std::any_of(h.faults.begin(), h.faults.end(), [&](const FaultRecord& f) {
            return f.fault == InjectedFault::vanish_reader && f.target == where.life;
        });
        return closed ? CutBy::closed_output : CutBy::nothing;
    }
    const auto check = h.hook_checks.find(where.hook_check);
    return check != h.hook_checks.end() && check->second.killed ? CutBy::kill : CutBy::nothing;
}

}  // namespace

std::vector<CrashCharge> charge_crashes(const History& h) {
    std::vector<CrashCharge> out(h.markers.size());
    const Drains drains(h);
    // The kills that ended a process that could hold messages, as takers.
    std::vector<const FaultRecord*> kills;
    std::vector<Span> spans;
    for (const FaultRecord& f : h.faults) {
        if (const auto span = killed_process(h, f)) {
            kills.push_back(&f);
            spans.push_back(*span);
        }
    }
    // The markers whose sends started first choose first, each its earliest
    // kill.
    std::vector<std::size_t> items;  // marker index of each item
    for (std::size_t i = 0; i < h.markers.size(); ++i)
        if (unseen_acknowledged(h.markers[i])) items.push_back(i);
    std::stable_sort(items.begin(), items.end(), [&](std::size_t a, std::size_t b) {
        return h.markers[a].send_start_ms < h.markers[b].send_start_ms;
    });
    std::vector<std::vector<std::size_t>> choices;
    for (const std::size_t i : items) {
        const MarkerRecord& m = h.markers[i];
        CrashCharge& c = out[i];
        c.waiting_until = drains.after(m.send_end_ms);
        std::vector<std::size_t> could;
        for (std::size_t k = 0; k < kills.size() && could.size() < max_choices; ++k)
            if (spans[k].from <= c.waiting_until && spans[k].to >= m.send_start_ms) could.push_back(k);
        for (const std::size_t k : could) c.could_hold.push_back(kills[k]->number);
        choices.push_back(std::move(could));
    }
    const Assignment a = assign_most(choices, kills.size(), std::max<std::uint32_t>(h.settings.in_flight, 1));
    for (std::size_t n = 0; n < items.size(); ++n) {
        CrashCharge& c = out[items[n]];
        if (!a.taker[n]) continue;
        c.charged = kills[*a.taker[n]]->number;
        for (const std::size_t k : a.possible[n]) c.possible.push_back(kills[k]->number);
    }
    return out;
}

std::vector<std::uint32_t> duplicate_kills(const History& h, const MarkerRecord& m) {
    std::vector<std::uint32_t> out;
    const std::vector<Sighting>& seen = m.sightings;
    // The two earliest moments a sighting was certainly out by, so that
    // whether another came before each is one comparison.
    double first_out = forever, second_out = forever;
    for (const Sighting& s : seen) {
        if (s.at_ms < first_out) {
            second_out = first_out;
            first_out = s.at_ms;
        } else if (s.at_ms < second_out) {
            second_out = s.at_ms;
        }
    }
    for (const Sighting& first : seen) {
        // Not first when another sighting was certainly out before it began
        // (a hook sighting can have been written at any moment of its check).
        const double others_out = first.at_ms == first_out ? second_out : first_out;
        if (others_out < first.from_ms) continue;
        // The latest moment at which another process's copy can have been
        // written.
        double copy_by = -forever;
        for (const Sighting& other : seen)
            if (&other != &first && !same_writer(first, other)) copy_by = std::max(copy_by, other.at_ms);
        // A process writes only before it dies, so a kill of the first
        // writer always came after its write; it explains the copy only if it
        // came before the copy.
        for (const FaultRecord& f : h.faults)
            if (f.begin_ms <= copy_by && killed_writer(h, f, first)) out.push_back(f.number);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::uint32_t> left_waiting(const History& h, const HookCheckRecord& c) {
    if (!c.ended || c.killed || c.exit_code != 0) return {};
    const bool in_a_pause = std::any_of(h.faults.begin(), h.faults.end(), [&](const FaultRecord& f) {
        const std::optional<double> until = f.target == c.life ? pause_end(h, f) : std::nullopt;
        return until && f.begin_ms <= c.start_ms && c.end_ms <= *until;
    });
    if (!in_a_pause) return {};
    for (const FaultRecord& f : h.faults)
        if (fault_may_take_in_flight(f.fault) && f.begin_ms <= c.end_ms) return {};
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < h.markers.size(); ++i) {
        const MarkerRecord& m = h.markers[i];
        if (!m.completed || m.outcome != SendOutcome::acknowledged || m.send_end_ms >= c.start_ms) continue;
        if (m.sightings.empty()) continue;
        // Taken later by a process that started after this check ended:
        // nothing else held it meanwhile.
        bool later = true;
        for (const Sighting& s : m.sightings) later = later && s.from_ms > c.end_ms;
        if (later) out.push_back(i);
    }
    const std::size_t may_hold = std::max<std::uint32_t>(h.settings.in_flight, 1);
    if (out.size() <= may_hold) return {};
    return out;
}

bool Tally::passed() const {
    return acknowledged > 0 && lost == 0 && duplicated == 0 && unexpected == 0 && hook_checks_failed == 0 &&
           hook_checks_left == 0 &&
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
    const std::vector<CrashCharge> charges = charge_crashes(h);
    v.outcomes.reserve(h.markers.size());
    for (std::size_t i = 0; i < h.markers.size(); ++i) {
        const MarkerRecord& m = h.markers[i];
        const CrashCharge& charge = charges[i];
        const Outcome o = outcome_of(m, charge.charged != 0);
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
        if (o != Outcome::recovered && o != Outcome::lost_in_crash && !is_anomaly(o, t.strict)) continue;
        Anomaly a = anomaly(m.text, o, false, moment_of(m, o), "");
        std::string text = marker_story(h, m, o);
        if (o == Outcome::lost_in_crash) {
            // The story names every kill that could have held it, not only
            // those the counts leave: the counts assume that a kill loses at
            // most SOAK_IN_FLIGHT markers, which a tool that fails the run
            // has shown to be false, and no order of the kills decides (a
            // process that started after another died may have found the
            // marker still waiting).
            a.crash = charge.charged;
            a.candidates = charge.could_hold.size() > 1 ? charge.could_hold : std::vector<std::uint32_t>{charge.charged};
            text += crash_text(h, a.candidates);
        } else if (o == Outcome::duplicated) {
            a.candidates = duplicate_kills(h, m);
            if (!a.candidates.empty()) a.crash = a.candidates.front();
            text += duplicate_text(h, a.candidates);
        } else if (o == Outcome::lost && kills_asked(h.settings)) {
            text += not_excused_text(h, m, charge.could_hold, charge.waiting_until);
            a.explained = true;
        }
        a.explained = a.explained || a.crash != 0;
        a.text = std::move(text);
        (is_anomaly(o, t.strict) ? v.anomalies : v.shown).push_back(std::move(a));
    }
    for (const UnexpectedLine& u : h.unexpected) {
        ++t.unexpected;
        v.anomalies.push_back(anomaly(u.text, Outcome::refused_arrived, true, u.where.at_ms,
                                      "unexpected line " + line_text(u.text) + ": " + sighting_text(h, u.where)));
    }
    // A line cut short is the last write of a process that died in it, when
    // a kill ended that process; from any other process it is a line the
    // tool should not have written.
    for (const UnexpectedLine& u : h.cut_lines) {
        if (const CutBy by = cut_by(h, u.where); by != CutBy::nothing) {
            ++t.cut_lines;
            Anomaly a = anomaly(u.text, Outcome::refused_arrived, true, u.where.at_ms,
                                "cut line " + line_text(u.text) + ": " + sighting_text(h, u.where) +
                                    (by == CutBy::kill ? ", the last of a killed process, without its line feed"
                                                       : ", the last the program read before it closed the life's "
                                                         "output, without its line feed"));
            a.unexpected_line = false;
            a.cut_line = true;
            v.shown.push_back(std::move(a));
        } else {
            ++t.unexpected;
            v.anomalies.push_back(anomaly(u.text, Outcome::refused_arrived, true, u.where.at_ms,
                                          "unexpected line " + line_text(u.text) + ": " +
                                              sighting_text(h, u.where) +
                                              ", cut short without a line feed by a process no kill ended"));
        }
    }
    for (const auto& [number, c] : h.hook_checks) {
        if (!c.ended) continue;
        ++t.hook_checks;
        if (c.killed) {
            ++t.hook_checks_killed;
        } else if (c.exit_code != 0) {
            ++t.hook_checks_failed;
            Anomaly a = anomaly("", Outcome::refused_arrived, false, c.end_ms, hook_failure_text(h, c));
            a.hook_check = number;
            a.explained = true;
            v.anomalies.push_back(std::move(a));
        }
        if (const std::vector<std::uint32_t> left = left_waiting(h, c); !left.empty()) {
            ++t.hook_checks_left;
            Anomaly a = anomaly("", Outcome::refused_arrived, false, c.end_ms, left_waiting_text(h, c, left));
            a.hook_check = number;
            a.left_waiting = true;
            a.explained = true;
            v.anomalies.push_back(std::move(a));
        }
    }
    v.coverage = coverage_of(h);
    for (const FaultRecord& f : h.faults) ++t.faults[static_cast<int>(f.fault)];
    return v;
}

}  // namespace soak
