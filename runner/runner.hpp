// The test runner's whole public face (its parts are in runner/detail/).
//
// A small test runner: a table of test records in, a console report and an
// exit status out. Each test runs on a thread of its own named after it, with
// everything it prints through std::cout / std::cerr (and every failure report
// raised on it or on threads it starts) captured into its own buffer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace runner {

enum class TestKind { unit, integration, doc_example, unknown };

struct ExpectedFailure {
    enum class Mode { none, any, containing };
    Mode mode = Mode::none;
    const char* text = nullptr;  // for Mode::containing
};

// Where a test function's name stands in its source file: the file as the
// build names it, with the platform's path separator, and the name's start and
// end (one past its last character), lines and columns counted from 1. The
// runner carries it with the record; no report shows it.
struct SourceSpan {
    const char* file;
    unsigned start_line, start_column, end_line, end_column;
};

// One test of a program's table. RUNNER_TEST makes the record of a unit
// test that runs; the methods give a copy with one thing changed, so that a
// table reads one line per test:
//
//     constexpr runner::TestRecord table[] = {
//         parses_the_header_test,
//         talks_to_the_tool_test.as(runner::TestKind::integration),
//         needs_a_network_test.ignore("needs a network"),
//     };
struct TestRecord {
    const char* name;
    bool ignored;
    const char* ignore_reason;  // may be null
    SourceSpan source;          // from RUNNER_TEST
    ExpectedFailure expected_failure;
    TestKind kind;
    void (*entry)();

    constexpr TestRecord as(TestKind k) const {
        TestRecord r = *this;
        r.kind = k;
        return r;
    }
    constexpr TestRecord ignore(const char* reason = nullptr) const {
        TestRecord r = *this;
        r.ignored = true;
        r.ignore_reason = reason;
        return r;
    }
    constexpr TestRecord expect_failure(ExpectedFailure expected) const {
        TestRecord r = *this;
        r.expected_failure = expected;
        return r;
    }
};

namespace detail {

// A source file name with the platform's separator, held by value so that a
// constexpr variable can own it.
template <std::size_t N>
struct NativePath {
    char text[N]{};
    consteval explicit NativePath(const char (&path)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = path[i] == '/' ? platform::path_separator : path[i];
    }
};

// The span of a name of `length` characters that starts `offset` columns
// after `where`.
consteval SourceSpan name_span(const char* file, std::source_location where, unsigned offset,
                               unsigned length) {
    const unsigned line = static_cast<unsigned>(where.line());
    const unsigned column = static_cast<unsigned>(where.column()) + offset;
    return {file, line, column, line, column + length};
}

}  // namespace detail

// Defines the test function `name` together with `name##_source`, the
// SourceSpan of its name, taken from the compiler, and `name##_test`, its
// TestRecord (a unit test named `name` that runs `name`):
//
//     RUNNER_TEST(my_test) {
//         ...
//     }
//
// The compiler gives the position of the macro itself, so the name is taken
// to start right after "RUNNER_TEST(": write no space before it.
#define RUNNER_TEST(name)                                                                     \
    void name();                                                                              \
    constexpr ::runner::detail::NativePath name##_file_(__FILE__);                            \
    constexpr ::runner::SourceSpan name##_source = ::runner::detail::name_span(               \
        name##_file_.text, ::std::source_location::current(), sizeof("RUNNER_TEST(") - 1,     \
        sizeof(#name) - 1);                                                                   \
    constexpr ::runner::TestRecord name##_test{                                               \
        #name, false, nullptr, name##_source, {}, ::runner::TestKind::unit, name};            \
    void name()

// Reads the command line main received (`argc`, `argv`), runs or lists the
// selected tests and prints the report. Returns when no selected test failed;
// otherwise (and on a bad command line or an error of its own) ends the
// process with exit status 101. `before_run`, when given, is called once
// everything the command line asks for is checked and at least one test is
// about to run (never for --help, --list or a selection that runs nothing):
// for what a program makes only for a run, such as its output files. It may
// end the process with exit_with_error.
void run_tests(std::span<const TestRecord> table, int argc, char** argv,
               const std::function<void()>& before_run = {});

// The arguments main received, the program's name first, as run_tests reads
// them (UTF-8; on Windows from the wide command line). When the system cannot
// tell them, ends the process as a bad command line does.
std::vector<std::string> command_line(int argc, char** argv);

// Adds a line (without its line feed) that run_tests writes on standard
// error once the report is complete, in the order added: what a user should
// know that is not a test's verdict, such as processes a tool left running.
// A later note with the same `key` replaces the earlier one in its place, so
// that a tally can be kept up to date. Safe from any thread.
void note_after_report(std::string_view key, std::string line);

// Writes `text` to standard output at once, as the runner writes its report;
// the error when it could not be written whole (a closed output, a full
// device), for the program to report as the runner reports its own.
platform::Result<void> write_output(std::string_view text);

// Ends the process as the runner ends it on a bad command line: "error: "
// and `message` on standard error, exit status 101, after the program's
// interrupt cleanup (if it gave one) has ended its tool runs. For a
// program's own settings, checked before run_tests.
[[noreturn]] void exit_with_error(std::string_view message);

// ---- Failing -------------------------------------------------------------
//
// Every form writes the failure report at once (into the capture of the
// failing thread, else to standard error), then throws TestFailure so that
// every owner on the way up is released.

// Thrown by the fail forms. Deliberately not a std::exception: only the
// runner's thread wrappers catch it.
struct TestFailure {
    std::string message;
};

// Plain form: the message alone.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());

// With-error form: "<message>: <error description>".
[[noreturn]] void fail_with(std::string_view message, const platform::Error& error,
                            std::source_location where = std::source_location::current());

// Generic failure for an error where a success was required.
[[noreturn]] void fail_unexpected(const platform::Error& error,
                                  std::source_location where = std::source_location::current());

// Generic failure for a missing value.
[[noreturn]] void fail_missing(std::source_location where = std::source_location::current());

// Equality-check form.
[[noreturn]] void fail_not_equal(std::string_view message, std::string_view left,
                                 std::string_view right, std::source_location where);

template <std::integral L, std::integral R>
void check_eq(L left, R right, std::string_view message,
              std::source_location where = std::source_location::current()) {
    if (!std::cmp_equal(left, right)) {
        fail_not_equal(message, std::to_string(left), std::to_string(right), where);
    }
}

// The same with a message made only when the check fails, for messages that
// are costly to build.
template <std::integral L, std::integral R, std::invocable F>
void check_eq(L left, R right, F&& message,
              std::source_location where = std::source_location::current()) {
    if (!std::cmp_equal(left, right)) {
        fail_not_equal(std::forward<F>(message)(), std::to_string(left), std::to_string(right), where);
    }
}

// The value of `r`, or the generic failure for an unexpected error.
template <class T>
T unwrap(platform::Result<T> r, std::source_location where = std::source_location::current()) {
    if (!r) fail_unexpected(r.error(), where);
    return std::move(r).value();
}
inline void unwrap(platform::Result<void> r,
                   std::source_location where = std::source_location::current()) {
    if (!r) fail_unexpected(r.error(), where);
}

// The value of `r`, or the with-error form with `message`.
template <class T>
T expect(platform::Result<T> r, std::string_view message,
         std::source_location where = std::source_location::current()) {
    if (!r) fail_with(message, r.error(), where);
    return std::move(r).value();
}
inline void expect(platform::Result<void> r, std::string_view message,
                   std::source_location where = std::source_location::current()) {
    if (!r) fail_with(message, r.error(), where);
}

// ---- Threads ---------------------------------------------------------------

// A thread started with spawn_thread. Releasing it without join() detaches
// the thread, which runs on by itself.
class Thread {
public:
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();

    // Waits for the thread to end. True when it ended normally, false when it
    // failed (a failure report was raised on it, or it threw).
    bool join();

private:
    struct State;
    explicit Thread(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
    friend platform::Result<Thread> spawn_thread(std::function<void()> body);
};

// Starts an unnamed thread running `body`. The new thread takes over the
// calling thread's output capture, so what it prints and the failure reports
// raised on it join the test's captured output.
platform::Result<Thread> spawn_thread(std::function<void()> body);

}  // namespace runner
