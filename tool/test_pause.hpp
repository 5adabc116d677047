// Test-only switches. Pause points, chosen by the BRELK_TEST_PAUSE environment
// variable: at the point it names, the process says so on stderr ("brelk:
// test pause: <point>[ <detail>]", flushed) and stops for a minute, so a
// test that has read that line can kill it right there, as a crash would.
// The points:
//   claiming  a claim is made in tmp/ with its owner record, not yet moved in
//             (detail: the message id)
//   claimed   a message is claimed, nothing of it written yet (detail: the
//             message id); by the listener and by hook-check
//   writing   half of a message's line went out
//   wrote     a message's whole line went out, its delivery is not yet
//             recorded (detail: the message id); by the listener and by
//             hook-check
//   temporary half of a file's bytes are written: in its temporary in tmp/,
//             not yet renamed onto the file (write_atomically; detail: the
//             temporary's name), or in the file itself (write_in_place;
//             detail: the file's name)
// BRELK_TEST_PAUSE_AT=k (a whole number from 1; default 1) makes the process
// stop only the k-th time it reaches the chosen point, so that, say, a
// listener life stops right after its k-th written message. A value that is
// not such a number is reported on stderr and counts as 1.
#pragma once

#include <string_view>

namespace brelk {

// Whether the process is to stop at `point` now: true only for the chosen
// point, and only the k-th time it is asked about it. So each passage
// through a point asks exactly once.
bool test_pause_requested(std::string_view point);

// Reports the pause on stderr, then sleeps for a minute.
void test_pause(std::string_view point, std::string_view detail);

// BRELK_TEST_HOLD: queued messages that delivery passes leave alone, so that
// a test decides which path delivers them instead of a race. The listener's
// last pass, when it stops, holds nothing back, so holding never loses one.
enum class TestHold {
    none,
    struck,  // the listener's pulses pass over messages the rare faults strike
    all,     // the listener's pulses and every hook check claim nothing
};

// The value of BRELK_TEST_HOLD; an unknown one is reported on stderr and
// holds nothing.
TestHold test_hold_requested();

}  // namespace brelk
