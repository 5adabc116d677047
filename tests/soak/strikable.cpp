/*
 * Runs one tool process to its end and reports how it ended, while another thread may kill it
 * through the shared list. The run is listed once spawned, fed its input, then read until it ends
 * or the limit passes; taking it off the list yields the number of the fault that struck it. An
 * aimed kill comes instead from the reading itself, when the awaited line is spotted. A timeout is
 * returned as an outcome rather than failing the test.
 */
#include "tests/soak/strikable.hpp"

#include <utility>

#include "runner/runner.hpp"
#include "tests/support/home.hpp"
#include "tests/support/tool_run.hpp"

namespace soak {

using namespace stream_hook;

InvocationEnd invoke_strikable(StrikableInvocations& invocations, InvocationKind kind, std::uint64_t id,
                               std::optional<std::chrono::milliseconds> strike_after, platform::Command cmd,
                               std::string_view input, std::string_view what, const Aim* aim,
                               const platform::OutputObserver& observe) {
    cmd.in = cmd.out = cmd.err = platform::Stdio::pipe;
    auto spawned = platform::Child::spawn(cmd);
    InvocationEnd end;
    // A program that is being interrupted starts nothing more: that ends the
    // test, and is no outcome of the tool's.
    if (!spawned && spawned.error().kind() == platform::ErrorKind::Interrupted) {
        runner::fail_with("spawn " + std::string(what) + " failed", spawned.error());
    }
    if (!spawned) {
        end.not_started = spawned.error().describe();
        return end;
    }
    platform::Child& child = spawned.value();
    end.pid = child.id();
    EndOnFailure end_on_failure(child, what);
    const platform::RunControl control = runner::expect(child.control(), "cannot control the tool run");
    invocations.add(kind, id, control, strike_after);
    struct Unlist {
        StrikableInvocations& invocations;
        InvocationKind kind;
        std::uint64_t id;
        bool done = false;
        // Covers the early exits below. Declared after end_on_failure, it is destroyed first, so
        // the entry is gone before that guard acts.
        ~Unlist() {
            if (!done) invocations.remove(kind, id);
        }
    } unlist{invocations, kind, id};
    // A run may end without reading its input (it was killed, or it does
    // not read it): its exit decides, not the write.
    if (auto written = child.stdin_pipe()->write_all(input);
        !written && written.error().kind() != platform::ErrorKind::BrokenPipe) {
        runner::fail_unexpected(written.error());
    }
    std::uint32_t aimed = 0;
    std::optional<LineSpotter> spotter;
    if (aim) spotter.emplace(aim->needle);
    const platform::OutputObserver aim_and_observe = [&](int stream, std::string_view piece) {
        // The observer gets the piece before the kill, so it also sees the line that triggered it.
        // A nonzero aimed then ends the search.
        if (observe) observe(stream, piece);
        if (aim && aimed == 0 && stream == (aim->on_stderr ? 1 : 0) && spotter->feed(piece)) {
            aimed = aim->strike();
            (void)control.kill();
        }
    };
    auto result =
        wait_for_output(child, tool_run_limit, aim || observe ? aim_and_observe : platform::OutputObserver{});
    if (interrupt_begun()) runner::fail("Interrupted: the program is ending; this run was ended with it");
    unlist.done = true;
    end.struck = invocations.remove(kind, id);
    // An aimed kill does not go through the list, so its number is used only when the list gives
    // 0.
    if (end.struck == 0) end.struck = aimed;
    end_on_failure.dismiss();
    note_leftovers(child, what);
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
