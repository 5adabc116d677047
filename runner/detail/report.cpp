#include "runner/detail/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/thread.hpp"
#include "runner/detail/junit.hpp"
#include "text/number.hpp"
#include "text/utf8.hpp"

namespace runner::detail {

namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

// Terse mode wraps its line of outcome characters after this many.
constexpr std::size_t terse_columns = 88;

std::string count_of(std::size_t n, std::string_view noun) {
    std::string s = std::to_string(n) + ' ';
    s += noun;
    if (n != 1) s += 's';
    return s;
}

}  // namespace

std::string seconds_text(double seconds, int decimals) { return text::fixed(std::max(seconds, 0.0), decimals); }

void write_stdout(std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (!written || !flushed || std::ferror(stdout)) {
        const int code = errno;
        std::clearerr(stdout);
        throw WriteFailure{code != 0 ? platform::Error::from_errno(code)
                                     : platform::Error::custom(platform::ErrorKind::Other,
                                                               "failed to write to standard output")};
    }
}

namespace {

// Keys stay in the order written: "type" and "event" lead each line, as
// readers that look at the start of a line expect.
using Json = nlohmann::ordered_json;

void write_json_line(const Json& line) { write_stdout(line.dump() + '\n'); }

}  // namespace

void write_listing(std::span<const ListedTest> tests, std::size_t filtered_out, Format format) {
    if (format == Format::json) {
        // The run's JSON events, for a run that only finds its tests.
        for (const auto& t : tests) {
            Json line{{"type", "test"}, {"event", "discovered"}, {"name", text::decode_lossy(t.name)},
                      {"ignored", t.ignored}};
            if (!t.ignore_reason.empty()) line["message"] = text::decode_lossy(t.ignore_reason);
            line["file"] = text::decode_lossy(t.file);
            line["line"] = t.line;
            write_json_line(line);
        }
        write_json_line({{"type", "suite"},
                         {"event", "discovered"},
                         {"test_count", tests.size()},
                         {"filtered_out", filtered_out}});
        return;
    }
    std::string text;
    for (const auto& t : tests) {
        text += t.name;
        text += ": test\n";
    }
    if (format != Format::terse) {
        if (!tests.empty()) text += '\n';
        text += count_of(tests.size(), "test") + ", " + count_of(0, "benchmark") + '\n';
    }
    write_stdout(text);
}

namespace {

// Pretty and terse share their report around the result lines: the count
// at the start, the 60-second note, the captured output of the failures (and
// the successes when asked) and the result line.
class ConsoleWriter : public ReportWriter {
public:
    ConsoleWriter(bool colour, bool show_output) : colour_(colour), show_output_(show_output) {}

    void run_start(std::size_t count) override {
        total_ = count;
        write_stdout("\nrunning " + count_of(count, "test") + '\n');
    }

    void long_running(std::string_view name) override {
        write_stdout("test " + std::string(name) + " has been running for over 60 seconds\n");
    }

    void run_finish(const Summary& summary) override {
        end_result_lines();
        if (show_output_ && summary.passed > 0) write_section("successes", Outcome::ok, summary.results);
        if (summary.failed > 0) write_section("failures", Outcome::failed, summary.results);

        std::string line = "\ntest result: ";
        line += summary.failed == 0 ? coloured("ok", green) : coloured("FAILED", red);
        line += ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
                " failed; " + std::to_string(summary.ignored) + " ignored; 0 measured; " +
                std::to_string(summary.filtered) + " filtered out; finished in " +
                seconds_text(summary.seconds, 2) + "s\n\n";
        write_stdout(line);
    }

protected:
    std::string coloured(std::string_view word, std::string_view sgr) const {
        if (!colour_) return std::string(word);
        std::string s(sgr);
        s += word;
        s += reset;
        return s;
    }

    std::size_t total() const { return total_; }

private:
    // Ends whatever the result lines left open before the summary.
    virtual void end_result_lines() {}

    void write_section(std::string_view title, Outcome which, std::span<const TestResult> results) {
        // Built in steps: GCC 12 warns falsely (-Wrestrict) on the one-expression
        // form at -O2 and above.
        std::string heading = "\n";
        heading += title;
        heading += ":\n";
        std::vector<std::string> names;
        std::string blocks;
        for (const auto& r : results) {
            if (r.outcome != which) continue;
            names.push_back(r.name);
            if (r.captured.empty()) continue;
            blocks += "---- " + r.name + " stdout ----\n";
            blocks += text::decode_lossy(r.captured);
            blocks += '\n';
        }
        std::string text = heading;
        if (!blocks.empty()) text += "\n" + blocks;
        text += heading;
        std::sort(names.begin(), names.end());
        for (const auto& name : names) text += "    " + name + '\n';
        write_stdout(text);
    }

    bool colour_;
    bool show_output_;
    std::size_t total_ = 0;
};

// One line per test: "test <name> ... ok". With one test at a time its
// start is written when it starts, the outcome when it ends.
class PrettyWriter final : public ConsoleWriter {
public:
    PrettyWriter(bool colour, bool show_output, bool one_thread)
        : ConsoleWriter(colour, show_output), one_thread_(one_thread) {}

    void test_started(std::string_view name) override {
        if (one_thread_) write_stdout("test " + std::string(name) + " ... ");
    }

    void test_finished(const TestResult& result) override {
        std::string line;
        if (!one_thread_) line = "test " + result.name + " ... ";
        switch (result.outcome) {
            case Outcome::ok: line += coloured("ok", green); break;
            case Outcome::failed: line += coloured("FAILED", red); break;
            case Outcome::ignored:
                line += coloured("ignored", yellow);
                if (!result.ignore_reason.empty()) line += ", " + result.ignore_reason;
                break;
        }
        write_stdout(line + '\n');
    }

private:
    bool one_thread_;
};

// One character per test, wrapped with a progress count.
class TerseWriter final : public ConsoleWriter {
public:
    using ConsoleWriter::ConsoleWriter;

    void test_started(std::string_view) override {}

    void test_finished(const TestResult& result) override {
        std::string mark;
        switch (result.outcome) {
            case Outcome::ok: mark = coloured(".", green); break;
            case Outcome::failed: mark = coloured("F", red); break;
            case Outcome::ignored: mark = coloured("i", yellow); break;
        }
        ++done_;
        if (++column_ == terse_columns) {
            mark += ' ' + std::to_string(done_) + '/' + std::to_string(total()) + '\n';
            column_ = 0;
        }
        write_stdout(mark);
    }

private:
    void end_result_lines() override {
        if (column_ != 0) write_stdout("\n");
    }

    std::size_t column_ = 0;  // characters on the current line
    std::size_t done_ = 0;
};

// One JSON object a line for each event of the run, in the shape common test
// runners use: the suite's start with the count, each test's start and its
// outcome (with its captured output and failure text), the suite's end with
// the counts and time.
class JsonWriter final : public ReportWriter {
public:
    explicit JsonWriter(bool show_output) : show_output_(show_output) {}

    void run_start(std::size_t count) override {
        write_line({{"type", "suite"}, {"event", "started"}, {"test_count", count}});
    }

    void test_started(std::string_view name) override {
        write_line({{"type", "test"}, {"event", "started"}, {"name", text::decode_lossy(name)}});
    }

    void test_finished(const TestResult& r) override {
        Json line{{"type", "test"}, {"name", text::decode_lossy(r.name)}};
        switch (r.outcome) {
            case Outcome::ok:
                line["event"] = "ok";
                line["exec_time"] = r.seconds;
                if (show_output_ && !r.captured.empty()) line["stdout"] = text::decode_lossy(r.captured);
                break;
            case Outcome::failed:
                line["event"] = "failed";
                line["exec_time"] = r.seconds;
                if (!r.captured.empty()) line["stdout"] = text::decode_lossy(r.captured);
                line["message"] = text::decode_lossy(r.message);
                break;
            case Outcome::ignored:
                line["event"] = "ignored";
                if (!r.ignore_reason.empty()) line["message"] = text::decode_lossy(r.ignore_reason);
                break;
        }
        write_line(line);
    }

    void long_running(std::string_view name) override {
        write_line({{"type", "test"}, {"event", "timeout"}, {"name", text::decode_lossy(name)}});
    }

    void run_finish(const Summary& summary) override {
        write_line({{"type", "suite"},
                    {"event", summary.failed == 0 ? "ok" : "failed"},
                    {"passed", summary.passed},
                    {"failed", summary.failed},
                    {"ignored", summary.ignored},
                    {"measured", 0},
                    {"filtered_out", summary.filtered},
                    {"exec_time", summary.seconds}});
    }

    void run_interrupted(const Summary& summary) override {
        const Interruption& i = *summary.interruption;
        Json running = Json::array();
        for (const auto& r : i.running) running.push_back(text::decode_lossy(r.name));
        write_line({{"type", "suite"},
                    {"event", "interrupted"},
                    {"signal", i.signal},
                    {"passed", summary.passed},
                    {"failed", summary.failed},
                    {"ignored", summary.ignored},
                    {"running", running},
                    {"not_run", i.not_run.size()},
                    {"measured", 0},
                    {"filtered_out", summary.filtered},
                    {"exec_time", summary.seconds}});
    }

private:
    static void write_line(const Json& line) { write_json_line(line); }

    bool show_output_;
};

// One JUnit XML document on standard output, written whole at the end.
class JunitWriter final : public ReportWriter {
public:
    void run_start(std::size_t) override {}
    void test_started(std::string_view) override {}
    void test_finished(const TestResult&) override {}
    void long_running(std::string_view) override {}

    void run_finish(const Summary& summary) override {
        if (summary.junit != nullptr) write_stdout(*summary.junit);
    }
    void run_interrupted(const Summary& summary) override { run_finish(summary); }
};

}  // namespace

std::unique_ptr<ReportWriter> make_report_writer(const ReportSettings& settings) {
    switch (settings.format) {
        case Format::terse: return std::make_unique<TerseWriter>(settings.colour, settings.show_output);
        case Format::json: return std::make_unique<JsonWriter>(settings.show_output);
        case Format::junit: return std::make_unique<JunitWriter>();
        case Format::pretty: break;
    }
    return std::make_unique<PrettyWriter>(settings.colour, settings.show_output, settings.one_thread);
}

Report::Report(ReportSettings settings, std::optional<platform::ReportFile> junit_file)
    : settings_(std::move(settings)), junit_file_(std::move(junit_file)), writer_(make_report_writer(settings_)) {}

namespace {

// How long the interrupt's report waits for a console write under way.
constexpr std::chrono::seconds console_wait{2};

}  // namespace

template <class Write>
void Report::to_console(Write write) {
    std::lock_guard lock(console_);
    if (closed_.load()) return;
    write();
}

void Report::run_start(std::vector<TestResult> planned, std::size_t filtered, std::uint64_t started_ticks_1601) {
    const std::size_t count = planned.size();
    {
        std::lock_guard lock(state_);
        planned_ = std::move(planned);
        filtered_ = filtered;
        started_ticks_1601_ = started_ticks_1601;
        started_ = std::chrono::steady_clock::now();
    }
    to_console([&] { writer_->run_start(count); });
}

void Report::test_started(std::string_view name, std::shared_ptr<Capture> capture) {
    {
        std::lock_guard lock(state_);
        running_.push_back({std::string(name), std::chrono::steady_clock::now(), std::move(capture)});
    }
    to_console([&] { writer_->test_started(name); });
}

void Report::test_finished(TestResult result) {
    // A test that ends once an interrupt is under way ends by it (its tool
    // runs were ended, its home removed): the interrupt's report says so.
    if (platform::interrupt_under_way()) return;
    // The console is held from the result's taking to its line, so that an
    // interrupt's report either counts the test as finished and follows its
    // line, or counts it as cut short and no line is written.
    std::lock_guard console(console_);
    {
        std::lock_guard lock(state_);
        if (closed_.load()) return;
        const auto it = std::find_if(running_.begin(), running_.end(),
                                     [&](const Running& r) { return r.name == result.name; });
        if (it != running_.end()) running_.erase(it);
        results_.push_back(result);
    }
    writer_->test_finished(result);
}

void Report::long_running(std::string_view name) {
    to_console([&] { writer_->long_running(name); });
}

Summary Report::summary_of(std::span<const TestResult> results, double seconds) const {
    Summary summary{.filtered = filtered_,
                    .seconds = seconds,
                    .started_ticks_1601 = started_ticks_1601_,
                    .results = results};
    for (const auto& r : results) {
        switch (r.outcome) {
            case Outcome::ok: ++summary.passed; break;
            case Outcome::failed: ++summary.failed; break;
            case Outcome::ignored: ++summary.ignored; break;
        }
    }
    return summary;
}

std::string Report::junit_of(const Summary& summary) const {
    if (settings_.format != Format::junit && !junit_file_) return {};
    return junit_document(summary, settings_.program_name, settings_.junit_text_bytes);
}

void Report::write_junit_file(const std::string& document) {
    if (!junit_file_) return;
    auto written = junit_file_->write(document);
    junit_file_.reset();
    if (!written) {
        throw WriteFailure{written.error(), "cannot write the JUnit report to '" + *settings_.junit_path + "': "};
    }
}

bool Report::run_finish(double seconds) {
    // The interrupt's report is the last word; the interrupt ends the
    // process in a moment, by its signal.
    while (platform::interrupt_under_way()) platform::sleep_for(std::chrono::seconds(1));
    std::unique_lock console(console_);
    {
        std::lock_guard lock(state_);
        if (closed_.exchange(true)) return false;
    }
    Summary summary = summary_of(results_, seconds);
    const std::string junit = junit_of(summary);
    if (!junit.empty()) summary.junit = &junit;
    writer_->run_finish(summary);
    write_junit_file(junit);
    return summary.failed == 0;
}

void Report::interrupted(std::string_view signal) noexcept {
    try {
        Interruption interruption{std::string(signal), {}, {}};
        std::vector<TestResult> results;
        // The captured output of each test cut short that had failed before
        // the interrupt, as a failures section shows it.
        std::string failed_before;
        double seconds = 0;
        {
            std::unique_lock lock(state_);
            if (closed_.exchange(true)) {
                // The run's own report is being written: it is let finish
                // (it holds the console until its JUnit file is in place),
                // for a limited time, before the signal ends the process.
                lock.unlock();
                if (platform::lock_within(console_, console_wait)) console_.unlock();
                return;
            }
            results = results_;
            const auto now = std::chrono::steady_clock::now();
            for (TestResult t : planned_) {
                const bool finished = std::any_of(results_.begin(), results_.end(),
                                                  [&](const TestResult& r) { return r.name == t.name; });
                if (finished) continue;
                const auto running = std::find_if(running_.begin(), running_.end(),
                                                  [&](const Running& r) { return r.name == t.name; });
                if (running == running_.end()) {
                    interruption.not_run.push_back(std::move(t));
                    continue;
                }
                t.seconds = std::chrono::duration<double>(now - running->since).count();
                if (running->capture && running->capture->holds_failure_report()) {
                    failed_before += "\n---- " + t.name + " stdout ----\n" +
                                     text::decode_lossy(running->capture->contents()) + '\n';
                }
                interruption.running.push_back(std::move(t));
            }
            seconds = std::chrono::duration<double>(now - started_).count();
        }
        Summary summary = summary_of(results, seconds);
        summary.interruption = &interruption;
        const std::string junit = junit_of(summary);
        if (!junit.empty()) summary.junit = &junit;
        // The file first: it is what a CI server keeps.
        try {
            write_junit_file(junit);
        } catch (const WriteFailure& f) {
            const std::string line = "error: " + f.message() + '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        // A console write in progress is let finish, for a limited time: a
        // reader that stopped reading must not hold the end of the program.
        if (!platform::lock_within(console_, console_wait)) return;
        const std::lock_guard console(console_, std::adopt_lock);
        try {
            writer_->run_interrupted(summary);
        } catch (const WriteFailure&) {
            // Standard output is gone; standard error may still be read.
        }
        if (!failed_before.empty()) {
            std::fwrite(failed_before.data(), 1, failed_before.size(), stderr);
            std::fflush(stderr);
        }
    } catch (...) {
        // Out of memory, or the console is gone: the program ends anyway.
    }
}

}  // namespace runner::detail
