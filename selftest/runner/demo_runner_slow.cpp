// A demo test program whose report is written while a test still runs: a
// quick test ends (and is reported) while a slow one goes on.
#include <chrono>
#include <thread>

#include "runner/runner.hpp"

namespace {

RUNNER_TEST(quick) {}
RUNNER_TEST(slow) { std::this_thread::sleep_for(std::chrono::seconds(3)); }

constexpr runner::TestRecord table[] = {quick_test, slow_test};

}  // namespace

int main(int argc, char** argv) {
    runner::run_tests(table, argc, argv);
    return 0;
}
