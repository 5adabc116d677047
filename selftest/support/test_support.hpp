// What the selftests share: running a child to its end under a hang guard,
// and names no other run uses. (Counting occurrences: text::count_occurrences,
// the program's own.)
#pragma once

#include <chrono>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace selftest {

// Far longer than any run in the tests should take (under wine too); only
// there so that a hang fails the test instead of stalling it.
inline constexpr std::chrono::minutes default_hang_guard{3};

// The moment default_hang_guard from now.
inline platform::Deadline hang_guard() { return platform::monotonic_now() + default_hang_guard; }

// How a child ended, everything it wrote, and what its run's end ended.
struct ChildRun : platform::Finished {
    std::optional<platform::Leftovers> left;
};

// Child::finish within `hang_guard`: drains both output pipes of a started
// child (those it has), then waits for it; the deadline also ends a read
// while output still flows. A child that outlives it is killed with
// everything it started and reaped, and the TimedOut error (or any other
// error) is returned.
platform::Result<ChildRun> finish_child(platform::Child& child,
                                        std::chrono::milliseconds hang_guard = default_hang_guard);

// Starts `cmd`, writes `input` to its stdin when that is a pipe (then closes
// it; `input` must fit the pipe if the child never reads), and finishes it
// as finish_child() does.
platform::Result<ChildRun> run_child(const platform::Command& cmd,
                                     std::chrono::milliseconds hang_guard = default_hang_guard,
                                     std::string_view input = {});

// Reads `pipe` up to and with the first line feed (or to its end or first
// error), giving up at `hang_guard`; returns what was read.
std::string read_line(platform::ReadPipe& pipe, std::chrono::milliseconds hang_guard = default_hang_guard);

// Reads `pipe` to its end within `hang_guard`: what was read, or the error
// (TimedOut while something still holds the pipe open).
platform::Result<std::string> read_to_end(platform::ReadPipe& pipe,
                                          std::chrono::milliseconds hang_guard = default_hang_guard);

// A name no other test run uses: `prefix`, this process's id, a clock
// reading and a counter.
std::string fresh_name(std::string_view prefix);

}  // namespace selftest
