// A demo test program for the runner's golden-output tests: one record per
// behaviour the report must show. Each test is run alone with --exact.
#include <iostream>
#include <stdexcept>

#include "runner/runner.hpp"

namespace {

RUNNER_TEST(passes) {}

RUNNER_TEST(fail_plain) { runner::fail("plain failure message"); }

RUNNER_TEST(fail_with_error) {
    runner::fail_with("spawn failed",
                      platform::Error::custom(platform::ErrorKind::NotFound, "no such program"));
}

RUNNER_TEST(fail_unexpected_error) {
    const platform::Result<int> result =
        platform::Error::custom(platform::ErrorKind::InvalidData, "bad bytes");
    runner::unwrap(result);
}

RUNNER_TEST(fail_missing_value) { runner::fail_missing(); }

RUNNER_TEST(fail_not_equal) { runner::check_eq(1, 0, "hook-check must always exit 0"); }

RUNNER_TEST(thread_fails_then_test_fails) {
    auto thread = runner::unwrap(runner::spawn_thread([] { runner::fail("collector failed"); }));
    if (thread.join()) runner::fail("the failed thread was joined as a success");
    runner::fail("the test fails after its thread");
}

RUNNER_TEST(thread_fails_test_passes) {
    auto thread = runner::unwrap(runner::spawn_thread([] { runner::fail("collector failed"); }));
    if (thread.join()) runner::fail("the failed thread was joined as a success");
}

RUNNER_TEST(thread_prints_test_passes) {
    auto thread = runner::unwrap(runner::spawn_thread([] { std::cout << "from a thread\n"; }));
    if (!thread.join()) runner::fail("the thread was joined as a failure");
}

RUNNER_TEST(prints_and_passes) {
    std::cout << "to stdout" << std::endl;
    std::cerr << "to stderr" << std::endl;
}

RUNNER_TEST(prints_and_fails) {
    std::cout << "bad byte \xff here\n";
    std::cerr << "then stderr\n";
    runner::fail("failed after printing");
}

RUNNER_TEST(throws_exception) { throw std::runtime_error("a foreign exception"); }

RUNNER_TEST(markup_in_message) {
    std::cout << "out <b>&amp;</b> \x01\n";
    runner::fail("needs <escaping> & \"quotes\"");
}

RUNNER_TEST(expected_failure_happens) { runner::fail("boom, as expected"); }
RUNNER_TEST(expected_failure_missing) {}
RUNNER_TEST(expected_failure_other_text) { runner::fail("a different message"); }

RUNNER_TEST(ignored_with_reason) { std::cout << "the ignored test ran\n"; }
RUNNER_TEST(ignored_without_reason) { runner::fail("the ignored test ran and failed"); }

using runner::ExpectedFailure;

constexpr runner::TestRecord record(const char* name, void (*entry)(), runner::SourceSpan source,
                                    bool ignored = false, const char* reason = nullptr,
                                    ExpectedFailure expected = {}) {
    return {name, ignored, reason, source, expected, runner::TestKind::unit, entry};
}

// The record of the test function `fn`, named after it.
#define RECORD(fn, ...) record(#fn, fn, fn##_source __VA_OPT__(, ) __VA_ARGS__)

constexpr runner::TestRecord table[] = {
    RECORD(passes),
    RECORD(fail_plain),
    RECORD(fail_with_error),
    RECORD(fail_unexpected_error),
    RECORD(fail_missing_value),
    RECORD(fail_not_equal),
    RECORD(thread_fails_then_test_fails),
    RECORD(thread_fails_test_passes),
    RECORD(thread_prints_test_passes),
    RECORD(prints_and_passes),
    RECORD(prints_and_fails),
    RECORD(throws_exception),
    RECORD(markup_in_message),
    RECORD(expected_failure_happens, false, nullptr,
           {ExpectedFailure::Mode::containing, "as expected"}),
    RECORD(expected_failure_missing, false, nullptr,
           {ExpectedFailure::Mode::any, nullptr}),
    RECORD(expected_failure_other_text, false, nullptr,
           {ExpectedFailure::Mode::containing, "needle"}),
    RECORD(ignored_with_reason, true, "needs a network"),
    RECORD(ignored_without_reason, true),
};

}  // namespace

int main() {
    runner::run_tests(table);
    return 0;
}
