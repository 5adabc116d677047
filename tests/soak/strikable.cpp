#include "tests/soak/strikable.hpp"

#include <utility>

#include "runner/runner.hpp"
#include "tests/support/home.hpp"
#include "tests/support/tool_run.hpp"

namespace soak {

using namespace stream_hook;

// Runs `cmd` with `input` on its standard input, listed as strikable while
// it runs, and waits for it as wait_for_output does.
RunEnd run_strikable(StrikableRuns& runs, RunKind kind, std::uint64_t id,
                     std::optional<std::chrono::milliseconds> strike_after, platform::Command cmd,
                     std::string_view input, std::string_view run_name) {
    cmd.in = cmd.out = cmd.err = platform::Stdio::pipe;
    auto spawned = ToolChild::spawn(cmd);
    RunEnd end;
    // A program that is being interrupted starts nothing more: that ends the
    // test, and is no outcome of the tool's.
    if (!spawned && spawned.error().kind() == platform::ErrorKind::Interrupted) {
        runner::fail_with("spawn " + std::string(run_name) + " failed", spawned.error());
    }
    if (!spawned) {
        end.not_started = spawned.error().describe();
        return end;
    }
    ToolChild& child = spawned.value();
    EndOnFailure end_on_failure(child);
    runs.add(kind, id, runner::expect(child.control(), "cannot control the tool run"), strike_after);
    struct Unlist {
        StrikableRuns& runs;
        RunKind kind;
        std::uint64_t id;
        bool done = false;
        ~Unlist() {
            if (!done) runs.remove(kind, id);
        }
    } unlist{runs, kind, id};
    // A run may end without reading its input (it was killed, or it does
    // not read it): its exit decides, not the write.
    if (auto written = child.stdin_pipe()->write_all(input);
        !written && written.error().kind() != platform::ErrorKind::BrokenPipe) {
        runner::fail_unexpected(written.error());
    }
    auto result = wait_for_output(child);
    if (interrupt_begun()) runner::fail("Interrupted: the program is ending; this run was ended with it");
    unlist.done = true;
    end.struck = runs.remove(kind, id);
    end_on_failure.dismiss();
    note_leftovers(child, run_name);
    if (result) {
        end.finished = std::move(result.value());
    } else if (result.error().kind() == platform::ErrorKind::TimedOut) {
        end.timed_out = true;
    } else {
        runner::fail_unexpected(result.error());
    }
    return end;
}

}  // namespace soak
