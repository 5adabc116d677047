// How the soak words what its history holds, the same in the failure
// message, the figures and results.json: times, sightings, faults and one
// marker's story.
#pragma once

#include <string>
#include <vector>

#include "tests/soak/history.hpp"
#include "tests/soak/outcome.hpp"

namespace soak {

// `v` ms rounded to a whole number: "812".
std::string ms(double v);

// `s` sorted by when they were seen (a stable sort: ties keep their order).
std::vector<Sighting> in_time_order(std::vector<Sighting> s);

// "stream at 15", "hook check #4 (life 2) at 30": the listener life is
// named only once the history holds more than one.
std::string sighting_text(const History& h, const Sighting& s);

// "SOAK_MARK_1_7 duplicated (2 times: stream 1, hook checks #4): send 10-20
// exit 0; stream at 15; hook check #4 at 30": marker `m`'s story, judged `o`.
std::string marker_story(const History& h, const MarkerRecord& m, Outcome o);

// "fault 3 (kill-send of SOAK_MARK_1_7) at 812 ms"; a listener fault
// names the operation it came after: "fault 4 (kill-listener of life 2
// after 17 acknowledged) at 900 ms". "life", not "listener life": the
// fault's own name says whose life it is.
std::string fault_text(const History& h, const FaultRecord& f);

// What a marker lost in a crash is charged to, from `candidates` (the
// first is the one charged): "; killed: fault 4 (kill-listener of life 2)
// at 900 ms", or, when the history cannot tell them apart, "; held by one
// of faults 4, 7 (the history cannot tell which): fault 4 (...) at 900 ms,
// fault 7 (...) at 905 ms".
std::string crash_text(const History& h, const std::vector<std::uint32_t>& candidates);

// What a duplicate is charged to: "" for no kill, "; charged to fault 3
// (...) at 812 ms, which killed the process that wrote its first sighting",
// or, for more than one, "; charged to one of faults 3, 5 (...)".
std::string duplicate_text(const History& h, const std::vector<std::uint32_t>& candidates);

// Why no kill excuses the lost marker `m`, given the kills that could have
// held it (`could_hold`) and until when it could still have been waiting
// (`until`; infinity: to the end of the history).
std::string not_excused_text(const History& h, const MarkerRecord& m, const std::vector<std::uint32_t>& could_hold,
                             double until);

// "hook check #12 (life 2) exited 1, 335-340: stderr \"brelk: ...\"": a hook
// check that did not exit 0, with the end of what it wrote on its standard
// error.
std::string hook_failure_text(const History& h, const HookCheckRecord& c);

// "hook check #12 (life 1), 340-345, ran to exit 0 while the listener was
// paused and left 3 messages waiting that later processes took: M_3, M_4,
// M_5 (SOAK_IN_FLIGHT=1 may have been held by the paused listener)".
std::string left_waiting_text(const History& h, const HookCheckRecord& c, const std::vector<std::uint32_t>& left);

// A line as a report shows it: quoted, and past 160 bytes only its
// beginning and its length.
std::string line_text(const std::string& line);

// The operation `f` struck, counted as the schedule counts them: "send 8",
// "hook check 5", "acknowledged send 17"; "" where an older history does
// not tell.
std::string struck_operation(const FaultRecord& f);

}  // namespace soak
