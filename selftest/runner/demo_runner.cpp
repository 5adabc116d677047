// A demo test program for the runner's golden-output tests: one record per
// behaviour the report must show. Each test is run alone with --exact.
#include <iostream>
#include <stdexcept>

#include "runner/runner.hpp"

namespace {

// RUNNER_TEST defines a record named after the test with `_test` added: `passes` becomes
// `passes_test`, the name the table below uses.
RUNNER_TEST(passes) {}

RUNNER_TEST(fail_plain) { runner::fail("plain failure message"); }

RUNNER_TEST(fail_with_error) {
    runner::fail_with("spawn failed",
                      platform::Error::custom(platform::ErrorKind::NotFound, "no such program"));
}

RUNNER_TEST(fail_unexpected_error) {
    // The Result is built from an error and holds no int, so the unwrap below has no value to
    // return.
    const platform::Result<int> result =
        platform::Error::custom(platform::ErrorKind::InvalidData, "bad bytes");
    runner::unwrap(result);
}

RUNNER_TEST(fail_missing_value) { runner::fail_missing(); }

RUNNER_TEST(fail_not_equal) { runner::check_eq(1, 0, "hook-check must always exit 0"); }

RUNNER_TEST(thread_fails_then_test_fails) {
    // The unwrap covers only the start of the thread. The failure inside the lambda reaches this
    // body through the value of join().
    auto thread = runner::unwrap(runner::spawn_thread([] { runner::fail("collector failed"); }));
    if (thread.join()) runner::fail("the failed thread was joined as a success");
    runner::fail("the test fails after its thread");
}

// The body ends normally after the join, so the only failure in this test is the one on its
// thread.
RUNNER_TEST(thread_fails_test_passes) {
    auto thread = runner::unwrap(runner::spawn_thread([] { runner::fail("collector failed"); }));
    if (thread.join()) runner::fail("the failed thread was joined as a success");
}

RUNNER_TEST(thread_prints_test_passes) {
    auto thread = runner::unwrap(runner::spawn_thread([] { std::cout << "from a thread\n"; }));
    if (!thread.join()) runner::fail("the thread was joined as a failure");
}

RUNNER_TEST(prints_and_passes) {
    // std::endl flushes stdout before stderr is written, which keeps the two lines in order where
    // both streams share one target.
    std::cout << "to stdout" << std::endl;
    std::cerr << "to stderr" << std::endl;
}

RUNNER_TEST(prints_and_fails) {
    // The byte 0xff can't occur in valid UTF-8, so this output is not valid text for a report in
    // that encoding.
    std::cout << "bad byte \xff here\n";
    std::cerr << "then stderr\n";
    runner::fail("failed after printing");
}

RUNNER_TEST(throws_exception) { throw std::runtime_error("a foreign exception"); }

RUNNER_TEST(markup_in_message) {
    // `&amp;` already looks escaped: it must become `&amp;amp;` in markup to read back unchanged.
    // The character 0x01 can't appear in XML 1.0, not even as a character reference.
    std::cout << "out <b>&amp;</b> \x01\n";
    runner::fail("needs <escaping> & \"quotes\"");
}

RUNNER_TEST(expected_failure_happens) { runner::fail("boom, as expected"); }
RUNNER_TEST(expected_failure_missing) {}
// This test does fail, but its message lacks the "needle" that its record in the table asks for.
RUNNER_TEST(expected_failure_other_text) { runner::fail("a different message"); }

RUNNER_TEST(ignored_with_reason) { std::cout << "the ignored test ran\n"; }
RUNNER_TEST(ignored_without_reason) { runner::fail("the ignored test ran and failed"); }

using runner::ExpectedFailure;

// Only records listed here are handed to run_tests, so a new test needs an entry too. Mode::any
// takes nullptr because there is no text to look for.
constexpr runner::TestRecord table[] = {
    passes_test,
    fail_plain_test,
    fail_with_error_test,
    fail_unexpected_error_test,
    fail_missing_value_test,
    fail_not_equal_test,
    thread_fails_then_test_fails_test,
    thread_fails_test_passes_test,
    thread_prints_test_passes_test,
    prints_and_passes_test,
    prints_and_fails_test,
    throws_exception_test,
    markup_in_message_test,
    expected_failure_happens_test.expect_failure({ExpectedFailure::Mode::containing, "as expected"}),
    expected_failure_missing_test.expect_failure({ExpectedFailure::Mode::any, nullptr}),
    expected_failure_other_text_test.expect_failure({ExpectedFailure::Mode::containing, "needle"}),
    ignored_with_reason_test.ignore("needs a network"),
    ignored_without_reason_test.ignore(),
};

}  // namespace

int main(int argc, char** argv) {
    runner::run_tests(table, argc, argv);
    return 0;
}
