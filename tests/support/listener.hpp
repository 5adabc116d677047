// The live listener of a test: its invocation with the collector on its
// stream, how it is ended, and the state file it publishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "tests/support/collector.hpp"
#include "tests/support/tool_run.hpp"

namespace stream_hook {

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

// How long a listener is given after its start to publish its info.json,
// before either program reads it.
inline constexpr std::chrono::milliseconds info_publication_pause{500};

// How long the listener gets to end after its stop run, looked at every pause.
inline constexpr std::chrono::seconds listener_exit_limit{12};
inline constexpr std::chrono::milliseconds listener_exit_pause{200};

// How the listener's stream is looked at: the bound of what is kept, and the
// watch that sees all of it (none: nothing is counted).
struct StreamOptions {
    std::uint64_t keep_limit = stream_keep_default;
    std::shared_ptr<StreamWatch> watch;
};

// How much of the listener's error output is kept, to be quoted when it
// failed to start; the rest is drained and counted (a full pipe would stall
// the listener).
inline constexpr std::uint64_t listener_stderr_keep = 4096;

// A live listener named `name` in `home` (polling every 10 ms): its output
// collected into text() up to the bound and fed whole to the watch, its
// error output collected up to listener_stderr_keep (the first whole lines)
// and otherwise counted. Failures while it starts are reported at `where`. Left
// by a failure, it stops its readers at once and ends the listener with all
// it started, before the home is removed; on the normal path end() ends it.
class ListenerInvocation {
public:
    ListenerInvocation(std::string_view home, std::string name, StreamOptions stream,
                       std::source_location where = std::source_location::current(), const EnvList& extra_env = {});
    ListenerInvocation(const ListenerInvocation&) = delete;
    ListenerInvocation& operator=(const ListenerInvocation&) = delete;

    const std::string& name() const { return name_; }
    SharedText& text() { return *text_; }

    // A stop run (whatever it does is ignored), up to listener_exit_limit for
    // the listener to end, then kill and reap it with whatever it left
    // behind. Its readers get platform::output_grace to reach the end of its
    // output (something it started may hold its pipes open after it has
    // gone), and are joined. How the listener ended.
    platform::ExitStatus end(std::string_view home);

    // The two halves of end(): the stop run, then the wait for the listener
    // to end (killed and reaped past listener_exit_limit).
    void run_stop(std::string_view home);
    platform::ExitStatus await_end();

    // Stops reading the listener's output and closes this end of it, as a
    // reader that went away would: from now on its writes there fail. What
    // is in the pipe is read for up to `drain` first (a listener paused
    // meanwhile writes nothing more, so all it wrote is read); its error
    // output is still drained.
    void close_output(std::chrono::milliseconds drain = std::chrono::milliseconds{0});

    // The same without the stop run and the wait: the listener is killed at
    // once (or reaped, when it was killed already).
    platform::ExitStatus end_now();

    // For pausing or killing the listener's whole run while it goes on.
    platform::Result<platform::RunControl> control() { return child_.control(); }

    // Whether the listener has ended (by itself, or ended by this program).
    bool has_ended() {
        if (status_) return true;
        auto polled = child_.try_wait();
        return polled && polled.value().has_value();
    }

    // The listener's process id.
    std::uint32_t pid() const { return child_.id(); }

    // What the listener wrote on its error output, for a failure message:
    // "; the listener's stderr: \"<quoted>\"", with the cut note of
    // cut_note() after "stderr" when not all was kept; nothing when it wrote
    // nothing. A listener that has ended is read to the end of its error
    // output first (up to platform::output_grace, for a helper that holds
    // it), so all it said before it ended is there.
    std::string stderr_note();

private:
    // Declared in the order of their start; they end in reverse on a failure.
    std::string name_;
    platform::Child child_;
    EndOnFailure end_on_failure_;
    platform::ReadStop reads_;
    StopReadsOnExit stop_reads_on_exit_;
    platform::ReadStop out_reads_;  // the stdout collector's own, for close_output
    StopReadsOnExit stop_out_reads_on_exit_;
    std::shared_ptr<SharedText> text_;
    runner::Thread collector_;
    std::shared_ptr<SharedText> err_text_ = std::make_shared<SharedText>(listener_stderr_keep);
    std::optional<runner::Thread> err_collector_;  // none once joined
    std::optional<platform::ExitStatus> status_;  // once ended
};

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
// ..." or "session_id field missing", reported at `where`. A missing file's
// message ends with what `listener` (when given) said on its error output
// (ListenerInvocation::stderr_note).
std::string session_id_from_info(const std::string& info_path,
                                 std::source_location where = std::source_location::current(),
                                 ListenerInvocation* listener = nullptr);

}  // namespace stream_hook
