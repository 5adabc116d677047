// The soak's verdict: what each marker's history means, the tally, the
// failure message, the figures and results.json. A pure function of a
// History, so a run and a later re-check of its history.jsonl agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/stream_hook_soak_history.hpp"

namespace soak {

// What became of one marker.
enum class Outcome {
    unsent,            // its send never started
    exactly_once,      // acknowledged, seen once
    recovered,         // indeterminate, seen once
    indeterminate,     // indeterminate, never seen
    lost,              // acknowledged, never seen
    lost_in_crash,     // acknowledged, never seen, and a process that could hold it was killed
    duplicated,        // seen more than once, however its send ended
    refused,           // refused, never seen
    refused_arrived,   // refused, yet seen
    not_sent,          // its run could not be started, never seen
    not_sent_arrived,  // its run could not be started, yet seen
};

std::string_view outcome_name(Outcome o);

// The outcome of `m`, a marker of `h`. A send whose end the history does not
// hold (the run was ended abruptly) is indeterminate.
Outcome outcome_of(const History& h, const MarkerRecord& m);

// The first injected kill of a process that could have held `m`: its
// listener, killed after its send started, or a hook check running when or
// after its send was acknowledged. None when nothing such was killed.
const FaultRecord* crash_that_could_hold(const History& h, const MarkerRecord& m);

// Whether `o` fails the run (lost_in_crash only when `strict`).
bool is_anomaly(Outcome o, bool strict);

struct Tally {
    std::uint64_t sent = 0, acknowledged = 0, refused = 0, not_sent = 0, indeterminate = 0;
    std::uint64_t exactly_once = 0, recovered = 0, lost = 0, lost_in_crash = 0, duplicated = 0, unexpected = 0;
    std::uint64_t hook_checks = 0, hook_checks_killed = 0, hook_checks_failed = 0;
    std::uint64_t faults[std::size(every_fault)] = {};
    bool strict = false;
    // Every acknowledged marker arrived exactly once (or, unless strict, was
    // lost in a crash), nothing arrived twice or unexpectedly, every hook
    // check that was not killed exited 0, and at least one send was
    // acknowledged.
    bool passed() const;
};

// One marker's or one unexpected line's story, for the failure message and
// results.json.
struct Anomaly {
    std::string marker;  // the marker, or the unexpected line
    Outcome outcome = Outcome::lost;
    bool unexpected_line = false;
    double at_ms = 0;              // when it showed: the moment that made it what it is
    std::uint32_t last_fault = 0;  // the number of the last fault begun at or before `at_ms`; 0: none
    std::uint32_t crash = 0;       // lost in a crash: the number of the kill that could hold it
    std::string text;              // its history, one line
};

struct Verdict {
    Tally tally;
    std::vector<Anomaly> anomalies;  // what fails the run, in marker order, unexpected lines last
    std::vector<Anomaly> shown;      // what is counted and shown but does not fail it: recovered, lost in a crash
    bool passed() const { return tally.passed(); }
};

Verdict check(const History& h);

// "fault 3 (kill-send of SOAK_MARK_1_7) at 812 ms"
std::string fault_text(const History& h, const FaultRecord& f);

// "SOAK_SEED=...\nsettings: ...\n": what the run prints first.
std::string header_text(const Settings& s);

// The verdict: a headline, one count per line, then the history (times in
// ms from the start) of up to `shown` anomalies, unexpected lines included,
// each naming the fault that came last before it when faults were injected.
// `all_at` (when given) is where every anomaly can be read.
std::string failure_message(const Verdict& v, const History& h, std::size_t shown = 10,
                            const std::string& all_at = {});

// One line each: the counts, the sightings per path, the faults injected
// (when any were asked for), the delivery latency (send end to first
// sighting, then send start to first sighting: p50, p95, max) and the
// hook-check run time (p50, max).
std::string figures_text(const Verdict& v, const History& h);

// From send end (else send start) to first sighting, for each acknowledged
// marker that was seen (0 when it was seen before its send ended).
std::vector<double> delivery_latencies(const History& h, bool from_send_start = false);

// The nearest-rank percentile `p` (0 to 100) of `values`; 0 when empty.
double percentile(std::vector<double> values, double p);

// results.json: the settings, the seed, the tally, every anomaly and every
// marker shown, and the verdict.
std::string results_json(const Verdict& v, const History& h);

}  // namespace soak
