// run_tests: command line, selection, the test threads and the exit status.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/args.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/std_streams.hpp"
#include "runner/detail/capture.hpp"
#include "runner/detail/cli.hpp"
#include "runner/detail/failure_report.hpp"
#include "runner/detail/report.hpp"
#include "runner/runner.hpp"
#include "runner/detail/thread_name.hpp"

namespace runner {

namespace {

using namespace detail;

constexpr int failure_status = 101;

struct Notes {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;  // key, line
};

Notes& notes() {
    static Notes* n = new Notes;  // never destroyed: test threads may still add at exit
    return *n;
}

// The notes so far, after the report, each on a line of its own.
void write_notes() {
    Notes& n = notes();
    std::lock_guard lock(n.mutex);
    std::fflush(stdout);
    for (const auto& [key, line] : n.lines) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    }
    n.lines.clear();
    std::fflush(stderr);
}
constexpr auto long_running_after = std::chrono::seconds(60);

// Ends the process at once: other threads may still run, so static objects
// must not be destroyed under them.
[[noreturn]] void exit_now(int status) {
    // An interrupt under way ends the process in a moment, by its signal:
    // what went wrong meanwhile was its consequence, and the shell is to see
    // the signal, not a failure.
    while (platform::interrupt_under_way()) platform::sleep_for(std::chrono::seconds(1));
    // _Exit runs no exit handler: the helper that starts the runs is ended
    // here, so that nothing of this program outlives it.
    platform::end_start_helper();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The runner's own errors. Tests may still be running: whatever they
// started is ended and cleaned up first (the program's cleanup, if it gave
// one), since the process ends without unwinding them.
[[noreturn]] void runner_error(const std::string& message) {
    platform::run_cleanup();
    const std::string line = "error: " + message + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    exit_now(failure_status);
}

// The program's file name without directory and without ".exe".
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty()) return "test";
    std::string name = args.front();
    if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

bool matches(std::string_view name, std::string_view filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

struct Selected {
    const TestRecord* record;
    bool run;  // false: reported as ignored
};

struct Selection {
    std::vector<Selected> tests;  // sorted by name
    std::size_t filtered_out = 0;
};

Selection select(std::span<const TestRecord> table, const Options& o) {
    Selection s;
    for (const auto& record : table) {
        const std::string_view name = record.name;
        const bool wanted =
            o.filters.empty() ||
            std::any_of(o.filters.begin(), o.filters.end(),
                        [&](const std::string& f) { return matches(name, f, o.exact); });
        const bool skipped = std::any_of(o.skips.begin(), o.skips.end(),
                                         [&](const std::string& f) { return matches(name, f, o.exact); });
        if (!wanted || skipped || (o.ignored && !record.ignored)) {
            ++s.filtered_out;
            continue;
        }
        s.tests.push_back({&record, !record.ignored || o.ignored || o.include_ignored});
    }
    std::stable_sort(s.tests.begin(), s.tests.end(), [](const Selected& a, const Selected& b) {
        return std::string_view(a.record->name) < std::string_view(b.record->name);
    });
    return s;
}

struct Completion {
    std::size_t index;
    Outcome outcome;
    std::string captured;
    std::string message;
};

// Test threads send their one completion message here; the main thread waits.
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Completion> queue;

    void send(Completion c) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(c));
        }
        ready.notify_one();
    }
};

struct Judged {
    Outcome outcome;
    std::string message;
    std::string note;  // appended to the captured output of a failed test
};

// Applies the record's expected failure to how its body ended.
Judged judge(const ExpectedFailure& expected, const Ended& ended) {
    using Mode = ExpectedFailure::Mode;
    if (expected.mode == Mode::none) {
        return {ended.failed ? Outcome::failed : Outcome::ok, ended.message, {}};
    }
    if (!ended.failed) {
        std::string note = "test did not fail as expected";
        return {Outcome::failed, note, note};
    }
    const std::string_view text = expected.text ? expected.text : "";
    if (expected.mode == Mode::any || ended.message.find(text) != std::string::npos) {
        return {Outcome::ok, {}, {}};
    }
    std::string note = "the failure message did not contain the expected text\n     message: `" +
                       ended.message + "`,\n    expected: `" + std::string(text) + "`";
    return {Outcome::failed, note, note};
}

// The body of a test's thread (or of the main thread when no thread could be
// had): capture on, the entry, capture off, one completion message.
void run_test(const TestRecord& record, std::size_t index, const std::shared_ptr<Capture>& buffer,
              Channel& channel) {
    const Ended ended = [&] {
        const CaptureScope scope(buffer);
        return run_guarded(record.entry);
    }();

    Judged judged = judge(record.expected_failure, ended);
    std::string captured = buffer ? buffer->contents() : std::string();
    if (!judged.note.empty()) captured += "note: " + judged.note;
    channel.send({index, judged.outcome, std::move(captured), std::move(judged.message)});
}

struct Running {
    std::size_t index;
    std::thread thread;  // not joinable when the test ran on the main thread
    platform::Deadline started;
    bool warned = false;
};

// A test's result before its outcome is known: its name and source position.
TestResult result_of(const TestRecord& record) {
    TestResult result;
    result.name = record.name;
    result.file = record.source.file ? record.source.file : "";
    result.line = record.source.start_line;
    return result;
}

std::size_t thread_count(const Options& o) {
    return o.test_threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
}

// Runs the selection and prints the report. Returns whether no test failed.
bool run_selection(const Selection& selection, const Options& o, Report& report) {
    const std::size_t threads = thread_count(o);
    const bool one_thread = threads == 1;
    const auto& tests = selection.tests;

    const auto run_start = platform::monotonic_now();
    auto last_end = run_start;
    std::vector<TestResult> planned;
    planned.reserve(tests.size());
    for (const auto& t : tests) planned.push_back(result_of(*t.record));
    report.run_start(std::move(planned), selection.filtered_out, platform::wall_clock_ticks_1601());

    Channel channel;
    std::vector<Running> running;
    std::size_t next = 0;
    // A report that cannot be written ends the run here, while `running`
    // still holds the test threads: leaving this scope with joinable threads
    // would end the process in std::terminate.
    try {
        // Once an interrupt is under way no test starts: the interrupt ends
        // the process, and its report counts the rest as not run.
        const auto more_to_start = [&] { return next < tests.size() && !platform::interrupt_under_way(); };
        while (more_to_start() || !running.empty()) {
            while (running.size() < threads && more_to_start()) {
                const std::size_t index = next++;
                const TestRecord& record = *tests[index].record;
                // The report holds the test's capture while it runs, for an
                // interrupt to show a failure raised before it.
                auto buffer = o.capture && tests[index].run ? std::make_shared<Capture>() : nullptr;
                report.test_started(record.name, buffer);
                if (!tests[index].run) {
                    TestResult result = result_of(record);
                    result.outcome = Outcome::ignored;
                    result.ignore_reason = record.ignore_reason ? record.ignore_reason : "";
                    report.test_finished(std::move(result));
                    last_end = platform::monotonic_now();
                    continue;
                }
                Running r{index, {}, platform::monotonic_now()};
                try {
                    r.thread = std::thread([&record, index, buffer, &channel] {
                        name_current_thread(record.name);
                        run_test(record, index, buffer, channel);
                    });
                } catch (const std::system_error& e) {
                    if (e.code() != std::errc::resource_unavailable_try_again) {
                        write_failure_report("failed to spawn thread to run test: " +
                                                 platform::Error::from_error_code(e.code()).describe(),
                                             source_position(std::source_location::current()));
                        exit_now(failure_status);
                    }
                    run_test(record, index, buffer, channel);
                }
                running.push_back(std::move(r));
            }
            if (running.empty()) continue;

            std::unique_lock lock(channel.mutex);
            while (channel.queue.empty()) {
                if (one_thread) {
                    channel.ready.wait(lock);
                    continue;
                }
                std::optional<platform::Deadline> warn_at;
                for (const auto& r : running) {
                    if (!r.warned && (!warn_at || r.started + long_running_after < *warn_at)) {
                        warn_at = r.started + long_running_after;
                    }
                }
                if (!warn_at) {
                    channel.ready.wait(lock);
                    continue;
                }
                channel.ready.wait_until(lock, *warn_at);
                const auto now = platform::monotonic_now();
                for (auto& r : running) {
                    if (!r.warned && now - r.started >= long_running_after) {
                        r.warned = true;
                        report.long_running(tests[r.index].record->name);
                    }
                }
            }
            Completion done = std::move(channel.queue.front());
            channel.queue.pop_front();
            lock.unlock();

            const auto it = std::find_if(running.begin(), running.end(),
                                         [&](const Running& r) { return r.index == done.index; });
            if (it->thread.joinable()) it->thread.join();
            last_end = platform::monotonic_now();
            TestResult result = result_of(*tests[done.index].record);
            result.outcome = done.outcome;
            result.captured = std::move(done.captured);
            result.message = std::move(done.message);
            result.seconds = std::chrono::duration<double>(last_end - it->started).count();
            running.erase(it);
            report.test_finished(std::move(result));
        }
    } catch (const WriteFailure& f) {
        runner_error(f.message());
    }
    return report.run_finish(std::chrono::duration<double>(last_end - run_start).count());
}

}  // namespace

void exit_with_error(std::string_view message) {
    // Called before run_tests: the line ends in LF on Windows too.
    platform::set_std_streams_binary();
    runner_error(std::string(message));
}

platform::Result<void> write_output(std::string_view text) {
    try {
        write_stdout(text);
    } catch (const WriteFailure& f) {
        return f.error;
    }
    return {};
}

std::vector<std::string> command_line(int argc, char** argv) {
    auto args = platform::command_line_args(argc, argv);
    if (!args) exit_with_error("cannot read the command line: " + args.error().describe());
    return std::move(args).value();
}

void run_tests(std::span<const TestRecord> table, int argc, char** argv, const std::function<void()>& before_run) {
    // A report into a closed pipe is an error to report, not a death by
    // SIGPIPE (the program's main may have done this already).
    platform::ignore_broken_pipe_signal();
    // Report lines end in LF on every platform; the C runtime would make
    // them CR LF on Windows.
    platform::set_std_streams_binary();
    name_current_thread("main");
    const std::vector<std::string> args = command_line(argc, argv);
    const std::string program = program_name(args);
    const std::span<const std::string> options_args =
        args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);

    auto parsed = parse_command_line(options_args);
    if (!parsed) runner_error(parsed.error().message());
    const Options& o = parsed.value();

    if (o.help) {
        try {
            write_stdout(usage_text(program));
        } catch (const WriteFailure& f) {
            runner_error(f.error.describe());
        }
        return;
    }

    const Selection selection = select(table, o);
    if (o.list) {
        // A listing runs nothing, so it has no JUnit form; refused rather
        // than handing a JUnit reader plain text.
        if (o.format == Format::junit || o.junit_path) {
            runner_error(std::string("--list cannot be used with ") +
                         (o.junit_path ? "--junit" : "--format junit") +
                         ": a listing is not a JUnit document (--format json lists the tests as JSON events)");
        }
        std::vector<ListedTest> listed;
        for (const auto& s : selection.tests) {
            const TestRecord& r = *s.record;
            listed.push_back({.name = r.name,
                              .ignored = r.ignored,
                              .ignore_reason = r.ignore_reason ? r.ignore_reason : "",
                              .file = r.source.file ? r.source.file : "",
                              .line = r.source.start_line});
        }
        try {
            write_listing(listed, selection.filtered_out, o.format);
        } catch (const WriteFailure& f) {
            runner_error("io error when listing tests: " + f.error.describe());
        }
        return;
    }

    // A report file that cannot be written is found out before any test runs.
    std::optional<platform::ReportFile> junit_file;
    if (o.junit_path) {
        auto opened = platform::ReportFile::open(*o.junit_path);
        if (!opened) {
            runner_error("cannot write the JUnit report to '" + *o.junit_path + "': " + opened.error().describe());
        }
        junit_file = std::move(opened).value();
    }
    if (before_run && std::any_of(selection.tests.begin(), selection.tests.end(),
                                  [](const Selected& s) { return s.run; })) {
        before_run();
    }

    platform::prepare_console();
    const bool colour = o.color == ColorMode::always ||
                        (o.color == ColorMode::automatic && o.capture && platform::stdout_is_console());
    if (o.capture) install_capture_streams();

    // Shared with the interrupt's step, which may run at any moment from
    // here until the process ends; it writes nothing once the run's own
    // report has been written.
    const auto report = std::make_shared<Report>(ReportSettings{.format = o.format,
                                                                .colour = colour,
                                                                .show_output = o.show_output,
                                                                .one_thread = thread_count(o) == 1,
                                                                .program_name = program,
                                                                .junit_path = o.junit_path,
                                                                .junit_text_bytes = o.junit_text_bytes},
                                                 std::move(junit_file));
    platform::after_interrupt_cleanup([report](std::string_view signal) { report->interrupted(signal); });
    bool passed = false;
    try {
        passed = run_selection(selection, o, *report);
    } catch (const WriteFailure& f) {
        runner_error(f.message());
    }
    write_notes();
    if (!passed) exit_now(failure_status);
}

void note_after_report(std::string_view key, std::string line) {
    Notes& n = notes();
    std::lock_guard lock(n.mutex);
    for (auto& [k, l] : n.lines) {
        if (k == key) {
            l = std::move(line);
            return;
        }
    }
    n.lines.emplace_back(std::string(key), std::move(line));
}

}  // namespace runner
