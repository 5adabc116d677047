#include "tests/stream_hook_soak_tally.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
    return "?";
}

const FaultRecord* crash_that_could_hold(const History& h, const MarkerRecord& m) {
    for (const FaultRecord& f : h.faults) {
        if (f.fault == Fault::kill_listener && f.begin_ms >= m.send_start_ms) return &f;
        if (f.fault == Fault::kill_hook) {
            const auto check = h.hook_checks.find(f.target);
            if (check == h.hook_checks.end()) continue;
            // A check killed before it ended, or one still running: it ran on
            // at least until the kill.
            const double ran_until = check->second.ended ? check->second.end_ms : h.last_ms;
            if (ran_until >= m.send_end_ms) return &f;
        }
    }
    return nullptr;
}

Outcome outcome_of(const History& h, const MarkerRecord& m) {
    if (!m.invoked) return Outcome::unsent;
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
    return crash_that_could_hold(h, m) ? Outcome::lost_in_crash : Outcome::lost;
}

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
    return acknowledged > 0 && lost == 0 && duplicated == 0 && unexpected == 0 && hook_checks_failed == 0 &&
           (!strict || lost_in_crash == 0);
}

namespace {

std::string ms(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

std::string sighting_text(const History& h, const Sighting& s) {
    // The listener life is named only once there was more than one.
    const std::string life = h.lives.size() > 1 ? " (life " + std::to_string(s.life) + ")" : "";
    return s.path == Path::stream ? "stream" + life + " at " + ms(s.at_ms)
                                  : "hook check #" + std::to_string(s.hook_check) + life + " at " + ms(s.at_ms);
}

std::vector<Sighting> in_time_order(std::vector<Sighting> s) {
    std::stable_sort(s.begin(), s.end(), [](const Sighting& a, const Sighting& b) { return a.at_ms < b.at_ms; });
    return s;
}

std::string exit_text(const MarkerRecord& m) {
    if (!m.completed) return "never ended";
    std::string out = "exit " + (m.exit_code ? std::to_string(*m.exit_code) : std::string("none"));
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
    if (o == Outcome::duplicated) return seen[1].at_ms;
    if (!seen.empty()) return seen.front().at_ms;
    return m.completed ? m.send_end_ms : m.send_start_ms;
}

std::uint32_t last_fault_before(const History& h, double at_ms) {
    std::uint32_t last = 0;
    for (const FaultRecord& f : h.faults)
        if (f.begin_ms <= at_ms) last = f.number;
    return last;
}

}  // namespace

std::string fault_text(const History& h, const FaultRecord& f) {
    std::string target;
    switch (f.fault) {
        case Fault::kill_hook: target = "hook check #" + std::to_string(f.target); break;
        case Fault::kill_send:
            target = f.target < h.markers.size() ? h.markers[f.target].text : "marker " + std::to_string(f.target);
            break;
        case Fault::pause_listener: target = "life " + std::to_string(f.target) + " for " + ms(f.pause_ms) + " ms"; break;
        case Fault::kill_listener: target = "life " + std::to_string(f.target); break;
    }
    return "fault " + std::to_string(f.number) + " (" + std::string(fault_name(f.fault)) + " of " + target + ") at " +
           ms(f.begin_ms) + " ms";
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
    for (const MarkerRecord& m : h.markers) {
        const Outcome o = outcome_of(h, m);
        if (o == Outcome::unsent) continue;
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
            std::string text = history_line(h, m, o);
            Anomaly a = anomaly(m.text, o, false, moment_of(m, o), "");
            if (o == Outcome::lost_in_crash) {
                const FaultRecord* crash = crash_that_could_hold(h, m);
                a.crash = crash->number;
                text += "; killed: " + fault_text(h, *crash);
            }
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

std::string header_text(const Settings& s) {
    std::string out = "SOAK_SEED=" + std::to_string(s.seed) + "\nsettings: " + std::to_string(s.messages) +
                      " messages, " + std::to_string(s.senders) + " senders, " + std::to_string(s.hook_checkers) +
                      " hook checkers";
    if (!s.faults.empty())
        out += ", faults " + faults_text(s.faults) + " every " + std::to_string(s.fault_every_ms) + " ms on average";
    if (s.strict) out += ", strict";
    return out + '\n';
}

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
    if (t.strict && t.lost_in_crash > 0) out += "(SOAK_STRICT=1: a marker lost in a crash fails the run)\n";

    const bool faulted = !h.settings.faults.empty();
    if (!v.anomalies.empty()) {
        const std::size_t n = std::min(shown, v.anomalies.size());
        out += "anomalies (" + std::to_string(n) + " of " + std::to_string(v.anomalies.size()) + " shown";
        if (!all_at.empty() && n < v.anomalies.size()) out += ", all of them in " + all_at;
        out += "; times in ms from the start):\n";
        for (std::size_t i = 0; i < n; ++i) {
            const Anomaly& a = v.anomalies[i];
            out += "  " + a.text;
            if (faulted) {
                out += a.last_fault == 0 ? "; no fault before it"
                                         : "; last fault before it: " + fault_text(h, h.faults[a.last_fault - 1]);
            }
            out += '\n';
        }
    }
    out.pop_back();
    return out;
}

std::vector<double> delivery_latencies(const History& h, bool from_send_start) {
    std::vector<double> out;
    for (const MarkerRecord& m : h.markers) {
        if (!m.completed || m.outcome != SendOutcome::acknowledged || m.sightings.empty()) continue;
        double first = m.sightings.front().at_ms;
        for (const Sighting& s : m.sightings) first = std::min(first, s.at_ms);
        out.push_back(std::max(0.0, first - (from_send_start ? m.send_start_ms : m.send_end_ms)));
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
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
    std::vector<double> run_ms;
    for (const auto& [number, c] : h.hook_checks)
        if (c.ended) run_ms.push_back(c.end_ms - c.start_ms);
    return out + latency_line(delivery_latencies(h), "send end") + latency_line(delivery_latencies(h, true), "send start") +
           "hook-check run time (" + std::to_string(run_ms.size()) + " checks): p50 " + ms(percentile(run_ms, 50)) +
           " ms, max " + ms(percentile(run_ms, 100)) + " ms\n";
}

std::string results_json(const Verdict& v, const History& h) {
    using nlohmann::json;
    const Tally& t = v.tally;
    const Settings& s = h.settings;
    json faults_asked = json::array();
    for (const Fault f : s.faults) faults_asked.push_back(std::string(fault_name(f)));
    json faults_injected = json::object();
    for (const Fault f : every_fault) faults_injected[std::string(fault_name(f))] = t.faults[static_cast<int>(f)];
    const auto listed = [&](const std::vector<Anomaly>& items) {
        json out = json::array();
        for (const Anomaly& a : items) {
            json one = {{"marker", a.marker},
                        {"outcome", a.unexpected_line ? "unexpected-line" : std::string(outcome_name(a.outcome))},
                        {"at_ms", a.at_ms},
                        {"history", a.text}};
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
          {"fault_every_ms", s.fault_every_ms},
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
    return results.dump(2, ' ', false, json::error_handler_t::replace) + '\n';
}

}  // namespace soak
