/*
 * Judges a History: gives each marker an outcome, counts the outcomes, and writes the verdict as
 * text and JSON. check() runs charge_crashes over the whole history first, because whether a kill
 * excuses one marker depends on the others competing for it; then it classifies marker by marker
 * and builds the text of those worth showing. The writers take that Verdict together with the
 * History it came from, since fault numbers in it serve as positions (number - 1) in h.faults.
 * Nothing here changes the History or keeps state between calls.
 */
#include "tests/stream_hook_soak_tally.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "text/quote.hpp"

namespace soak {

std::string_view outcome_name(Outcome o) {
    switch (o) {
        case Outcome::unsent: return "unsent";
        case Outcome::exactly_once: return "exactly-once";
        case Outcome::recovered: return "recovered";
        case Outcome::indeterminate: return "indeterminate";
        case Outcome::lost: return "lost";
        case Outcome::lost_in_crash: return "lost-in-crash";
        case Outcome::duplicated: return "duplicated";
        case Outcome::refused: return "refused";
        case Outcome::refused_arrived: return "refused-arrived";
        case Outcome::not_sent: return "not-sent";
        case Outcome::not_sent_arrived: return "not-sent-arrived";
    }
    // Reached only by a value that is no enumerator. The switch has no default, so a compiler can
    // warn when a new outcome is left out.
    return "?";
}

namespace {

// Whether `f` killed a process that could hold messages: a listener, or a
// hook check that the kill ended (one that exited by itself although the
// kill reached for it had nothing cut short), or that had no end.
bool cut_short(const History& h, const FaultRecord& f) {
    if (f.fault == Fault::kill_listener) return true;
    // A killed send or a paused listener stops here: neither may excuse a marker that an
    // acknowledged send handed over.
    if (f.fault != Fault::kill_hook) return false;
    const auto check = h.hook_checks.find(f.target);
    // A kill whose target has no hook check record excuses nothing.
    return check != h.hook_checks.end() && (check->second.killed || !check->second.ended);
}

// Whether `m` is acknowledged and was never seen: lost, unless a kill excuses it.
bool unseen_acknowledged(const MarkerRecord& m) {
    // `completed` has to be tested because a record's outcome starts as acknowledged: without it,
    // a send whose end was never recorded would pass for an acknowledged one.
    return m.invoked && m.completed && m.outcome == SendOutcome::acknowledged && m.sightings.empty();
}

// Whether the kill `f` could have held `m`, had `m` been in flight in the
// killed process (see charge_crashes).
bool could_hold(const History& h, const FaultRecord& f, const MarkerRecord& m) {
    // The time test must agree with the bound charge_crashes searches by, where a kill at the very
    // moment of the send's start counts too. If they differed, why_not_excused would name kills
    // that were never candidates.
    return f.begin_ms >= m.send_start_ms && cut_short(h, f);
}

}  // namespace

// Returns one entry per marker, in h.markers' order: the number of the fault it is charged to, or
// 0. Example with one marker per kill: sends starting at 10 and 20 are both unseen, fault 1 kills
// at 15 and fault 2 at 30. Fault 2 goes first and takes the marker of 20, fault 1 then takes that
// of 10, giving {1, 2}. Had fault 2 taken the marker of 10, nothing could excuse the other.
std::vector<std::uint32_t> charge_crashes(const History& h) {
    std::vector<std::uint32_t> charged(h.markers.size(), 0);
    // Every kill could hold a marker exactly when it came after the marker's
    // send started, so the kills that could hold a marker are the latest
    // ones. Taking the kills from the latest back, each takes the markers
    // whose sends started last among those it could hold: those are the ones
    // fewest earlier kills could take, so this excuses as many markers as any
    // assignment can, and each by the latest kill the counts allow.
    std::set<std::pair<double, std::size_t>> waiting;  // (send start, index)
    // The index in the pair keeps markers whose sends started at the same microsecond apart; a set
    // of times alone would drop all but one of them.
    for (std::size_t i = 0; i < h.markers.size(); ++i)
        if (unseen_acknowledged(h.markers[i])) waiting.emplace(h.markers[i].send_start_ms, i);
    std::vector<const FaultRecord*> kills;
    for (const FaultRecord& f : h.faults)
        if (cut_short(h, f)) kills.push_back(&f);
    // The sort is stable so that kills at the same time keep the order they were recorded in, and
    // a re-check of the same events charges the same faults.
    std::stable_sort(kills.begin(), kills.end(),
                     [](const FaultRecord* a, const FaultRecord* b) { return a->begin_ms > b->begin_ms; });
    // A setting of 0 still lets each kill hold one marker.
    const std::uint32_t capacity = std::max<std::uint32_t>(h.settings.in_flight, 1);
    for (const FaultRecord* f : kills) {
        std::uint32_t taken = 0;
        // The largest index makes the bound fall after every marker that started at exactly
        // begin_ms, so those are still within this kill's reach. Stepping back from there visits
        // the latest starts first.
        auto it = waiting.upper_bound({f->begin_ms, std::numeric_limits<std::size_t>::max()});
        while (taken < capacity && it != waiting.begin()) {
            --it;
            charged[it->second] = f->number;
            ++taken;
            // Erasing keeps a marker from being charged twice. erase returns the element after the
            // removed one, so the next step back lands on the next earlier start.
            it = waiting.erase(it);
        }
    }
    return charged;
}

namespace {

// The outcome of `m`, given the kill it is charged to (0: none). A send whose
// end the history does not hold (the run was ended abruptly) is indeterminate.
Outcome outcome_of(const MarkerRecord& m, std::uint32_t charged) {
    // This comes first because a marker whose send was never started still holds a default
    // outcome, which would read as acknowledged.
    if (!m.invoked) return Outcome::unsent;
    const std::size_t seen = m.sightings.size();
    const SendOutcome send = m.completed ? m.outcome : SendOutcome::indeterminate;
    switch (send) {
        case SendOutcome::not_sent: return seen == 0 ? Outcome::not_sent : Outcome::not_sent_arrived;
        case SendOutcome::refused: return seen == 0 ? Outcome::refused : Outcome::refused_arrived;
        case SendOutcome::indeterminate:
            // With the send's fate unknown, both no sighting and one sighting are acceptable; only
            // a second one shows a fault in delivery.
            return seen == 0 ? Outcome::indeterminate : seen == 1 ? Outcome::recovered : Outcome::duplicated;
        case SendOutcome::acknowledged: break;
    }
    if (seen == 1) return Outcome::exactly_once;
    if (seen > 1) return Outcome::duplicated;
    // The charge matters only here, for an acknowledged marker with no sighting. charge_crashes
    // charges no other kind.
    return charged != 0 ? Outcome::lost_in_crash : Outcome::lost;
}

}  // namespace

// Decides which list of the Verdict a marker goes to. Strict mode changes a single case, the loss
// that a kill excuses; an indeterminate or recovered marker is no anomaly in either mode.
bool is_anomaly(Outcome o, bool strict) {
    switch (o) {
        case Outcome::lost:
        case Outcome::duplicated:
        case Outcome::refused_arrived:
        case Outcome::not_sent_arrived: return true;
        case Outcome::lost_in_crash: return strict;
        default: return false;
    }
}

bool Tally::passed() const {
    // At least one acknowledged send is required, so a run that checked nothing cannot pass. A
    // failed hook check fails the run although it adds no entry to the anomalies.
    return acknowledged > 0 && lost == 0 && duplicated == 0 && unexpected == 0 && hook_checks_failed == 0 &&
           (!strict || lost_in_crash == 0);
}

namespace {

// Rounds for display only, halves away from zero: 12.5 gives "13". Comparisons and the at_ms
// values in the JSON use the unrounded time.
std::string ms(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

std::string sighting_text(const History& h, const Sighting& s) {
    // The listener life is named only once there was more than one.
    const std::string life = h.lives.size() > 1 ? " (life " + std::to_string(s.life) + ")" : "";
    return s.path == Path::stream ? "stream" + life + " at " + ms(s.at_ms)
                                  : "hook check #" + std::to_string(s.hook_check) + life + " at " + ms(s.at_ms);
}

// Sorts its own copy, so the History keeps its recorded order. Being stable, it makes all its
// callers agree on which of two simultaneous sightings came first.
std::vector<Sighting> in_time_order(std::vector<Sighting> s) {
    std::stable_sort(s.begin(), s.end(), [](const Sighting& a, const Sighting& b) { return a.at_ms < b.at_ms; });
    return s;
}

std::string exit_text(const MarkerRecord& m) {
    if (!m.completed) return "never ended";
    std::string out = "exit " + (m.exit_code ? std::to_string(*m.exit_code) : std::string("none"));
    // The cause is added only where the exit code cannot tell the story: a send that was killed or
    // cut off, or one that could not be started.
    if (m.outcome == SendOutcome::indeterminate || m.outcome == SendOutcome::not_sent) {
        out += " (" + std::string(send_outcome_name(m.outcome));
        if (!m.cause.empty()) out += ": " + m.cause;
        out += ")";
    }
    return out;
}

// "SOAK_MARK_1_7 duplicated (2 times: stream 1, hook checks #4): send 10-20
// exit 0; stream at 15; hook check #4 at 30"
std::string history_line(const History& h, const MarkerRecord& m, Outcome o) {
    const std::vector<Sighting> seen = in_time_order(m.sightings);
    std::string line = m.text + ' ' + std::string(outcome_name(o));
    if (o == Outcome::duplicated) {
        std::size_t on_stream = 0;
        std::string checks;
        for (const Sighting& s : seen) {
            if (s.path == Path::stream) {
                ++on_stream;
            } else {
                // Checks 4 and 9 give " #4, #9"; the leading space joins the list to the words
                // "hook checks" below.
                checks += (checks.empty() ? " #" : ", #") + std::to_string(s.hook_check);
            }
        }
        line += " (" + std::to_string(seen.size()) + " times: stream " + std::to_string(on_stream) + ", hook checks" +
                (checks.empty() ? " none" : checks) + ")";
    }
    line += ": send " + ms(m.send_start_ms) + "-" + (m.completed ? ms(m.send_end_ms) : std::string("?")) + " " +
            exit_text(m);
    if (seen.empty()) line += "; never seen";
    for (const Sighting& s : seen) line += "; " + sighting_text(h, s);
    return line;
}

// The moment that made the marker what it is: its second sighting for a
// duplicate, its first for one that should never have arrived, else the end
// of its send.
double moment_of(const MarkerRecord& m, Outcome o) {
    const std::vector<Sighting> seen = in_time_order(m.sightings);
    // The second element exists because outcome_of calls a marker duplicated only with more than
    // one sighting. Sightings at 15 and 30 give 30, so check() looks for the last fault before 30,
    // not before 15.
    if (o == Outcome::duplicated) return seen[1].at_ms;
    if (!seen.empty()) return seen.front().at_ms;
    return m.completed ? m.send_end_ms : m.send_start_ms;
}

// The kill, if any, of the process that made `m`'s first sighting: its
// listener life, or its hook check when the kill ended that check. A
// process that wrote a marker and died before it recorded the delivery is
// what leaves a marker for another path to write again.
std::uint32_t first_writer_killed(const History& h, const MarkerRecord& m) {
    // Returns the fault's number, with 0 for no such kill, which works as "none" because faults
    // are numbered from 1.
    if (m.sightings.empty()) return 0;
    const Sighting first = in_time_order(m.sightings).front();
    for (const FaultRecord& f : h.faults) {
        // Needs no cut_short test, as a listener kill always passes it. A hook check's kill does:
        // the check may have exited by itself before the kill reached it.
        if (first.path == Path::stream && f.fault == Fault::kill_listener && f.target == first.life) return f.number;
        if (first.path == Path::hook && f.fault == Fault::kill_hook && f.target == first.hook_check &&
            cut_short(h, f)) {
            return f.number;
        }
    }
    return 0;
}

// kill_send is left out because it cannot lead to a lost-in-crash outcome, so a run with that
// fault alone has no excuse to discuss.
bool kills_asked(const Settings& s) {
    return std::any_of(s.faults.begin(), s.faults.end(),
                       [](Fault f) { return f == Fault::kill_listener || f == Fault::kill_hook; });
}

// Why no kill excuses the lost marker `m`: none could have held it, or every
// one that could is charged with as many markers as a process holds.
std::string why_not_excused(const History& h, const MarkerRecord& m) {
    // Meant for markers that charge_crashes left uncharged. If a kill could have held such a
    // marker, that kill must already be full, or the marker would have been taken; this is what
    // lets the text below say so without counting charges again.
    std::vector<std::uint32_t> could;
    for (const FaultRecord& f : h.faults)
        if (could_hold(h, f, m)) could.push_back(f.number);
    if (could.empty()) return "; no kill came after its send started";
    std::string list;
    // Names at most five faults: seven candidates read "1, 2, 3, 4, 5, ...", while the sentence
    // still gives the full count of 7.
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
    // Relies on h.faults being in the order the faults began: the last match is then the latest
    // one. 0 means no fault had begun by `at_ms`.
    for (const FaultRecord& f : h.faults)
        if (f.begin_ms <= at_ms) last = f.number;
    return last;
}

}  // namespace

std::string struck_operation(const FaultRecord& f) {
    switch (f.fault) {
        // The target is a marker index counted from 0, while the schedule counts sends from 1:
        // marker 7 is send 8.
        case Fault::kill_send: return "send " + std::to_string(f.target + 1);
        case Fault::kill_hook: return "hook check " + std::to_string(f.target);
        case Fault::pause_listener:
        case Fault::kill_listener:
            // Empty when the history does not hold the count of acknowledged sends, since the
            // operation struck is then unknown.
            return f.after_acknowledged == 0 ? std::string()
                                             : "acknowledged send " + std::to_string(f.after_acknowledged);
    }
    return {};
}

std::string fault_text(const History& h, const FaultRecord& f) {
    std::string target;
    switch (f.fault) {
        case Fault::kill_hook: target = "hook check #" + std::to_string(f.target); break;
        case Fault::kill_send:
            // A target beyond the markers is shown by its bare index instead of reading past the
            // end of the vector.
            target = f.target < h.markers.size() ? h.markers[f.target].text : "marker " + std::to_string(f.target);
            break;
        case Fault::pause_listener: target = "life " + std::to_string(f.target) + " for " + ms(f.pause_ms) + " ms"; break;
        case Fault::kill_listener: target = "life " + std::to_string(f.target); break;
    }
    if (f.after_acknowledged != 0) target += " after " + std::to_string(f.after_acknowledged) + " acknowledged";
    return "fault " + std::to_string(f.number) + " (" + std::string(fault_name(f.fault)) + " of " + target + ") at " +
           ms(f.begin_ms) + " ms";
}

Verdict check(const History& h) {
    Verdict v;
    Tally& t = v.tally;
    // Copied into the tally so that passed() can decide from the tally alone.
    t.strict = h.settings.strict;
    // Fills in what every entry has, including the last fault begun by its time. `crash` and
    // `explained` are left for the marker loop, which knows the outcome's cause.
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
        if (o == Outcome::unsent) continue;
        ++t.sent;
        // Each sent marker is counted twice over: here by how its send ended, and below by what
        // became of it. An acknowledged send seen twice adds one to `acknowledged` and one to
        // `duplicated`, so the two groups must not be summed together.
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
            // Arrivals of markers that should not have been sent share one counter with the
            // unexpected lines added after this loop.
            case Outcome::refused_arrived:
            case Outcome::not_sent_arrived: ++t.unexpected; break;
            default: break;
        }
        // Recovered and excused markers are listed even when they are no anomaly, so that a reader
        // can see what the kills did.
        if (o == Outcome::recovered || o == Outcome::lost_in_crash || is_anomaly(o, t.strict)) {
            std::string text = history_line(h, m, o);
            Anomaly a = anomaly(m.text, o, false, moment_of(m, o), "");
            if (o == Outcome::lost_in_crash) {
                a.crash = charged[i];
                // Fault numbers count from 1 in h.faults' order, so the record sits at number - 1;
                // lost_in_crash guarantees the number is not 0.
                text += "; killed: " + fault_text(h, h.faults[a.crash - 1]);
            } else if (o == Outcome::duplicated) {
                // Unlike the charge for a loss, this one excuses nothing: it only tells where the
                // duplicate came from, and the marker stays an anomaly.
                a.crash = first_writer_killed(h, m);
                if (a.crash != 0) {
                    text += "; charged to " + fault_text(h, h.faults[a.crash - 1]) +
                            ", which killed the process that wrote its first sighting";
                }
            } else if (o == Outcome::lost && kills_asked(h.settings)) {
                text += why_not_excused(h, m);
                // `explained` says the text already accounts for the kills, so failure_message
                // does not add the last fault before it, which could suggest a wrong cause.
                a.explained = true;
            }
            a.explained = a.explained || a.crash != 0;
            a.text = std::move(text);
            (is_anomaly(o, t.strict) ? v.anomalies : v.shown).push_back(std::move(a));
        }
    }
    for (const UnexpectedLine& u : h.unexpected) {
        ++t.unexpected;
        // The outcome here is only a placeholder: the `true` after it marks the entry as a line,
        // and results_json then writes "unexpected-line" instead of the outcome's name.
        v.anomalies.push_back(anomaly(u.text, Outcome::refused_arrived, true, u.where.at_ms,
                                      "unexpected line " + text::quoted(u.text) + ": " + sighting_text(h, u.where)));
    }
    for (const auto& [number, c] : h.hook_checks) {
        // A check still running when the history stops has no result to judge and is not counted
        // at all.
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

std::string header_text(const Settings& s) {
    std::string out = "SOAK_SEED=" + std::to_string(s.seed) + "\nsettings: " + std::to_string(s.messages) +
                      " messages, " + std::to_string(s.senders) + " senders, " + std::to_string(s.hook_checkers) +
                      " hook checkers";
    const bool kills = kills_asked(s);
    // A fault_every of 0 marks a history whose faults came on a clock, so the header gives their
    // mean gap instead of a rate per operation.
    if (!s.faults.empty() && s.fault_every == 0) {
        out += ", faults " + faults_text(s.faults) + " every " + std::to_string(s.clock_fault_every_ms) +
               " ms on average (on a clock)";
    } else if (!s.faults.empty()) {
        out += ", faults " + faults_text(s.faults) + " each striking about one in " + std::to_string(s.fault_every) +
               " of its operations, drawn from the seed";
    }
    // Left out in strict mode, where the allowance excuses nothing.
    if (kills && !s.strict) out += ", up to " + std::to_string(s.in_flight) + " in flight per kill";
    if (s.strict) {
        out += kills ? ", strict (no marker may be lost even in flight, which no tool writing to a pipe can promise "
                       "under kill-listener or kill-hook)"
                     : ", strict";
    }
    return out + '\n';
}

// Writes the counts first, then at most `shown` anomalies. `all_at` is where the complete list is
// kept; it is mentioned only when some were left out, as with 10 of 37 shown.
std::string failure_message(const Verdict& v, const History& h, std::size_t shown, const std::string& all_at) {
    const Tally& t = v.tally;
    std::string out = t.acknowledged == 0 ? "no send was acknowledged: nothing could be checked\n"
                                          : "not every acknowledged marker reached the user exactly once\n";
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"sent", t.sent},
        {"acknowledged", t.acknowledged},
        {"refused", t.refused},
        {"not sent", t.not_sent},
        {"indeterminate", t.indeterminate},
        {"delivered exactly once", t.exactly_once},
        {"recovered", t.recovered},
        {"lost", t.lost},
        {"lost in a crash", t.lost_in_crash},
        {"duplicated", t.duplicated},
        {"unexpected", t.unexpected},
        {"hook checks", t.hook_checks},
        {"hook checks killed", t.hook_checks_killed},
        {"hook checks not exiting 0", t.hook_checks_failed},
    };
    for (const auto& [name, n] : counts) out += std::string(name) + ": " + std::to_string(n) + '\n';
    if (t.strict && t.lost_in_crash > 0) {
        out += "(SOAK_STRICT=1: a marker lost in a crash, even in flight, fails the run)\n";
    }

    const bool faulted = !h.settings.faults.empty();
    if (!v.anomalies.empty()) {
        const std::size_t n = std::min(shown, v.anomalies.size());
        out += "anomalies (" + std::to_string(n) + " of " + std::to_string(v.anomalies.size()) + " shown";
        if (!all_at.empty() && n < v.anomalies.size()) out += ", all of them in " + all_at;
        out += "; times in ms from the start):\n";
        for (std::size_t i = 0; i < n; ++i) {
            const Anomaly& a = v.anomalies[i];
            out += "  " + a.text;
            // The last fault is only a hint drawn from timing, so it is given just for entries
            // whose text has no cause of its own, and only in a run that asked for faults.
            if (faulted && !a.explained) {
                out += a.last_fault == 0 ? "; no fault before it"
                                         : "; last fault before it: " + fault_text(h, h.faults[a.last_fault - 1]);
            }
            out += '\n';
        }
    }
    // Drops the final line feed. The headline has already been written, so the string is never
    // empty here.
    out.pop_back();
    return out;
}

// Lost markers and sends without a known good end yield no value, so the result can be shorter
// than the marker list and says nothing about losses.
std::vector<double> delivery_latencies(const History& h, bool from_send_start) {
    std::vector<double> out;
    for (const MarkerRecord& m : h.markers) {
        if (!m.completed || m.outcome != SendOutcome::acknowledged || m.sightings.empty()) continue;
        double first = m.sightings.front().at_ms;
        // Sightings are kept as they were recorded, not sorted by time, so the earliest has to be
        // searched for.
        for (const Sighting& s : m.sightings) first = std::min(first, s.at_ms);
        // A marker can be seen before its send has ended. For a send from 10 to 20 seen at 15, the
        // latency is 0 from the send's end (-5 raised to 0) and 5 from its start.
        out.push_back(std::max(0.0, first - (from_send_start ? m.send_start_ms : m.send_end_ms)));
    }
    return out;
}

// Takes the nearest rank, so the result is always one of the values and never an average. Of 10
// values, p50 has rank 5, the fifth smallest; p95 gives 9.5, rounded up to rank 10, the largest.
// No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    // The clamp keeps a `p` of 0, whose rank is 0, from indexing before the first value.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

namespace {

std::string latency_line(const std::vector<double>& lat, const char* from) {
    return "delivery latency (" + std::string(from) + " to first sighting, " + std::to_string(lat.size()) +
           " markers): p50 " + ms(percentile(lat, 50)) + " ms, p95 " + ms(percentile(lat, 95)) + " ms, max " +
           ms(percentile(lat, 100)) + " ms\n";
}

}  // namespace

std::string figures_text(const Verdict& v, const History& h) {
    const Tally& t = v.tally;
    std::size_t on_stream = 0;
    std::size_t in_hook = 0;
    for (const MarkerRecord& m : h.markers) {
        // Counts sightings, not markers: a duplicate adds each of its sightings, so the two sums
        // can exceed the number of markers sent.
        for (const Sighting& x : m.sightings) ++(x.path == Path::stream ? on_stream : in_hook);
    }
    std::string out = "tally: sent " + std::to_string(t.sent) + ", acknowledged " + std::to_string(t.acknowledged) +
                      ", refused " + std::to_string(t.refused) + ", not sent " + std::to_string(t.not_sent) +
                      ", indeterminate " + std::to_string(t.indeterminate) + ", exactly once " +
                      std::to_string(t.exactly_once) + ", recovered " + std::to_string(t.recovered) + ", lost " +
                      std::to_string(t.lost) + ", lost in a crash " + std::to_string(t.lost_in_crash) +
                      ", duplicated " + std::to_string(t.duplicated) + ", unexpected " + std::to_string(t.unexpected) +
                      "\nsightings: stream " + std::to_string(on_stream) + ", hook " + std::to_string(in_hook) + '\n';
    if (!h.settings.faults.empty()) {
        out += "faults:";
        for (const Fault f : every_fault) {
            out += std::string(f == every_fault[0] ? " " : ", ") + std::string(fault_name(f)) + " " +
                   std::to_string(t.faults[static_cast<int>(f)]);
        }
        out += "; listener lives " + std::to_string(h.lives.size()) + ", hook checks killed " +
               std::to_string(t.hook_checks_killed) + '\n';
    }
    if (!h.waits.empty()) {
        const InjectorWait* longest = &h.waits.front();
        for (const InjectorWait& w : h.waits)
            if (w.ms > longest->ms) longest = &w;
        out += "fault injector held up over 1 s: " + std::to_string(h.waits.size()) +
               (h.waits.size() == 1 ? " time" : " times") + ", longest " + ms(longest->ms) + " ms (fault " +
               std::to_string(longest->fault) + ", waiting for " + longest->what +
               "); the listener's next faults waited meanwhile\n";
    }
    std::vector<double> run_ms;
    // Killed checks are included, since they have ended too; their short runs can pull the figures
    // down.
    for (const auto& [number, c] : h.hook_checks)
        if (c.ended) run_ms.push_back(c.end_ms - c.start_ms);
    return out + latency_line(delivery_latencies(h), "send end") + latency_line(delivery_latencies(h, true), "send start") +
           "hook-check run time (" + std::to_string(run_ms.size()) + " checks): p50 " + ms(percentile(run_ms, 50)) +
           " ms, max " + ms(percentile(run_ms, 100)) + " ms\n";
}

// Writes the same verdict for programs to read. "complete" tells whether the history reached the
// run's end and is separate from "verdict", which is worth checking alongside it.
std::string results_json(const Verdict& v, const History& h) {
    using nlohmann::json;
    const Tally& t = v.tally;
    const Settings& s = h.settings;
    json faults_asked = json::array();
    for (const Fault f : s.faults) faults_asked.push_back(std::string(fault_name(f)));
    json faults_injected = json::object();
    // Lists each known fault, with 0 for one that did not strike, so a reader finds the same keys
    // in every result.
    for (const Fault f : every_fault) faults_injected[std::string(fault_name(f))] = t.faults[static_cast<int>(f)];
    const auto listed = [&](const std::vector<Anomaly>& items) {
        json out = json::array();
        for (const Anomaly& a : items) {
            json one = {{"marker", a.marker},
                        {"outcome", a.unexpected_line ? "unexpected-line" : std::string(outcome_name(a.outcome))},
                        {"at_ms", a.at_ms},
                        {"history", a.text}};
            // Both keys are absent, not empty, when there is no such fault. The test also guards
            // the index, since 0 - 1 would fall outside h.faults.
            if (a.last_fault != 0) one["last_fault_before"] = fault_text(h, h.faults[a.last_fault - 1]);
            if (a.crash != 0) one["killed_by"] = fault_text(h, h.faults[a.crash - 1]);
            out.push_back(std::move(one));
        }
        return out;
    };
    const json results = {
        {"seed", s.seed},
        {"settings",
         {{"messages", s.messages},
          {"senders", s.senders},
          {"hook_checkers", s.hook_checkers},
          {"faults", std::move(faults_asked)},
          {"fault_every", s.fault_every},
          {"in_flight", s.in_flight},
          {"strict", s.strict}}},
        {"tally",
         {{"sent", t.sent},
          {"acknowledged", t.acknowledged},
          {"refused", t.refused},
          {"not_sent", t.not_sent},
          {"indeterminate", t.indeterminate},
          {"exactly_once", t.exactly_once},
          {"recovered", t.recovered},
          {"lost", t.lost},
          {"lost_in_crash", t.lost_in_crash},
          {"duplicated", t.duplicated},
          {"unexpected", t.unexpected},
          {"hook_checks", t.hook_checks},
          {"hook_checks_killed", t.hook_checks_killed},
          {"hook_checks_not_exiting_0", t.hook_checks_failed},
          {"listener_lives", h.lives.size()},
          {"faults", std::move(faults_injected)}}},
        {"anomalies", listed(v.anomalies)},
        {"shown", listed(v.shown)},
        {"complete", h.ended},
        {"verdict", v.passed() ? "passed" : "failed"},
    };
    // Marker and line texts can hold bytes that are not valid UTF-8, for which dump throws by
    // default. `replace` puts U+FFFD in their place, so one odd line cannot cost the whole result.
    return results.dump(2, ' ', false, json::error_handler_t::replace) + '\n';
}

}  // namespace soak
