// Runner internals; programs include runner/runner.hpp instead.
//
// Every console line the runner writes on standard output, in the chosen
// format. Write failures are thrown as WriteFailure.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "runner/detail/cli.hpp"

namespace runner::detail {

struct WriteFailure {
    platform::Error error;
};

enum class Outcome { ok, failed, ignored };

struct TestResult {
    std::string name;
    Outcome outcome = Outcome::ok;
    std::string captured;       // raw bytes
    std::string message;        // the failure's message, for failed tests
    std::string ignore_reason;  // for ignored tests; may be empty
    double seconds = 0;
};

// What the end of a run hands to a format: the counts, the elapsed time and
// every result in the order the tests finished.
struct Summary {
    std::size_t passed = 0, failed = 0, ignored = 0;
    std::size_t filtered = 0;  // records the selection left out
    double seconds = 0;
    std::span<const TestResult> results;
};

// One report format: told of each event of the run, it writes its own lines.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;
    virtual void run_start(std::size_t count) = 0;
    virtual void test_started(std::string_view name) = 0;
    virtual void test_finished(const TestResult& result, bool start_written) = 0;
    virtual void long_running(std::string_view name) = 0;
    virtual void run_finish(const Summary& summary) = 0;
};

// The writer for `format`: pretty, terse or JUnit.
std::unique_ptr<ReportWriter> make_report_writer(Format format, bool colour, bool show_output,
                                                 std::string program_name);

// The run's report: keeps the results and hands each event to the chosen
// format's writer.
class Report {
public:
    Report(Format format, bool colour, bool show_output, std::string program_name);

    void run_start(std::size_t count) { writer_->run_start(count); }
    // Only used with one runner thread: the start of the result line.
    void test_started(std::string_view name) { writer_->test_started(name); }
    void test_finished(TestResult result, bool start_written);
    void long_running(std::string_view name) { writer_->long_running(name); }
    // `filtered`: records the selection left out. Returns whether no test failed.
    bool run_finish(double seconds, std::size_t filtered);

private:
    std::unique_ptr<ReportWriter> writer_;
    std::vector<TestResult> results_;  // in the order they finished
};

// "<name>: test" lines, a blank line when any, then the counts.
void write_listing(std::span<const std::string> names);

// Writes all of `text` on standard output and flushes it.
void write_stdout(std::string_view text);

}  // namespace runner::detail
