// Every console line the runner writes on standard output, in the chosen
// format. Write failures are thrown as WriteFailure.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "runner/cli.hpp"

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

class Report {
public:
    Report(Format format, bool colour, bool show_output, std::string program_name);

    void run_start(std::size_t count);
    // Only used with one runner thread: the start of the result line.
    void test_started(std::string_view name);
    void test_finished(TestResult result, bool start_written);
    void long_running(std::string_view name);
    // `filtered`: records the selection left out. Returns whether no test failed.
    bool run_finish(double seconds, std::size_t filtered);

private:
    void write(std::string_view text);
    std::string coloured(std::string_view word, std::string_view sgr) const;
    void write_section(std::string_view title, Outcome which);
    void write_junit(std::size_t skipped, std::size_t failed);

    Format format_;
    bool colour_;
    bool show_output_;
    std::string program_name_;
    std::size_t total_ = 0;
    std::size_t column_ = 0;  // terse: characters on the current line
    std::size_t done_ = 0;
    std::vector<TestResult> results_;  // in the order they finished
};

// "<name>: test" lines, a blank line when any, then the counts.
void write_listing(std::span<const std::string> names);

// Writes all of `text` on standard output and flushes it.
void write_stdout(std::string_view text);

}  // namespace runner::detail
