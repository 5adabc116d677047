// The soak's verdict: what each marker's history means, the kills that
// excuse the markers lost in a crash and those a duplicate is charged to,
// and the tally. A pure function of a History, so a run and a later re-check
// of its history.jsonl agree. It returns data; the words are made from it in
// one place (check() calls wording.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/soak/coverage.hpp"
#include "tests/soak/history.hpp"
#include "tests/soak/outcome.hpp"

namespace soak {

// The crash charges of one acknowledged marker that was never seen.
struct CrashCharge {
    // When it can no longer have been waiting to be taken: the end of the
    // first hook check that started after its send ended, ran to its end by
    // itself with exit 0 and named the session of a listener life that was
    // ready when it started and still running when it ended (such a check
    // takes whatever waits), or the end of a listener life that stopped
    // with exit 0 after its send ended (its last pass takes whatever
    // waits). Infinity when the history shows neither.
    double waiting_until = 0;
    // Every kill whose process could have held it: a kill that ended a
    // listener life, or a hook check, that was running at some moment from
    // the marker's send start until `waiting_until`. In the order they
    // began.
    std::vector<std::uint32_t> could_hold;
    // The kill it is charged to; 0: not excused.
    std::uint32_t charged = 0;
    // The kills it is charged to in some assignment that excuses as many
    // markers as can be excused (`charged` among them).
    std::vector<std::uint32_t> possible;
};

// By marker index; empty for a marker that is not an acknowledged one never
// seen. Each kill takes at most `settings.in_flight` markers, as a killed
// process had at most that many in flight; as many markers as possible are
// excused, each by the earliest kill the counts allow.
std::vector<CrashCharge> charge_crashes(const History& h);

// The kills a duplicated marker may be charged to: a kill that ended a
// process that may have written its first sighting (a listener life, or a
// hook check the kill ended), before a copy written by another process was
// seen. A hook sighting spans its check's start and end; where spans
// overlap, either may have come first, and both writers count. In the order
// they began; empty when no kill explains it.
std::vector<std::uint32_t> duplicate_kills(const History& h, const MarkerRecord& m);

struct Tally {
    std::uint64_t sent = 0, acknowledged = 0, refused = 0, not_sent = 0, indeterminate = 0;
    std::uint64_t exactly_once = 0, recovered = 0, lost = 0, lost_in_crash = 0, duplicated = 0, unexpected = 0;
    std::uint64_t hook_checks = 0, hook_checks_killed = 0, hook_checks_failed = 0;
    // Hook checks that ran while the listener was paused and left more
    // messages waiting than it may have held (see left_waiting).
    std::uint64_t hook_checks_left = 0;
    std::uint64_t cut_lines = 0;  // lines cut short by a kill
    std::uint64_t faults[std::size(every_fault)] = {};
    bool strict = false;
    // Every acknowledged marker arrived exactly once (or, unless strict, was
    // lost in a crash), nothing arrived twice or unexpectedly, every hook
    // check that was not killed exited 0, and at least one send was
    // acknowledged.
    bool passed() const;
};

// One marker's or one line's story, for the failure message and
// results.json.
struct Anomaly {
    std::string marker;  // the marker, or the line
    Outcome outcome = Outcome::lost;
    bool unexpected_line = false;
    bool cut_line = false;         // a line cut short by a kill (counted and shown)
    std::uint64_t hook_check = 0;  // a hook check that did not exit 0: its number (`marker` is empty)
    bool left_waiting = false;     // ... or one that left messages waiting
    double at_ms = 0;              // when it showed: the moment that made it what it is
    std::uint32_t last_fault = 0;  // the number of the last fault begun at or before `at_ms`; 0: none
    // The kill it is charged to: for a marker lost in a crash, the kill that
    // held it; for a duplicate, the kill of the process that wrote its first
    // sighting (it wrote the marker and died before it could record the
    // delivery). 0: none.
    std::uint32_t crash = 0;
    // Every kill that may be the one (`crash` among them): for a loss, every
    // kill that could have held it; more than one when the history cannot
    // tell which it was.
    std::vector<std::uint32_t> candidates;
    // Its text says which kill it is charged to, or why no kill excuses it,
    // so the last fault before it is not worth naming as well.
    bool explained = false;
    std::string text;              // its history, one line
};

struct Verdict {
    Tally tally;
    // What fails the run, in marker order, then unexpected lines, then hook
    // checks that did not exit 0.
    std::vector<Anomaly> anomalies;
    // What is counted and shown but does not fail it: recovered, lost in a
    // crash, lines cut short by a kill.
    std::vector<Anomaly> shown;
    std::vector<Outcome> outcomes;   // by marker index
    Coverage coverage;
    bool passed() const { return tally.passed(); }
    // Passed, and exercised what it claims to check.
    bool conclusive() const { return coverage.inconclusive.empty(); }
};

// The markers hook check `c` left waiting that it could have taken: it ran
// to exit 0 within a pause of the life it named (so that life took
// nothing meanwhile), no kill came before its end (a killed process may
// hold a message in doubt), and these were acknowledged before it started,
// not seen by then, and taken later by a process that started after it
// ended; beyond SOAK_IN_FLIGHT of them (what the paused listener may have
// held claimed). Empty when it took what it could.
std::vector<std::uint32_t> left_waiting(const History& h, const HookCheckRecord& c);

Verdict check(const History& h);

}  // namespace soak
