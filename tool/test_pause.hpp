// Test-only switches. Pause points, chosen by the BRELK_TEST_PAUSE environment
// variable: at the point it names, the process says so on stderr ("brelk:
// test pause: <point>[ <detail>]") and stops for a minute, so a test that
// has read that line can kill it right there, as a crash would. The points:
//   claiming  a claim is made in tmp/ with its owner record, not yet moved in
//   claimed   a message is claimed, nothing of it written yet
//   writing   half of a message's line went out
//   temporary half of a file's bytes are in its temporary in tmp/, which is
//             not yet renamed onto the file (write_atomically)
#pragma once

#include <string_view>

namespace brelk {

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
