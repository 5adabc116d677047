// A demo test program whose report is written while a test still runs: a
// quick test ends (and is reported) while a slow one goes on.
#include <chrono>
#include <thread>

#include "runner/runner.hpp"

namespace {

void quick() {}
void slow() { std::this_thread::sleep_for(std::chrono::seconds(3)); }

constexpr runner::TestRecord table[] = {
    {"quick", false, nullptr, "selftest/demo_runner_slow.cpp", 1, 1, 1, 1, {}, runner::TestKind::unit, quick},
    {"slow", false, nullptr, "selftest/demo_runner_slow.cpp", 1, 1, 1, 1, {}, runner::TestKind::unit, slow},
};

}  // namespace

int main() {
    runner::run_tests(table);
    return 0;
}
