// Runner internals; programs include runner/runner.hpp instead.
//
// Writing failure reports; shared by the fail forms, the thread wrappers and
// the runner's own failures.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace runner::detail {

// "<file>:<line>:<column>" with the platform's path separator.
std::string source_position(const std::source_location& where);

// Writes "\nthread '<name>' (<id>) panicked at <position>:\n<message>\n",
// followed by the note line when it is the first report of the process, in
// one piece under the process-wide report lock: into the calling thread's
// capture when it has one, else to standard error. Writes nothing once an
// interrupt is under way.
void write_failure_report(std::string_view message, std::string_view position);

// The position shown for failures that carry none (foreign exceptions).
inline constexpr std::string_view unknown_position = "<unknown>";

// How a guarded body ended.
struct Ended {
    bool failed = false;
    std::string message;  // the failure's message; empty when it did not fail
};

// Runs `body` and turns a TestFailure into a failed end. Any other exception
// first gets a failure report of its own at the unknown position.
Ended run_guarded(const std::function<void()>& body);

}  // namespace runner::detail
