// The sandbox and tool plumbing the exactly-once test is built from: unique
// names, the throw-away home, tool runs, the listener's output collector and
// the hook check.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/buffer.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "runner/runner.hpp"
#include "tests/stream_watch.hpp"

// ---- Unique names ------------------------------------------------------------

// "<prefix>_<process id>_<nanoseconds since the Unix epoch>", read from the
// precise wall clock (0 when the clock reads before the epoch).
std::string unique_name(std::string_view prefix);

// The same from given readings: `ticks_1601` in 100-ns ticks since 1601.
std::string unique_name_from(std::string_view prefix, std::uint64_t ticks_1601, std::uint32_t pid);

// ---- Sandbox home --------------------------------------------------------------

// Sole owner of the throw-away home directory; removes it with everything in
// it, then its owner file, when released.
class SandboxHome {
public:
    // Takes over the home at `path`, as setup_home() made it.
    explicit SandboxHome(std::string path);
    SandboxHome(SandboxHome&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    SandboxHome& operator=(SandboxHome&& o) noexcept;
    SandboxHome(const SandboxHome&) = delete;
    SandboxHome& operator=(const SandboxHome&) = delete;
    ~SandboxHome();

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Absolute path of the brelk executable every tool run starts. Each program
// built on this code is given its own at build time (add_tool_program writes
// it from the program's TOOL_PATH), so the code itself is built once.
std::string_view tool_path();

// The settings file for the tool at `tool_path`: backslashes become forward
// slashes; a quotation mark or control character, which would break the JSON,
// is escaped.
std::string settings_json(std::string_view tool_path);

// The empty live-agent list, exactly these 25 bytes.
inline constexpr std::string_view live_agent_ids_json = R"({"ids":[],"last_used":""})";

// Creates a fresh home in the OS temporary directory holding
// .zediri/settings.json and .zediri/LIVE_AGENT_IDS.json, and nothing else;
// beside it lies its locked owner file (see HomeRegistry), and both are made
// and registered for the interrupt cleanup in one step. The first call of a
// program first removes the homes that killed programs left in that
// directory. Fails "Interrupted: ..." without making anything once the
// interrupt cleanup has begun.
SandboxHome setup_home();

// Makes an interrupted or abruptly ended run leave the machine as it found
// it: Ctrl+C, Ctrl+\, SIGTERM, SIGHUP (or the console's close) end every
// tool run and whatever it left behind and remove every home still held,
// then end the program by that signal. A signal inherited as ignored stays
// ignored; SIGCHLD is set to its default action and SIGPIPE is ignored.
// Call first in main.
void end_runs_on_interrupt();

// Whether that cleanup has begun: a tool run that ends from then on was ended
// by it, not by itself, and says nothing of the tool.
bool interrupt_begun();

// ---- Tool runs --------------------------------------------------------------------

using ToolChild = platform::Child;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// How long a send, hook-check or stop run may take before it is killed.
inline constexpr std::chrono::seconds tool_run_limit{30};

// A command for the tool with the sandbox environment: HOME, USERPROFILE and
// KVO_HOME (home joined with ".kvo"), in that order; streams left unset.
platform::Command tool_command(std::string_view home, std::vector<std::string> args);

// Starts the listener kind of run: stdout and stderr piped, stdin inherited,
// `extra_env` applied after the sandbox variables. Fails "spawn failed".
ToolChild spawn_tool(std::string_view home, const std::vector<std::string>& args,
                     const EnvList& extra_env);

struct ToolOutput {
    platform::ExitStatus status;
    std::string out;
    std::string err;
};

// Closes stdin, drains stdout and stderr together, then waits for the child.
// A read error fails the test at once. Past `limit` the child (and its group)
// is killed and reaped, and a TimedOut error comes back; so does any error of
// the wait itself.
platform::Result<ToolOutput> wait_for_output(ToolChild& child,
                                             std::chrono::milliseconds limit = tool_run_limit);

// Tells the tool's author, after the report, when the run `child` (a run of
// the tool's `run` command, such as "send") left processes running after it
// ended: which kind of run, how many runs and processes, and their command
// names. Kept as one tally line per kind of run. Nothing when it left none,
// or before the child was waited for.
void note_leftovers(const ToolChild& child, std::string_view run);

// Ends the child when the scope is left by a failure, so a failed test never
// leaves a tool process running in a home that is about to be removed. On the
// normal path it does nothing.
class EndOnFailure {
public:
    explicit EndOnFailure(ToolChild& child)
        : child_(&child), unwinding_at_start_(std::uncaught_exceptions()) {}
    EndOnFailure(const EndOnFailure&) = delete;
    EndOnFailure& operator=(const EndOnFailure&) = delete;
    ~EndOnFailure();

    void dismiss() { child_ = nullptr; }

private:
    ToolChild* child_;
    int unwinding_at_start_;
};

// ---- Output collector ------------------------------------------------------------

// How much of the listener's stream is kept by default (STREAM_KEEP_BYTES).
inline constexpr std::uint64_t stream_keep_default = std::uint64_t{64} << 20;
inline constexpr std::uint64_t stream_keep_max = std::uint64_t{1} << 40;

// The bound of the kept stream from the value of STREAM_KEEP_BYTES (unset:
// the default), or the error text for a value that is not a whole number of
// bytes from 0 to stream_keep_max.
std::variant<std::uint64_t, std::string> stream_keep_bytes(const std::optional<std::string>& value);

// The bound from this process's STREAM_KEEP_BYTES; a bad value ends the
// program as a bad command line does. For main, before run_tests.
std::uint64_t stream_keep_from_environment();

// One growable UTF-8 text behind a mutex that breaks for good when a holder
// fails while holding it. Always whole lines, each ending with a line feed.
// It keeps the first lines of a stream up to `keep_limit` bytes: from the
// first line that does not fit on, nothing more is kept and the bytes of the
// stream that were left out are counted instead.
class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::uint64_t keep_limit) : keep_limit_(keep_limit) {}

    // Appends `line` and one line feed under one lock hold, when they fit;
    // otherwise the text is cut there and they are left out.
    platform::Result<void> append_line(std::string_view line);
    // Appends `lines` (whole lines) when all of them fit, and says whether
    // they did; when not, nothing changes.
    platform::Result<bool> append_if_fits(std::string_view lines);
    // Cuts the text (nothing more is kept) and counts `bytes` of the stream
    // as left out.
    platform::Result<void> leave_out(std::uint64_t bytes);

    // How many bytes may still be kept; 0 once the text is cut.
    platform::Result<std::uint64_t> room() const;
    // Bytes of the stream left out since the cut; 0 while nothing was.
    platform::Result<std::uint64_t> left_out() const;
    // A copy of the whole text.
    platform::Result<std::string> snapshot() const;
    // The same into `out`, whose buffer is reused when it is large enough.
    platform::Result<void> snapshot_into(std::string& out) const;

    // Runs `fn(text)` (a platform::ByteBuffer) under the lock; if it throws,
    // the lock is marked broken and the exception goes on.
    template <class F>
    platform::Result<void> with_lock(F&& fn) {
        std::lock_guard lock(mutex_);
        if (broken_) return broken_error();
        try {
            fn(text_);
        } catch (...) {
            broken_ = true;
            throw;
        }
        return {};
    }

private:
    static platform::Error broken_error();

    mutable std::mutex mutex_;
    bool broken_ = false;
    platform::ByteBuffer text_;
    std::uint64_t keep_limit_ = std::numeric_limits<std::uint64_t>::max();
    bool cut_ = false;
    std::uint64_t left_out_ = 0;
};

// Size of the collector's read buffer; longer lines are read across refills.
inline constexpr std::size_t collector_buffer_size = 8192;

// Thread body: appends each line read from `stream` to `shared` (line feed,
// and a carriage return before it, removed; a last line without line feed
// kept whole) until the stream ends, a read fails or `stop`'s time has come.
// A line that is not UTF-8 is kept with each maximal invalid sequence
// replaced by U+FFFD, as the hook check's output is. All the lines that one
// read of the buffer ends go in under one lock hold. Once `shared` is cut,
// or a line grows past what it could still keep, lines are no longer put
// together: what is read is only counted as left out. Every piece read also
// goes to `watch` (when given), kept or not. Fails only when the lock is
// broken.
void collect_output(std::shared_ptr<SharedText> shared, platform::ReadPipe stream, platform::ReadStop stop,
                    std::shared_ptr<StreamWatch> watch = nullptr);

// Starts collect_output on a new thread; fails "failed to spawn thread".
runner::Thread start_collector(std::shared_ptr<SharedText> shared, platform::ReadPipe stream,
                               platform::ReadStop stop, std::shared_ptr<StreamWatch> watch = nullptr);

// Starts a thread that reads `stream` to its end (or to `stop`'s time) and
// throws the bytes away, so a child writing much there never blocks. Fails
// "failed to spawn thread".
runner::Thread start_discarder(platform::ReadPipe stream, platform::ReadStop stop);

// Takes a snapshot of `shared` into `out`; a broken lock fails the test.
void snapshot_or_fail(const SharedText& shared, std::string& out);

// ---- The listener's run ------------------------------------------------------------

// Stops a listener's readers when the test is left early, so that they never
// wait on a pipe that something left behind still holds.
class StopReadsOnExit {
public:
    explicit StopReadsOnExit(const platform::ReadStop& stop) : stop_(stop) {}
    StopReadsOnExit(const StopReadsOnExit&) = delete;
    StopReadsOnExit& operator=(const StopReadsOnExit&) = delete;
    ~StopReadsOnExit() { stop_.stop_at(platform::monotonic_now()); }

private:
    const platform::ReadStop& stop_;
};

// How long the listener gets to end after its stop run, looked at every pause.
inline constexpr std::chrono::seconds listener_exit_limit{12};
inline constexpr std::chrono::milliseconds listener_exit_pause{200};

// How the listener's stream is looked at: the bound of what is kept, and the
// watch that sees all of it (none: nothing is counted).
struct StreamOptions {
    std::uint64_t keep_limit = stream_keep_default;
    std::shared_ptr<StreamWatch> watch;
};

// A live listener named `name` in `home` (polling every 10 ms): its output
// collected into text() up to the bound and fed whole to the watch, its
// error output drained and thrown away (nobody reads it, but a full pipe
// would stall it). Failures while it starts are reported at `where`. Left
// by a failure, it stops its readers at once and ends the listener with all
// it started, before the home is removed; on the normal path end() ends it.
class ListenerRun {
public:
    ListenerRun(std::string_view home, std::string name, StreamOptions stream,
                std::source_location where = std::source_location::current());
    ListenerRun(const ListenerRun&) = delete;
    ListenerRun& operator=(const ListenerRun&) = delete;

    const std::string& name() const { return name_; }
    SharedText& text() { return *text_; }

    // A stop run (whatever it does is ignored), up to listener_exit_limit for
    // the listener to end, then kill and reap it with whatever it left
    // behind. Its readers get platform::output_grace to reach the end of its
    // output (something it started may hold its pipes open after it has
    // gone), and are joined. How the listener ended.
    platform::ExitStatus end(std::string_view home);

    // The same without the stop run and the wait: the listener is killed at
    // once (or reaped, when it was killed already).
    platform::ExitStatus end_now();

    // For pausing or killing the listener's whole run while it goes on.
    platform::Result<platform::RunControl> control() { return child_.control(); }

private:
    // Declared in the order of their start; they end in reverse on a failure.
    std::string name_;
    ToolChild child_;
    EndOnFailure end_on_failure_;
    platform::ReadStop reads_;
    StopReadsOnExit stop_reads_on_exit_;
    std::shared_ptr<SharedText> text_;
    runner::Thread collector_;
    std::optional<runner::Thread> discarder_;
    std::optional<platform::ExitStatus> status_;  // once ended
};

// Runs `send` from `sender` to the listener `name` with `body` on its
// standard input, and waits for it as wait_for_output does. Fails, reported
// at `where`, "spawn send failed" or "write to deliver stdin failed".
platform::Result<ToolOutput> run_send(std::string_view home, const std::string& name, const std::string& sender,
                                      std::string_view body,
                                      std::source_location where = std::source_location::current());

// ---- Listener state ------------------------------------------------------------

// HOME/.kvo/brelkery/<name>/info.json
std::string listener_info_path(std::string_view home, std::string_view name);

// The most of info.json that is read: the state file of a few hundred bytes
// has no reason to be larger, and a tool that writes a huge (even sparse)
// one must not make the test run out of memory.
inline constexpr std::uint64_t info_json_max_bytes = std::uint64_t{1} << 20;

// The session id in the listener's info.json at `info_path`, or the test's
// failure as the exactly-once test words it: "info.json missing: ...",
// "info.json too large: ..." (over info_json_max_bytes), "info.json parse:
// ..." or "session_id field missing", reported at `where`.
std::string session_id_from_info(const std::string& info_path,
                                 std::source_location where = std::source_location::current());

// ---- Hook check ----------------------------------------------------------------------

struct HookCheckResult {
    std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
    std::int32_t exit_code;   // -1 when the process reported none
};

// {"session_id":"<id>"} with the id escaped as a JSON string needs.
std::string hook_payload(std::string_view session_id);

// Runs the tool's hook check once for `session_id` in `home`.
HookCheckResult run_hook_check(std::string_view home, std::string_view session_id);
