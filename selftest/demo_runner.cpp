// A demo test program for the runner's golden-output tests: one record per
// behaviour the report must show. Each test is run alone with --exact.
#include <iostream>
#include <stdexcept>

#include "runner/runner.hpp"

namespace {

// Builds a constant table of test records, pairing a name with a small function that passes,
// fails, throws, prints or starts a thread, and main hands that table to the runner. What matters
// in the bodies is the exact text they emit and the stream they use. The outcome depends on body
// and record together: a body that fails may belong to a record that expects the failure, and a
// record marked ignored has a body that shows by its output or failure whether it ran.
void passes() {}

void fail_plain() { runner::fail("plain failure message"); }

void fail_with_error() {
    runner::fail_with("spawn failed",
                      platform::Error::custom(platform::ErrorKind::NotFound, "no such program"));
}

void fail_unexpected_error() {
    // The Result is built from an error and holds no value, so unwrap has nothing to give back.
    const platform::Result<int> result =
        platform::Error::custom(platform::ErrorKind::InvalidData, "bad bytes");
    runner::unwrap(result);
}

void fail_missing_value() { runner::fail_missing(); }

void fail_not_equal() { runner::check_eq(1, 0, "hook-check must always exit 0"); }

// The child's run_guarded notes the failure in the shared state, so join() returns false, the
// first check is skipped and the last line is reached.
void thread_fails_then_test_fails() {
    auto thread = runner::unwrap(runner::spawn_thread([] { runner::fail("collector failed"); }));
    if (thread.join()) runner::fail("the failed thread was joined as a success");
    runner::fail("the test fails after its thread");
}

// Nothing here turns the false from join() into a failure, so the body returns normally although
// its thread failed.
void thread_fails_test_passes() {
    auto thread = runner::unwrap(runner::spawn_thread([] { runner::fail("collector failed"); }));
    if (thread.join()) runner::fail("the failed thread was joined as a success");
}

void thread_prints_test_passes() {
    auto thread = runner::unwrap(runner::spawn_thread([] { std::cout << "from a thread\n"; }));
    if (!thread.join()) runner::fail("the thread was joined as a failure");
}

void prints_and_passes() {
    std::cout << "to stdout" << std::endl;
    std::cerr << "to stderr" << std::endl;
}

void prints_and_fails() {
    // 0xff occurs in no valid UTF-8 text. The space after it matters: a hex escape takes in every
    // hex digit that follows.
    std::cout << "bad byte \xff here\n";
    std::cerr << "then stderr\n";
    runner::fail("failed after printing");
}

void throws_exception() { throw std::runtime_error("a foreign exception"); }

void markup_in_message() {
    // The text already holds an entity, so escaping it again must turn its ampersand into another
    // one; XML 1.0 has no way to write \x01.
    std::cout << "out <b>&amp;</b> \x01\n";
    runner::fail("needs <escaping> & \"quotes\"");
}

void expected_failure_happens() { runner::fail("boom, as expected"); }
void expected_failure_missing() {}
// Lacks the text "needle" that its record asks for, whereas "boom, as expected" contains its
// record's "as expected".
void expected_failure_other_text() { runner::fail("a different message"); }

void ignored_with_reason() { std::cout << "the ignored test ran\n"; }
void ignored_without_reason() { runner::fail("the ignored test ran and failed"); }

using runner::ExpectedFailure;

constexpr runner::TestRecord record(const char* name, void (*entry)(), bool ignored = false,
                                    const char* reason = nullptr, ExpectedFailure expected = {}) {
    return {name, ignored, reason, "selftest/demo_runner.cpp", 1, 1, 1, 1, expected,
            runner::TestKind::unit, entry};
}

constexpr runner::TestRecord table[] = {
    record("passes", passes),
    record("fail_plain", fail_plain),
    record("fail_with_error", fail_with_error),
    record("fail_unexpected_error", fail_unexpected_error),
    record("fail_missing_value", fail_missing_value),
    record("fail_not_equal", fail_not_equal),
    record("thread_fails_then_test_fails", thread_fails_then_test_fails),
    record("thread_fails_test_passes", thread_fails_test_passes),
    record("thread_prints_test_passes", thread_prints_test_passes),
    record("prints_and_passes", prints_and_passes),
    record("prints_and_fails", prints_and_fails),
    record("throws_exception", throws_exception),
    record("markup_in_message", markup_in_message),
    record("expected_failure_happens", expected_failure_happens, false, nullptr,
           {ExpectedFailure::Mode::containing, "as expected"}),
    record("expected_failure_missing", expected_failure_missing, false, nullptr,
           {ExpectedFailure::Mode::any, nullptr}),
    record("expected_failure_other_text", expected_failure_other_text, false, nullptr,
           {ExpectedFailure::Mode::containing, "needle"}),
    record("ignored_with_reason", ignored_with_reason, true, "needs a network"),
    record("ignored_without_reason", ignored_without_reason, true),
};

}  // namespace

int main() {
    runner::run_tests(table);
    return 0;
}
