/*
 * Builds the tool's commands for a given home, runs them and sorts how they end into results, test
 * failures and notes. A run goes from tool_command through a spawn to wait_for_output, and
 * note_leftovers then reports what its child left behind. Two pieces of state are shared by the
 * whole process: the atomic bound on kept output, read at each wait, and the mutex-guarded
 * tallies, one per kind of invocation. EndOnFailure covers the stretch between spawn and wait,
 * where a failing test would otherwise leave the child running.
 */
#include "tests/support/tool_run.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "runner/runner.hpp"
#include "tests/support/home.hpp"
#include "text/number.hpp"
#include "text/quote.hpp"

namespace stream_hook {

// All three variables derive from the same `home`, so the tool's state lands where the tests look
// for it: for /h, KVO_HOME is /h/.kvo, the directory listener_info_path starts from. The three
// stdio settings are left to the caller.
platform::Command tool_command(std::string_view home, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = std::string(tool_path());
    cmd.args = std::move(args);
    cmd.env.emplace_back("HOME", std::string(home));
    cmd.env.emplace_back("USERPROFILE", std::string(home));
    cmd.env.emplace_back("KVO_HOME", platform::join_path(home, ".kvo"));
    return cmd;
}

platform::Child spawn_tool(std::string_view home, const std::vector<std::string>& args,
                           const EnvList& extra_env) {
    platform::Command cmd = tool_command(home, args);
    // Whoever takes the child must drain both pipes, since a tool that fills one blocks in its
    // write.
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    for (const auto& setting : extra_env) cmd.env.push_back(setting);
    return runner::expect(platform::Child::spawn(cmd), "spawn failed");
}

namespace {

std::atomic<std::uint64_t> kept_output_bytes{output_keep_default};

}  // namespace

platform::Result<std::uint64_t> output_keep_bytes(const std::optional<std::string>& value) {
    // Only an unset variable gives the default. A set one must parse as a whole number, and both 0
    // and output_keep_max itself are accepted.
    if (!value) return output_keep_default;
    const auto bytes = text::whole_number<std::uint64_t>(*value);
    if (!bytes || *bytes > output_keep_max) {
        return platform::Error::custom(platform::ErrorKind::InvalidInput,
                                       "OUTPUT_KEEP_BYTES must be a whole number of bytes from 0 to " +
                                           std::to_string(output_keep_max) + ", not \"" + *value + "\"");
    }
    return *bytes;
}

void keep_output_from_environment() {
    const auto keep = output_keep_bytes(platform::environment_variable("OUTPUT_KEEP_BYTES"));
    if (!keep) runner::exit_with_error(keep.error().message());
    set_output_keep(keep.value());
}

std::uint64_t output_keep() { return kept_output_bytes.load(); }

void set_output_keep(std::uint64_t bytes) { kept_output_bytes.store(bytes); }

std::string cut_note(std::uint64_t kept, std::uint64_t left_out) {
    // With 4096 kept and 10 left out, the text is " (cut: 4096 bytes kept, the 10 bytes after them
    // left out)". The leading space lets callers append it directly to a word, and nothing is
    // added when all was kept.
    if (left_out == 0) return {};
    return " (cut: " + std::to_string(kept) + " bytes kept, the " + std::to_string(left_out) +
           " bytes after them left out)";
}

namespace {

// The cast drops fractions of a second, so a limit of 1500 ms is reported as 1 s.
platform::Error timed_out(std::chrono::milliseconds limit) {
    return platform::Error::custom(
        platform::ErrorKind::TimedOut,
        "the tool run did not end within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
            " s and was killed");
}

}  // namespace

// A timeout and a failed wait come back as errors for the caller to judge, while a failed read of
// the output fails the test on the spot. The bound on kept output is read once here, so a later
// set_output_keep affects only later waits.
platform::Result<platform::Finished> wait_for_output(platform::Child& child, std::chrono::milliseconds limit,
                                                     const platform::OutputObserver& observe) {
    // Starts as `wait` so that an error for which no step is filled in is returned and does not
    // fail the test.
    platform::FinishStep failed = platform::FinishStep::wait;
    auto finished = child.finish(platform::monotonic_now() + limit, &failed, observe, output_keep());
    if (finished) return finished;
    // Checked before the failed step, so a run that timed out while being read is still returned
    // as a timeout.
    if (finished.error().kind() == platform::ErrorKind::TimedOut) return timed_out(limit);
    if (failed == platform::FinishStep::read) runner::fail_unexpected(finished.error());
    return finished.error();
}

namespace {

// Running totals for one kind of invocation. `runs` counts only runs with processes left or not
// ended; a run that merely had trouble with its reaper raises `stopped` or `lost` but not `runs`.
struct LeftoverTally {
    std::size_t stopped = 0;  // runs that stopped their reaper, which was woken
    std::size_t lost = 0;     // runs that killed their reaper, or kept it stopped
    std::size_t held = 0;     // runs ended because a tracer held this program
    std::size_t unlisted = 0; // runs whose processes could not be listed
    std::size_t runs = 0;
    std::size_t processes = 0;
    std::size_t not_ended = 0;
    std::vector<std::string> names;
};

struct LeftoverTallies {
    std::mutex mutex;
    // std::less<> lets find take the string_view as it is; a std::string is made only when a new
    // kind is added.
    std::map<std::string, LeftoverTally, std::less<>> by_invocation;
};

LeftoverTallies& leftover_tallies() {
    static LeftoverTallies* t = new LeftoverTallies;  // never destroyed: runs may end at exit
    return *t;
}

// "the tool's listener run" for one run, "3 of the tool's listener runs"
// for more: the subject of a note on what the runs of one kind of invocation did.
std::string runs_of_kind(std::size_t runs, std::string_view invocation) {
    if (runs == 1) return "the tool's " + std::string(invocation) + " run";
    return std::to_string(runs) + " of the tool's " + std::string(invocation) + " runs";
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + ' ' + std::string(n == 1 ? one : many);
}

}  // namespace

// For "listener" with 3 runs, 4 processes, 1 not ended and no names: "note: 3 of the tool's
// listener runs left 4 processes running after they ended; the program ended them, except 1
// process it could not end".
std::string leftovers_text(std::string_view invocation, std::size_t runs, std::size_t processes,
                           std::size_t not_ended, const std::vector<std::string>& names) {
    std::string line = "note: " + runs_of_kind(runs, invocation) + " left ";
    line += plural(processes, "process", "processes");
    line += runs == 1 ? " running after it ended" : " running after they ended";
    if (!names.empty()) {
        line += " (";
        for (std::size_t i = 0; i < names.size(); ++i) line += (i == 0 ? "" : ", ") + text::quoted(names[i]);
        line += ')';
    }
    line += "; the program ended them";
    if (not_ended != 0) line += ", except " + plural(not_ended, "process", "processes") + " it could not end";
    return line;
}

// Called once the child has been waited for. It adds the child's figures to the totals of its kind
// and writes the affected notes again from those totals, so many runs of one kind share a few
// notes.
void note_leftovers(const platform::Child& child, std::string_view invocation) {
    const auto& left = child.leftovers();
    // A record in which nothing happened is treated like no record, so an ordinary run takes no
    // lock and adds no tally.
    if (!left || (left->count == 0 && left->not_ended == 0 && !left->reaper_stopped && !left->reaper_lost &&
                  !left->program_held && !left->unlisted)) {
        return;
    }
    LeftoverTallies& tallies = leftover_tallies();
    // Held to the end, because `t` refers into the shared map and the notes have to be handed over
    // in the order in which the totals grow.
    std::lock_guard lock(tallies.mutex);
    auto it = tallies.by_invocation.find(invocation);
    if (it == tallies.by_invocation.end()) {
        it = tallies.by_invocation.emplace(std::string(invocation), LeftoverTally{}).first;
    }
    LeftoverTally& t = it->second;
    // The reaper is the process of this program that contains a run: a tool
    // that stops or kills it is told so, as its author would want to know.
    auto reaper_note = [&](std::size_t runs, std::string_view key, std::string_view did, std::string_view then) {
        std::string line = "note: " + runs_of_kind(runs, invocation) + ' ';
        line += did;
        line += runs == 1 ? " its reaper" : " their reapers";
        line += " (the process of this program that contains a run); ";
        line += then;
        // The key joins the event and the kind, so "lost reaper stop" and "lost reaper listener"
        // stay separate notes while repeats of either share one.
        runner::note_after_report(std::string(key) + ' ' + std::string(invocation), std::move(line));
    };
    // A lost reaper outweighs a stopped one: a run with both flags counts only under `lost`, as
    // saying that the program let the reaper go on would be untrue of it.
    if (left->reaper_stopped && !left->reaper_lost) {
        reaper_note(++t.stopped, "stopped reaper", "stopped", "the program let it go on");
    }
    if (left->reaper_lost) {
        reaper_note(++t.lost, "lost reaper", "killed (or kept stopping)",
                    "the program ended what was left of the run itself");
    }
    if (left->program_held) {
        ++t.held;
        runner::note_after_report("program held " + std::string(invocation),
                                  "note: " + runs_of_kind(t.held, invocation) + (t.held == 1 ? " was" : " were") +
                                      " ended because this program was held stopped by a tracer (ptrace) for "
                                      "seconds; a tracer among the run's processes ended with it");
    }
    if (left->unlisted) {
        ++t.unlisted;
        runner::note_after_report("unlisted " + std::string(invocation),
                                  "note: the processes of " + runs_of_kind(t.unlisted, invocation) +
                                      " could not be listed (/proc is not readable): the program ended the "
                                      "tool's own process and its group only, and what else it started may "
                                      "still run");
    }
    // A run may get this far with only a flag set. Its note is written by now, and going on would
    // count it as a run that left processes.
    if (left->count == 0 && left->not_ended == 0) return;
    ++t.runs;
    t.processes += left->count;
    t.not_ended += left->not_ended;
    for (const std::string& name : left->names) {
        // Each name is kept once, in the order first seen, so the list does not grow when run
        // after run leaves the same helper.
        if (std::find(t.names.begin(), t.names.end(), name) == t.names.end()) t.names.push_back(name);
    }
    std::string line = leftovers_text(invocation, t.runs, t.processes, t.not_ended, t.names);
    runner::note_after_report("leftovers " + std::string(invocation), std::move(line));
}

// Compares the number of exceptions in flight with the number stored at the start, so a guard
// created during an unwinding acts only on a further exception. The kill comes before the wait,
// which could otherwise block on a child that is still running.
EndOnFailure::~EndOnFailure() {
    if (child_ != nullptr && std::uncaught_exceptions() > unwinding_at_start_) {
        (void)child_->kill();
        if (child_->wait()) note_leftovers(*child_, invocation_);
    }
}

platform::Result<platform::Finished> invoke_send(std::string_view home, const std::string& name,
                                                 const std::string& sender, std::string_view body,
                                                 std::source_location where) {
    platform::Command cmd = tool_command(home, {"send", name, sender});
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    platform::Child send = runner::expect(platform::Child::spawn(cmd), "spawn send failed", where);
    // Covers the steps below that can fail the test: a missing stdin, a failed write, and a read
    // error inside wait_for_output.
    EndOnFailure end_send_on_failure(send, "send");
    auto& input = send.stdin_pipe();
    if (!input) runner::fail("deliver stdin missing", where);
    runner::expect(input->write_all(body), "write to deliver stdin failed", where);
    auto result = wait_for_output(send);
    // From here on the run is dealt with on the normal path. A timeout arrives in `result` and not
    // as an exception, so leftovers are noted below for that run too.
    end_send_on_failure.dismiss();
    note_leftovers(send, "send");
    return result;
}

}  // namespace stream_hook
