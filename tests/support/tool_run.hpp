// Runs of the tool in a home: the command with the home's environment, the
// wait for a run that ends on its own (killed past a limit), and what a run
// left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace stream_hook {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// How long a send, hook-check or stop run may take before it is killed.
inline constexpr std::chrono::seconds tool_run_limit{30};

// How much of each output (stdout, stderr) of a send, hook-check or stop run
// is kept by default (OUTPUT_KEEP_BYTES); the rest is read and counted. A few
// MiB: the program holds one run's outputs at a time (and a decoded copy of a
// hook check's), so a run that floods them costs a few times this at most.
inline constexpr std::uint64_t output_keep_default = std::uint64_t{4} << 20;
inline constexpr std::uint64_t output_keep_max = std::uint64_t{64} << 20;

// The bound from the value of OUTPUT_KEEP_BYTES (unset: the default), or an
// InvalidInput error whose text says what is wrong with a value that is not
// a whole number of bytes from 0 to output_keep_max.
platform::Result<std::uint64_t> output_keep_bytes(const std::optional<std::string>& value);

// Reads this process's OUTPUT_KEEP_BYTES and makes it the bound of every
// later tool run; a bad value ends the program as a bad command line does.
// For main, before run_tests.
void keep_output_from_environment();

// The bound of the outputs that the tool runs keep, and its setting.
std::uint64_t output_keep();
void set_output_keep(std::uint64_t bytes);

// Said after the name of a quoted text of which `left_out` bytes were not
// kept: " (cut: <kept> bytes kept, the <left_out> bytes after them left
// out)"; nothing when all was kept.
std::string cut_note(std::uint64_t kept, std::uint64_t left_out);

// A command for the tool with the sandbox environment: HOME, USERPROFILE and
// KVO_HOME (home joined with ".kvo"), in that order; streams left unset.
platform::Command tool_command(std::string_view home, std::vector<std::string> args);

// Starts the listener kind of run: stdout and stderr piped, stdin inherited,
// `extra_env` applied after the sandbox variables. Fails "spawn failed".
platform::Child spawn_tool(std::string_view home, const std::vector<std::string>& args,
                           const EnvList& extra_env);

// Closes stdin, drains stdout and stderr together, then waits for the child
// (Child::finish). A read error fails the test at once. Past `limit`, or when
// the wait itself fails, the child is killed with everything it started and
// reaped; a TimedOut error that names the limit, or the wait's error, comes
// back. Each output is kept up to output_keep() and counted whole;
// `observe`, when given, sees all of it as it is read.
platform::Result<platform::Finished> wait_for_output(platform::Child& child,
                                                     std::chrono::milliseconds limit = tool_run_limit,
                                                     const platform::OutputObserver& observe = {});

// Tells the tool's author, after the report, when `child`, an invocation of
// the kind `invocation` ("listener", "send", "hook-check", "stop"), left
// processes running in its run after it ended: which kind, how many runs
// and processes, and their command names. Kept as one tally line per kind.
// Nothing when it left none, or before the child was waited for.
void note_leftovers(const platform::Child& child, std::string_view invocation);

// The line note_leftovers keeps for `runs` runs of the kind `invocation` that
// left `processes` processes (`not_ended` of them could not be ended), with
// these distinct command names, each in its quoted form (text::quoted): a
// tool names its processes itself, so a name cannot start a line of its own
// or put a terminal's control sequence on the screen.
std::string leftovers_text(std::string_view invocation, std::size_t runs, std::size_t processes,
                           std::size_t not_ended, const std::vector<std::string>& names);

// Ends the child when the scope is left by a failure, so a failed test never
// leaves a tool process running in a home that is about to be removed. On the
// normal path it does nothing.
class EndOnFailure {
public:
    // `invocation` names the run in the notes on what its end found (see
    // note_leftovers), which a run ended by a failure still gets.
    EndOnFailure(platform::Child& child, std::string_view invocation)
        : child_(&child), invocation_(invocation), unwinding_at_start_(std::uncaught_exceptions()) {}
    EndOnFailure(const EndOnFailure&) = delete;
    EndOnFailure& operator=(const EndOnFailure&) = delete;
    ~EndOnFailure();

    void dismiss() { child_ = nullptr; }

private:
    platform::Child* child_;
    std::string invocation_;
    int unwinding_at_start_;
};

// Invokes `send` from `sender` to the listener `name` with `body` on its
// standard input, and waits for it as wait_for_output does. Fails, reported
// at `where`, "spawn send failed" or "write to deliver stdin failed".
platform::Result<platform::Finished> invoke_send(std::string_view home, const std::string& name,
                                                 const std::string& sender, std::string_view body,
                                                 std::source_location where = std::source_location::current());

}  // namespace stream_hook
