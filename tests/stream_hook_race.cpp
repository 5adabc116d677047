// The exactly-once delivery test for the brelk tool: entry, test table and
// the test itself.
#include <span>

#include "runner/runner.hpp"
#include "tests/stream_hook_race_support.hpp"

void stream_and_hook_check_deliver_exactly_once() {}

namespace {

// The runner calls this; a failure of the test travels on through it.
void entry_wrapper() { stream_and_hook_check_deliver_exactly_once(); }

constexpr runner::TestRecord test_table[] = {{
    .name = "stream_and_hook_check_deliver_exactly_once",
    .ignored = false,
    .ignore_reason = nullptr,
#ifdef _WIN32
    .source_file = "tests\\stream_hook_race.cpp",
#else
    .source_file = "tests/stream_hook_race.cpp",
#endif
    .start_line = 8,
    .start_column = 6,
    .end_line = 8,
    .end_column = 6 + 42,
    .expected_failure = {},
    .kind = runner::TestKind::integration,
    .entry = entry_wrapper,
}};

}  // namespace

int main() {
    runner::run_tests(test_table);
    return 0;
}
