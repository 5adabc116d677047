// The soak's verdict: what each marker's history means, the kills that
// excuse the markers lost in a crash, and the tally. A pure function of a
// History, so a run and a later re-check of its history.jsonl agree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/soak/history.hpp"
#include "tests/soak/outcome.hpp"

namespace soak {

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

}  // namespace soak
