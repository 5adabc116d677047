// The soak program for the brelk tool: many markers sent by concurrent
// senders while hook checks race the listener's stream, with faults injected
// on a schedule drawn from the seed, and a per-marker verdict made from the
// run's history of events (the test itself is in test.cpp). With SOAK_OUT
// the history is kept on disk as it is made, and `stream_hook_soak --check
// DIR` makes the verdict again from it.
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/interrupt.hpp"
#include "platform/std_streams.hpp"
#include "runner/runner.hpp"
#include "tests/soak/check_command.hpp"
#include "tests/soak/interrupt_note.hpp"
#include "tests/soak/output_files.hpp"
#include "tests/soak/program.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/soak/settings.hpp"
#include "tests/soak/test.hpp"
#include "tests/support/collector.hpp"
#include "tests/support/home.hpp"

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream's number must not
    // go to a file of the run (history.jsonl, the home's owner file).
    platform::occupy_closed_std_streams();
    stream_hook::end_runs_on_interrupt(soak::close_history_on_interrupt);
    platform::after_interrupt_cleanup(soak::write_interrupt_note);
    const std::vector<std::string> args = runner::command_line(argc, argv);
    {
        soak::InterruptState& is = soak::interrupt_state();
        std::lock_guard lock(is.mutex);
        is.program = args.empty() ? std::string("stream_hook_soak") : args[0];
    }
    if (args.size() >= 2 && args[1] == "--check") {
        platform::set_std_streams_binary();
        if (args.size() != 3) runner::exit_with_error("--check takes one argument: the directory that holds history.jsonl");
        if (args[2].empty()) runner::exit_with_error("--check must name a directory, not \"\"");
        return soak::check_history(args[2]);
    }
    auto read = soak::read_settings([](std::string_view name) { return platform::environment_variable(name); },
                                    platform::wall_clock_ticks_1601());
    if (!read) runner::exit_with_error(read.error().message());
    soak::ProgramInputs& in = soak::program_inputs();
    in.settings = read.value();
    in.stream_keep = stream_hook::stream_keep_from_environment();
    stream_hook::keep_output_from_environment();
    // SOAK_TIMELINE and SOAK_OUT are looked at (and SOAK_OUT made) only for a
    // run: --help, --list, a bad option or a selection that runs nothing
    // leaves no directory behind to refuse the next run. The timeline first,
    // so that a refused one leaves no history either.
    runner::run_tests(soak::test_table(), argc, argv, [&in] {
        if (!in.settings.timeline.empty()) soak::open_timeline();
        if (!in.settings.out.empty()) soak::open_history();
    });
    return 0;
}
