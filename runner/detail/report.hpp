// Runner internals; programs include runner/runner.hpp instead.
//
// Every console line the runner writes on standard output, in the chosen
// format. Write failures are thrown as WriteFailure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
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
};

// `seconds` (0 when negative) with `decimals` digits after the point.
std::string fixed(double seconds, int decimals);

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
class Report {
public:
    // `junit_file`: where the JUnit document goes when settings.junit_path
    // names one, opened before the run.
    explicit Report(ReportSettings settings, std::optional<platform::ReportFile> junit_file = std::nullopt);

    // `started_ticks_1601`: the wall clock now, for the JUnit timestamp.
    void run_start(std::size_t count, std::uint64_t started_ticks_1601);
    void test_started(std::string_view name) { writer_->test_started(name); }
    void test_finished(TestResult result);
    void long_running(std::string_view name) { writer_->long_running(name); }
    // `filtered`: records the selection left out. Returns whether no test failed.
    bool run_finish(double seconds, std::size_t filtered);

private:
    ReportSettings settings_;
    std::optional<platform::ReportFile> junit_file_;
    std::unique_ptr<ReportWriter> writer_;
    std::uint64_t started_ticks_1601_ = 0;
    std::vector<TestResult> results_;  // in the order they finished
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
