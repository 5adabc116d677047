// Runner internals; programs include runner/runner.hpp instead.
//
// Every console line the runner writes on standard output, in the chosen
// format. Write failures are thrown as WriteFailure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "runner/detail/capture.hpp"
#include "runner/detail/cli.hpp"

namespace runner::detail {

struct WriteFailure {
    platform::Error error;
    std::string context = {};  // what was being written, when not the console report

    std::string message() const { return context + error.describe(); }
};

enum class Outcome { ok, failed, ignored };

struct TestResult {
    std::string name;
    Outcome outcome = Outcome::ok;
    std::string captured;       // raw bytes
    std::string message;        // the failure's message, for failed tests
    std::string ignore_reason;  // for ignored tests; may be empty
    double seconds = 0;
    const char* file = "";  // the record's source position
    unsigned line = 0;
};

// How far an interrupted run got, beyond the results of the tests that
// finished: the tests the interrupt cut short and those it kept from
// starting (each with its name and source position).
struct Interruption {
    std::string signal;  // "SIGTERM", "Ctrl+C", ...
    std::vector<TestResult> running;
    std::vector<TestResult> not_run;
};

// What the end of a run hands to a format: the counts, the elapsed time and
// every result in the order the tests finished.
struct Summary {
    std::size_t passed = 0, failed = 0, ignored = 0;
    std::size_t filtered = 0;  // records the selection left out
    double seconds = 0;
    std::uint64_t started_ticks_1601 = 0;  // the wall clock when the run began
    std::span<const TestResult> results;
    // The run's JUnit document when one is written (--format junit, --junit
    // PATH): made once, for standard output and the file alike.
    const std::string* junit = nullptr;
    // Set when an interrupt ended the run (see Report::interrupted).
    const Interruption* interruption = nullptr;
};

// `seconds` (0 when negative) with `decimals` digits after the point, as
// text::fixed writes them.
std::string seconds_text(double seconds, int decimals);

// One report format: told of each event of the run, it writes its own lines.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;
    virtual void run_start(std::size_t count) = 0;
    // Every selected test starts, an ignored one included, before it finishes.
    virtual void test_started(std::string_view name) = 0;
    virtual void test_finished(const TestResult& result) = 0;
    virtual void long_running(std::string_view name) = 0;
    virtual void run_finish(const Summary& summary) = 0;
    // The run was interrupted: `summary` has its interruption. The console
    // formats write nothing more (the program ends by the signal).
    virtual void run_interrupted(const Summary&) {}
};

// How the run's report is written.
struct ReportSettings {
    Format format = Format::pretty;
    bool colour = false;
    bool show_output = false;
    bool one_thread = false;  // tests run one at a time, each start is written
    std::string program_name;
    std::optional<std::string> junit_path;  // a JUnit document there as well
    std::uint64_t junit_text_bytes = default_junit_text_bytes;
};

// The writer for the settings' format: pretty, terse, JSON or JUnit.
std::unique_ptr<ReportWriter> make_report_writer(const ReportSettings& settings);

// The run's report: keeps the results, hands each event to the chosen
// format's writer and, when asked, writes the JUnit file at the end.
//
// The run's events come from one thread; interrupted() may come from the
// interrupt's own thread at any moment, and from then on the run's events
// are dropped: once an interrupt is under way, what the tests do is a
// consequence of it, and the report it writes is the run's last word.
class Report {
public:
    // `junit_file`: where the JUnit document goes when settings.junit_path
    // names one, opened before the run.
    Report(ReportSettings settings, std::optional<platform::ReportFile> junit_file);

    // `planned`: every selected test in order, with its name and source
    // position; `filtered`: records the selection left out.
    // `started_ticks_1601`: the wall clock now, for the JUnit timestamp.
    void run_start(std::vector<TestResult> planned, std::size_t filtered, std::uint64_t started_ticks_1601);
    // `capture`: where the test's output goes, when it is captured.
    void test_started(std::string_view name, std::shared_ptr<Capture> capture = nullptr);
    void test_finished(TestResult result);
    void long_running(std::string_view name);
    // Returns whether no test failed. While an interrupt is under way it
    // never returns: the interrupt ends the process, by its signal, not by
    // a verdict.
    bool run_finish(double seconds);

    // The report of a run that `signal` interrupted, written after the
    // interrupt's cleanup: the tests that finished as they finished, the
    // ones running as cut short, the rest as not run; into the JUnit file
    // and, in the JSON and JUnit formats, on standard output. A test cut
    // short that had failed before the interrupt (its capture holds a
    // failure report) has its captured output shown on standard error, as
    // it would have been shown uncaptured. Does nothing when the run's own
    // report was written already.
    void interrupted(std::string_view signal) noexcept;

private:
    // Calls `write` on the console unless the report is closed; holds the
    // console meanwhile, so that interrupted() never writes into the middle
    // of a line.
    template <class Write>
    void to_console(Write write);

    Summary summary_of(std::span<const TestResult> results, double seconds) const;
    // The JUnit document of `summary` when one is written (--format junit,
    // --junit PATH), else empty.
    std::string junit_of(const Summary& summary) const;
    // Writes the JUnit file, when there is one; once.
    void write_junit_file(const std::string& document);

    ReportSettings settings_;
    std::optional<platform::ReportFile> junit_file_;
    std::unique_ptr<ReportWriter> writer_;
    std::uint64_t started_ticks_1601_ = 0;
    std::chrono::steady_clock::time_point started_;

    std::mutex state_;  // guards what follows; never held over a write
    std::vector<TestResult> planned_;
    struct Running {
        std::string name;
        std::chrono::steady_clock::time_point since;
        std::shared_ptr<Capture> capture;
    };
    std::vector<Running> running_;  // started, not finished
    std::vector<TestResult> results_;   // in the order they finished
    std::size_t filtered_ = 0;
    std::atomic<bool> closed_{false};   // the run's report or the interrupt's is being written

    std::mutex console_;
};

// A selected test as --list shows it.
struct ListedTest {
    std::string_view name;
    bool ignored = false;            // the record is marked ignored
    std::string_view ignore_reason;  // may be empty
    std::string_view file;           // the record's source position
    unsigned line = 0;
};

// The listing of the selected tests in `format`. pretty: "<name>: test"
// lines, then a blank line when any and the counts; terse: the name lines
// alone; json: one "discovered" event a test, then one for the suite with
// the count. There is no JUnit form of a listing: not for Format::junit.
void write_listing(std::span<const ListedTest> tests, std::size_t filtered_out, Format format);

// Writes all of `text` on standard output and flushes it.
void write_stdout(std::string_view text);

}  // namespace runner::detail
