/*
 * Reports a failure where it happens and then unwinds with it. The fail functions build a message
 * and pass it to raise, which writes the report and throws a TestFailure. run_guarded, wrapped
 * around a body, turns that exception into an Ended without a second report, and reports other
 * exceptions itself, since nothing has done so yet.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/thread.hpp"
#include "runner/detail/capture.hpp"
#include "runner/detail/failure_report.hpp"
#include "runner/runner.hpp"
#include "runner/detail/thread_name.hpp"

namespace runner {

namespace detail {

namespace {

// Shared by all threads and tests, so the note goes out once per process, into whichever capture
// or console gets the first report.
std::atomic<bool> reported_before{false};

// Built on first use, so a failure during static initialisation elsewhere still finds a working
// lock.
std::mutex& report_lock() {
    static std::mutex lock;
    return lock;
}

std::string_view backtrace_note() {
    const char* setting = std::getenv("TEST_BACKTRACE");
    // Only an unset variable or exactly "0" counts as off; an empty value counts as set.
    if (setting != nullptr && std::string_view(setting) != "0") {
        return "note: TEST_BACKTRACE is set, but this build cannot show a backtrace\n";
    }
    return "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n";
}

}  // namespace

std::string source_position(const std::source_location& where) {
    std::string file = where.file_name();
    for (char& c : file) {
        // Where the separator is a backslash, "src/a.cpp" becomes "src\a.cpp"; where it is '/',
        // nothing changes.
        if (c == '/') c = platform::path_separator;
    }
    return file + ':' + std::to_string(where.line()) + ':' + std::to_string(where.column());
}

void write_failure_report(std::string_view message, std::string_view position) {
    // Once an interrupt is under way, a failure is its consequence (a run
    // it ended, a start it refused), not a fault of the tool's: the
    // interrupt's own report says how the run ended.
    if (platform::interrupt_under_way()) return;
    const std::string_view name = current_thread_name();
    std::string report = "\nthread '";
    report += name.empty() ? std::string_view("<unnamed>") : name;
    report += "' (";
    report += std::to_string(platform::current_thread_id());
    report += ") panicked at ";
    report += position;
    report += ":\n";
    report += message;
    report += '\n';

    std::lock_guard lock(report_lock());
    // exchange returns the old value, so one caller alone sees false. Doing this under the lock
    // puts the note on the report that is written first.
    if (!reported_before.exchange(true)) report += backtrace_note();
    if (Capture* capture = current_capture()) {
        capture->append_failure_report(report);
    } else {
        // Goes to stderr rather than std::cerr, so it does not pass through the routing buffer.
        // The explicit size keeps a message with a NUL in it whole.
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
    }
}

Ended run_guarded(const std::function<void()>& body) {
    std::string foreign;
    try {
        body();
        return {};
    } catch (const TestFailure& failure) {
        // raise has already written this report, at the position of the failure.
        return {true, failure.message};
    } catch (const std::exception& e) {
        // Copied because what() may point into the exception, which is gone once the handler ends.
        foreign = e.what();
    } catch (...) {
        foreign = "unknown exception";
    }
    write_failure_report(foreign, unknown_position);
    return {true, foreign};
}

}  // namespace detail

namespace {

[[noreturn]] void raise(std::string message, const std::source_location& where) {
    // The report comes first, on the failing thread while its capture is still in place; the throw
    // then moves the message away.
    detail::write_failure_report(message, detail::source_position(where));
    throw TestFailure{std::move(message)};
}

}  // namespace

void fail(std::string_view message, std::source_location where) {
    raise(std::string(message), where);
}

void fail_with(std::string_view message, const platform::Error& error,
               std::source_location where) {
    raise(std::string(message) + ": " + error.describe(), where);
}

void fail_unexpected(const platform::Error& error, std::source_location where) {
    raise("an error result was met where a success was required: " + error.describe(), where);
}

void fail_missing(std::source_location where) {
    raise("a value was required where none was present", where);
}

void fail_not_equal(std::string_view message, std::string_view left, std::string_view right,
                    std::source_location where) {
    // The space before "right" lines its colon up with that of "left", so the two values start in
    // the same column.
    std::string text = "assertion `left == right` failed: ";
    text += message;
    text += "\n  left: ";
    text += left;
    text += "\n right: ";
    text += right;
    raise(std::move(text), where);
}

}  // namespace runner
