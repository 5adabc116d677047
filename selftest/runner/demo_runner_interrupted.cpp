// A demo test program that an interrupt ends part way: `first` passes,
// `second_waits` announces that it runs (it makes the file DEMO_ANNOUNCE names) and
// waits for the interrupt, and `third_never_runs` is never reached with one thread (tests run in name order).
// The interrupt is handled as the real programs handle it.
//
// With DEMO_FAIL_BEFORE=1, `second_waits` first prints a line and fails on a
// thread of its own (a real fault, before the interrupt). Either way, once
// the interrupt is under way, a thread of its own fails too and then the
// test itself: consequences of the interrupt, which are not to be reported.
// The interrupt's cleanup waits until the test has failed both ways, so
// that both failures certainly come while the interrupt is under way, as
// they do in a real program whose cleanup ends its tool runs.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "runner/runner.hpp"

namespace {

RUNNER_TEST(first) {}

std::atomic<bool> failed_after_interrupt{false};

// Runs `message`'s failure on a thread of the test's own, and waits for it.
void fail_on_a_thread(std::string message) {
    auto thread = runner::spawn_thread([message] { runner::fail(message); });
    if (thread) (void)thread.value().join();
}

RUNNER_TEST(second_waits) {
    if (platform::environment_variable("DEMO_FAIL_BEFORE") == "1") {
        std::cout << "second_waits: looked at the tool" << std::endl;
        fail_on_a_thread("a fault before the interrupt");
    }
    const auto announce = platform::environment_variable("DEMO_ANNOUNCE");
    if (!announce || !platform::write_file(*announce, "running\n")) runner::fail("cannot announce the test");
    // Only an interrupt ends the wait; a run that never gets one is ended
    // by the test's own guard.
    const auto give_up = platform::monotonic_now() + std::chrono::seconds(120);
    while (!platform::interrupt_under_way() && platform::monotonic_now() < give_up) {
        platform::sleep_for(std::chrono::milliseconds(5));
    }
    struct Failed {
        ~Failed() { failed_after_interrupt.store(true); }
    } failed;
    fail_on_a_thread("a helper ended by the interrupt");
    runner::fail("ended by the interrupt");
}

RUNNER_TEST(third_never_runs) {}

constexpr runner::TestRecord table[] = {first_test, second_waits_test, third_never_runs_test};

}  // namespace

int main(int argc, char** argv) {
    const auto watching = platform::handle_interrupts([] {
        const auto give_up = platform::monotonic_now() + std::chrono::seconds(10);
        while (!failed_after_interrupt.load() && platform::monotonic_now() < give_up) {
            platform::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (!watching) runner::exit_with_error("cannot watch for interrupts: " + watching.error().describe());
    runner::run_tests(table, argc, argv);
    return 0;
}
