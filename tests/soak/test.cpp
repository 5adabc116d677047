// The soak's test: senders, hook checkers and the fault injector on threads
// of their own against one listener (one life after another), then the
// verdict made from the run's history.
#include "tests/soak/test.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "runner/runner.hpp"
#include "tests/soak/figures.hpp"
#include "tests/soak/output_files.hpp"
#include "tests/soak/program.hpp"
#include "tests/soak/report_text.hpp"
#include "tests/soak/results_file.hpp"
#include "tests/soak/send_outcome.hpp"
#include "tests/soak/test_threads.hpp"
#include "tests/soak/timeline_page.hpp"
#include "tests/soak/verdict.hpp"
#include "tests/support/home.hpp"
#include "tests/support/hook_check.hpp"
#include "tests/support/stream_watch.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/support/unique_name.hpp"
#include "text/utf8.hpp"

namespace soak {

using namespace stream_hook;
using namespace std::chrono_literals;

namespace {

constexpr auto senders_poll_pause = 10ms;
// How long the end of the sends waits for the listener faults they made due:
// beyond a life's whole patience to publish.
constexpr auto due_faults_limit = 30s;
constexpr auto settle_limit = 5s;
constexpr auto settle_pause = 20ms;
constexpr int hook_pause_max_ms = 20;

// How much of a failed hook check's standard error the history keeps: its end.
constexpr std::size_t kept_stderr = 400;
// How long a hook check struck by an aimed kill waits, before it starts, for
// a message to wait to be taken (without one it has nothing to be killed in).
constexpr auto aimed_wait_limit = 300ms;

// Follows a hook check's output as it is read: the lines of its standard
// output (line feed separated, a final CR dropped) holding the prefix go to
// `ended`, each kept up to watch_line_cap bytes with its whole length as the
// stream's are, and whether the last of them ended the output without a line
// feed to `ended.last_unterminated`; of its standard error the last
// kept_stderr bytes (and a few more, so that the cut can fall at a
// character's start) are kept. Memory stays bounded by the lines holding
// the prefix, however much else the check writes.
class HookOutputReader {
public:
    HookOutputReader(const std::string& prefix, HookCheckEnded& ended)
        : ended_(ended), lines_(prefix, [this](std::string_view line, bool whole, bool terminated, std::uint64_t size) {
              sizes_.push_back(size);
              cut_ = cut_ || !whole;
              ended_.lines.emplace_back(whole ? line : text::utf8_prefix(line, watch_line_cap));
              ended_.last_unterminated = !terminated;
          }) {}

    void feed(int stream, std::string_view piece) {
        if (stream == 0) {
            lines_.feed(piece);
            return;
        }
        err_tail_.append(piece.substr(piece.size() > tail_room ? piece.size() - tail_room : 0));
        if (err_tail_.size() > 2 * tail_room) err_tail_.erase(0, err_tail_.size() - tail_room);
    }

    // The end of the output: the lines are complete.
    void finish() {
        lines_.finish();
        if (cut_) ended_.sizes = std::move(sizes_);
    }

    // The end of its standard error, at most kept_stderr bytes from a
    // character's start, line breaks at its end dropped.
    std::string stderr_end() const {
        const std::string err = text::decode_lossy(err_tail_);
        std::string_view end = text::utf8_suffix(err, kept_stderr);
        while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.remove_suffix(1);
        return std::string(end);
    }

private:
    // A character is 4 bytes at most, and each invalid byte decodes to 3.
    static constexpr std::size_t tail_room = kept_stderr + 4;

    HookCheckEnded& ended_;
    StreamWatch lines_;
    std::vector<std::uint64_t> sizes_;
    bool cut_ = false;
    std::string err_tail_;
};

}  // namespace

void send_markers(const Soak& soak, std::uint32_t k) {
    Helpers& helpers = soak.helpers;
    struct Done {
        std::atomic<std::uint32_t>& running;
        ~Done() { running.fetch_sub(1); }
    } done{helpers.senders_running};
    const std::string sender = "soaksender" + std::to_string(k);
    for (;;) {
        while (helpers.listener_fault_pending() && !helpers.abort.load() && !helpers.stop_faults.load()) {
            platform::sleep_for(acknowledged_poll);
        }
        const std::uint32_t i = helpers.next_marker.fetch_add(1);
        if (i >= soak.settings.messages || helpers.abort.load()) return;
        soak.record.record(soak.since_start(), SendInvoked{i, k});
        platform::Command cmd = tool_command(soak.home, {"send", soak.listener.name(), sender});
        // An aimed kill: the send is killed once it says half its queue
        // entry is written; a tool that honours BRELK_TEST_PAUSE waits there.
        const bool aimed = !helpers.stop_faults.load() && soak.schedule.send_aim(i + 1);
        std::optional<Aim> aim;
        if (aimed) {
            cmd.env.emplace_back("BRELK_TEST_PAUSE", "temporary");
            aim = Aim{"test pause: temporary", true, [&soak, i] {
                          return soak.faults.begin(soak.since_start(),
                                                   FaultBegun{0, InjectedFault::kill_send_queuing, i, 0, 0});
                      }};
        }
        const InvocationEnd end = invoke_strikable(
            soak.invocations, InvocationKind::send, i,
            aimed ? std::nullopt : soak.strike_after(InjectedFault::kill_send, i + 1), std::move(cmd),
            message_text(soak.settings, soak.marker(i), i) + "\n", "send", aim ? &*aim : nullptr);
        if (end.struck != 0) soak.record.record(soak.since_start(), FaultEnded{end.struck});
        SendCompleted completed = send_completed(i, end, tool_run_limit);
        const bool acknowledged = completed.outcome == SendOutcome::acknowledged;
        soak.record.record(soak.since_start(), std::move(completed));
        if (acknowledged) helpers.acknowledged.fetch_add(1);
    }
}

void check_hooks(const Soak& soak, std::uint32_t k) {
    Helpers& helpers = soak.helpers;
    std::mt19937_64 pauses(soak.settings.seed + 0x9e3779b97f4a7c15ULL * (k + 1));
    std::uniform_int_distribution<int> pause(0, hook_pause_max_ms);
    std::optional<InjectedFault> carried;
    while (!helpers.stop_checking.load() && !helpers.abort.load()) {
        const std::uint64_t number = helpers.hook_checks.fetch_add(1) + 1;
        // An aimed kill that found nothing to strike (the check wrote or
        // claimed nothing) stays armed for this checker's next check.
        const std::optional<InjectedFault> aimed =
            helpers.stop_faults.load() ? std::nullopt : carried ? carried : soak.schedule.hook_aim(number);
        carried.reset();
        if (aimed) {
            const platform::Deadline until = platform::monotonic_now() + aimed_wait_limit;
            while (!soak.record.some_acknowledged_unseen() && platform::monotonic_now() < until &&
                   !helpers.stop_checking.load() && !helpers.abort.load()) {
                platform::sleep_for(acknowledged_poll);
            }
        }
        const auto [life, session] = soak.listener.session();
        soak.record.record(soak.since_start(), HookCheckStarted{number, life});
        platform::Command cmd = tool_command(soak.home, {"hook-check"});
        cmd.env.emplace_back("BRELK_SESSION_ID", session);
        // An aimed kill: the check is killed right after it wrote a marker
        // line, or right after it said it claimed a message; a tool that
        // honours BRELK_TEST_PAUSE waits right there.
        std::optional<Aim> aim;
        if (aimed) {
            const bool written = *aimed == InjectedFault::kill_hook_written;
            cmd.env.emplace_back("BRELK_TEST_PAUSE", written ? "wrote" : "claimed");
            aim = Aim{written ? soak.prefix : std::string("test pause: claimed"), !written, [&soak, f = *aimed, number] {
                          return soak.faults.begin(soak.since_start(), FaultBegun{0, f, number, 0, 0});
                      }};
        }
        HookCheckEnded ended{number, std::nullopt, false, {}, false, std::nullopt};
        HookOutputReader output(soak.prefix, ended);
        const InvocationEnd end = invoke_strikable(
            soak.invocations, InvocationKind::hook_check, number,
            aimed ? std::nullopt : soak.strike_after(InjectedFault::kill_hook, number), std::move(cmd),
            hook_payload(session), "hook-check", aim ? &*aim : nullptr,
            [&output](int stream, std::string_view piece) { output.feed(stream, piece); });
        if (!end.not_started.empty()) runner::fail("spawn hook-check failed: " + end.not_started);
        if (end.struck != 0) soak.record.record(soak.since_start(), FaultEnded{end.struck});
        if (aimed && end.struck == 0) carried = aimed;
        ended.pid = end.pid;
        if (end.finished) {
            output.finish();
            ended.exit_code = end.finished->status.code;
            // Killed only when the kill ended it; one that exited by itself
            // before the kill came is judged by its own exit.
            ended.killed = end.killed();
            if (!ended.killed && ended.exit_code != 0) ended.err = output.stderr_end();
        } else {
            ended.lines.clear();
            ended.last_unterminated = false;
        }
        soak.record.record(soak.since_start(), std::move(ended));
        platform::sleep_for(std::chrono::milliseconds(pause(pauses)));
    }
}

namespace {

// Once the senders are done: the listener faults they made due strike, the
// injector strikes no more, and the hook checks go on until every
// acknowledged marker was seen (or settle_limit has passed).
void wind_down(const Soak& soak) {
    Helpers& helpers = soak.helpers;
    while (helpers.senders_running.load() > 0 && !helpers.abort.load()) {
        platform::sleep_for(senders_poll_pause);
    }
    if (!Helpers::join_all(helpers.senders)) runner::fail("a sender failed; its report is above");
    // The listener faults that the acknowledged sends have made due still
    // strike, so that a seed strikes the same ones however the last sends
    // and the injector's own steps interleave.
    const platform::Deadline faults_due_by = platform::monotonic_now() + due_faults_limit;
    while (helpers.listener_fault_pending() && !helpers.abort.load() &&
           platform::monotonic_now() < faults_due_by) {
        platform::sleep_for(acknowledged_poll);
    }
    helpers.stop_faults.store(true);

    // Deliveries still under way get their time: hook checks go on, and the
    // stream is looked at, until every acknowledged marker was seen.
    const platform::Deadline settle_deadline = platform::monotonic_now() + settle_limit;
    while (platform::monotonic_now() < settle_deadline && !helpers.abort.load()) {
        if (soak.record.all_acknowledged_seen()) break;
        platform::sleep_for(settle_pause);
    }
    helpers.stop_checking.store(true);
    if (!Helpers::join_all(helpers.checkers)) runner::fail("a hook check failed; its report is above");
    // The injector strikes nothing more once stop_faults is set, but it
    // replaces a life an aimed kill struck for as long as hook checks run.
    if (!Helpers::join_all(helpers.injector)) runner::fail("the fault injector failed; its report is above");
}

// The figures, results.json and the timeline page of the finished run; where
// results.json went ("" when it was not written).
std::string write_results(const Verdict& verdict, const History& history) {
    const Settings& s = program_inputs().settings;
    std::optional<platform::ReportFile>& timeline_file = program_inputs().timeline_file;
    std::cout << figures_text(verdict, history) << std::flush;
    std::string results_at;
    if (!s.out.empty()) {
        results_at = out_path("results.json");
        runner::expect(platform::write_file(results_at, results_json(verdict, history)),
                       "cannot write " + results_at);
    }
    if (!s.out.empty() || timeline_file) {
        const std::string page = timeline_html(verdict, history);
        if (!s.out.empty()) {
            runner::expect(platform::write_file(out_path("timeline.html"), page),
                           "cannot write the timeline " + out_path("timeline.html"));
            std::cout << "timeline: " << out_path("timeline.html") << std::endl;
        }
        if (timeline_file) {
            runner::expect(timeline_file->write(page), "cannot write the timeline " + s.timeline);
            timeline_file.reset();
            std::cout << "timeline: " << s.timeline << std::endl;
        }
    }
    return results_at;
}

}  // namespace

RUNNER_TEST(many_messages_reach_the_user_exactly_once) {
    const Settings& s = program_inputs().settings;
    std::cout << header_text(s);
    if (!s.out.empty()) std::cout << "history: " << out_path("history.jsonl") << '\n';
    std::cout << std::flush;
    const platform::Deadline start = platform::monotonic_now();
    const auto since_start = [start] {
        return std::chrono::duration<double, std::milli>(platform::monotonic_now() - start).count();
    };

    const auto sink = std::make_shared<HistorySink>();
    const auto recorder = std::make_shared<Recorder>([sink](const std::string& line) { (*sink)(line); });
    Recorder& record = *recorder;
    {
        InterruptState& is = interrupt_state();
        std::lock_guard lock(is.mutex);
        is.recorder = recorder;
    }
    record.record(0, SoakBegun{s, "SOAK_MARK_" + std::to_string(s.seed) + "_", marker_width(s.messages)});
    const std::string prefix = record.copy().prefix;

    SandboxHome home = setup_home();
    // The listener outlives the helper threads, which use it.
    ListenerLives listener(home.path(), unique_name("stream_hook_soak"), prefix, program_inputs().stream_keep,
                           record, since_start);

    StrikableInvocations invocations;
    FaultNumbers faults(record);
    const FaultSchedule schedule(s);
    Helpers helpers;
    const Soak soak{s, record, since_start, std::string(home.path()), prefix, listener, invocations, faults, schedule,
                    helpers};
    listener.start_life(soak.life_aim());
    const std::vector<std::pair<std::uint64_t, InjectedFault>> listener_faults = schedule.listener_faults(s.messages);
    // The helpers use `soak` and `listener_faults`: however the test is
    // left, they are stopped and joined before those go.
    struct JoinHelpers {
        Helpers& helpers;
        ~JoinHelpers() { helpers.stop_and_join(); }
    } join_helpers{helpers};
    if (!listener_faults.empty()) helpers.listener_fault_due.store(listener_faults.front().first);
    helpers.senders_running.store(s.senders);
    for (std::uint32_t k = 0; k < s.senders; ++k) {
        helpers.senders.push_back(start_helper(helpers, [&soak, k] { send_markers(soak, k); }));
    }
    for (std::uint32_t k = 0; k < s.hook_checkers; ++k) {
        helpers.checkers.push_back(start_helper(helpers, [&soak, k] { check_hooks(soak, k); }));
    }
    if (!s.faults.empty()) {
        // Sends and hook checks are struck as their strikes fall due; the
        // listener is paused or killed once the sends acknowledged so far
        // reach the numbers the schedule drew.
        helpers.injector.push_back(start_helper(helpers, [&soak] { strike_invocations_when_due(soak); }));
        helpers.injector.push_back(
            start_helper(helpers, [&soak, &listener_faults] { inject_listener_faults(soak, listener_faults); }));
    }
    wind_down(soak);

    listener.stop();
    record.record(since_start(), SoakEnded{});

    const History history = record.copy();
    const Verdict verdict = check(history);
    const std::string results_at = write_results(verdict, history);
    if (!sink->error().empty()) {
        runner::fail("cannot write the history " + out_path("history.jsonl") + ": " + sink->error());
    }
    if (verdict.tally.lost_in_crash > 0 && verdict.passed()) {
        const std::uint64_t n = verdict.tally.lost_in_crash;
        runner::note_after_report(
            "soak-lost-in-crash",
            "note: " + std::to_string(n) + (n == 1 ? " acknowledged marker" : " acknowledged markers") +
                " never arrived, each excused as in flight in a process killed while it could have held it (at most "
                "SOAK_IN_FLIGHT=" + std::to_string(s.in_flight) + " a kill); SOAK_STRICT=1 fails the run for that" +
                (results_at.empty() ? std::string() : " (each is in " + results_at + ")"));
    }
    if (!verdict.passed()) runner::fail(failure_message(verdict, history, 10, results_at));
    if (!verdict.conclusive()) runner::fail(inconclusive_message(verdict, history));
}

namespace {

constexpr runner::TestRecord tests[] = {
    many_messages_reach_the_user_exactly_once_test.as(runner::TestKind::integration),
};

}  // namespace

std::span<const runner::TestRecord> test_table() { return tests; }

}  // namespace soak
