// A demo test program that an interrupt ends part way: `first` passes,
// `second_waits` announces that it runs (it makes the file DEMO_ANNOUNCE names) and
// waits for the interrupt, and `third_never_runs` is never reached with one thread (tests run in name order).
// The interrupt is handled as the real programs handle it.
#include <chrono>
#include <string>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "runner/runner.hpp"

namespace {

RUNNER_TEST(first) {}

RUNNER_TEST(second_waits) {
    const auto announce = platform::environment_variable("DEMO_ANNOUNCE");
    if (!announce || !platform::write_file(*announce, "running\n")) runner::fail("cannot announce the test");
    // Only an interrupt ends the wait; a run that never gets one is ended
    // by the test's own guard.
    const auto give_up = platform::monotonic_now() + std::chrono::seconds(120);
    while (!platform::interrupt_under_way() && platform::monotonic_now() < give_up) {
        platform::sleep_for(std::chrono::milliseconds(5));
    }
    runner::fail("ended by the interrupt");
}

RUNNER_TEST(third_never_runs) {}

constexpr runner::TestRecord table[] = {first_test, second_waits_test, third_never_runs_test};

}  // namespace

int main(int argc, char** argv) {
    platform::handle_interrupts([] {});
    runner::run_tests(table, argc, argv);
    return 0;
}
