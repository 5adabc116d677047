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

// The kill each acknowledged marker that was never seen is charged to (its
// fault number), or 0 for one that no kill excuses: by marker index. A kill
// could have held a marker when it came after the marker's send started (a
// tool may queue a message before its send run exits, so a process killed
// before the send ended may already have claimed it) and it ended a process
// that holds messages: a listener, or a hook check that the kill cut short.
// Each kill takes at most `settings.in_flight` markers, as a killed process
// had at most that many in flight; as many markers as possible are excused,
// each by the latest kill that could have held it where the counts allow.
std::vector<std::uint32_t> charge_crashes(const History& h);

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
    // The kill it is charged to: for a marker lost in a crash, the kill that
    // held it; for a duplicate, the kill of the process that made its first
    // sighting (it wrote the marker and died before it could record the
    // delivery). 0: none.
    std::uint32_t crash = 0;
    // Its text says which kill it is charged to, or why no kill excuses it,
    // so the last fault before it is not worth naming as well.
    bool explained = false;
    std::string text;              // its history, one line
};

struct Verdict {
    Tally tally;
    std::vector<Anomaly> anomalies;  // what fails the run, in marker order, unexpected lines last
    std::vector<Anomaly> shown;      // what is counted and shown but does not fail it: recovered, lost in a crash
    std::vector<Outcome> outcomes;   // by marker index
    bool passed() const { return tally.passed(); }
};

Verdict check(const History& h);

// "fault 3 (kill-send of SOAK_MARK_1_7) at 812 ms"; a listener fault
// names the operation it came after: "fault 4 (kill-listener of life 2
// after 17 acknowledged) at 900 ms".
std::string fault_text(const History& h, const FaultRecord& f);

// The operation `f` struck, counted as the schedule counts them: "send 8",
// "hook check 5", "acknowledged send 17"; "" where an older history does
// not tell.
std::string struck_operation(const FaultRecord& f);

// "SOAK_SEED=...\nsettings: ...\n": what the run prints first.
std::string header_text(const Settings& s);

// The verdict: a headline, one count per line, then the history (times in
// ms from the start) of up to `shown` anomalies, unexpected lines included,
// each naming the kill it is charged to, or else, when faults were
// injected, why no kill excuses it or the fault that came last before it.
// `all_at` (when given) is where every anomaly can be read.
std::string failure_message(const Verdict& v, const History& h, std::size_t shown = 10,
                            const std::string& all_at = {});

// One line each: the counts, the sightings per path, the faults injected
// (when any were asked for) and the fault injector's waits of more than a
// second (when there were any), the delivery latency (send end to first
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
