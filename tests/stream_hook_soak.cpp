// The soak test for the brelk tool: many markers sent by concurrent senders
// while hook checks race the listener's stream, with faults injected on a
// schedule drawn from the seed (the n-th send or hook check killed, the
// listener paused or killed and started again after the n-th acknowledged
// send), and a per-marker verdict made from the run's history of events.
// With SOAK_OUT the history is kept on disk as it is made, and
// `stream_hook_soak --check DIR` makes the verdict again from it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/args.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/std_streams.hpp"
#include "runner/runner.hpp"
#include "tests/support/collector.hpp"
#include "tests/support/home.hpp"
#include "tests/support/hook_check.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/support/unique_name.hpp"
#include "tests/stream_hook_soak_history.hpp"
#include "tests/stream_hook_soak_schedule.hpp"
#include "tests/stream_hook_soak_tally.hpp"
#include "tests/stream_hook_soak_timeline.hpp"
#include "text/utf8.hpp"

using namespace stream_hook;

using namespace std::chrono_literals;

namespace {

constexpr auto pause_before_info = 500ms;
// How long a new life may take beyond that to publish its info.json. A
// listener started while many other tool runs start (under wine above all,
// where every process start goes through one server) can be late without
// being wrong, and the soak checks delivery, not start-up time: it waits for
// the file, polling, and fails only once this has passed too.
constexpr auto publish_patience = 10s;
constexpr auto publish_poll = 10ms;
constexpr auto senders_poll_pause = 10ms;
constexpr auto acknowledged_poll = 2ms;
// How long the end of the sends waits for the listener faults they made due:
// beyond a life's whole patience to publish.
constexpr auto due_faults_limit = 30s;
constexpr auto settle_limit = 5s;
constexpr auto settle_pause = 20ms;
constexpr int hook_pause_max_ms = 20;
// The most of a history that --check reads.
constexpr std::uint64_t history_max_bytes = std::uint64_t{1} << 32;

// Read in main, before the runner starts anything.
soak::Settings settings;
std::uint64_t stream_keep = stream_keep_default;
std::optional<platform::AppendFile> history_file;  // SOAK_OUT/history.jsonl, made in main
std::optional<platform::ReportFile> timeline_file;  // SOAK_TIMELINE, opened in main

std::string out_path(std::string_view name) { return platform::join_path(settings.out, name); }

// What an interrupt's note says: how far the run got, and what was kept.
struct InterruptState {
    std::mutex mutex;
    std::string program;                       // as the user named it, for the --check command
    bool history_kept = false;                 // SOAK_OUT/history.jsonl was made
    std::shared_ptr<soak::Recorder> recorder;  // the run's, once it has begun
    std::optional<soak::Progress> progress;    // taken as the interrupt began
};

InterruptState& interrupt_state() {
    static InterruptState* state = new InterruptState;  // never destroyed: an interrupt may come at exit
    return *state;
}

// How long an interrupt waits for a history line being written.
constexpr auto history_line_limit = 2s;

// The history file's writer: the first write that fails is kept, and the
// test fails with it at the end; the history in memory is whole either way.
class HistorySink {
public:
    void operator()(const std::string& line) {
        if (!history_file || failed_) return;
        if (auto written = history_file->append(line + '\n'); !written) {
            failed_ = true;
            error_ = written.error().describe();
        }
    }
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;  // written under the recorder's lock only
    std::string error_;
};

// ---- Runs the fault injector may strike ----------------------------------------

enum class RunKind { send, hook_check };

// Numbers the faults in the order they begin, across the threads that
// inject them, so that the history holds them in that order.
class FaultNumbers {
public:
    explicit FaultNumbers(soak::Recorder& record) : record_(record) {}

    // Records `begun` at `t_ms` under the next number, and returns that number.
    std::uint32_t begin(double t_ms, soak::FaultBegun begun) {
        std::lock_guard lock(mutex_);
        begun.number = ++count_;
        record_.record(t_ms, begun);
        return begun.number;
    }

private:
    soak::Recorder& record_;
    std::mutex mutex_;
    std::uint32_t count_ = 0;
};

// The send and hook-check runs going on now, each with the handle that ends
// it from another thread, and the strikes the schedule holds for them.
class StrikableRuns {
public:
    // Lists a run; with `strike_after`, it is to be killed that long after now.
    void add(RunKind kind, std::uint64_t id, platform::RunControl control,
             std::optional<std::chrono::milliseconds> strike_after) {
        std::lock_guard lock(mutex_);
        live_.emplace(Key{kind, id}, Entry{std::move(control), 0});
        if (strike_after) due_.emplace(platform::monotonic_now() + *strike_after, Key{kind, id});
        changed_.notify_all();
    }

    // Takes the run off the list: the number of the fault that struck it, or 0.
    std::uint32_t remove(RunKind kind, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(Key{kind, id});
        if (it == live_.end()) return 0;
        const std::uint32_t struck = it->second.struck;
        live_.erase(it);
        return struck;
    }

    // Until `stopping` is set: as each strike falls due, calls
    // `strike(kind, id, control)` with the run's handle while it is still
    // listed (so that its owner learns of the strike when it takes the run
    // off), or with none when the run ended before its strike came. The
    // fault number `strike` returns is noted for the run. Strikes not yet
    // due when it stops are dropped.
    template <class F>
    void strike_when_due(const std::atomic<bool>& stopping, F&& strike) {
        std::unique_lock lock(mutex_);
        while (!stopping.load()) {
            const platform::Deadline now = platform::monotonic_now();
            if (due_.empty() || due_.begin()->first > now) {
                const platform::Deadline wake = due_.empty() ? now + 20ms : std::min(due_.begin()->first, now + 20ms);
                changed_.wait_until(lock, wake);
                continue;
            }
            const Key key = due_.begin()->second;
            due_.erase(due_.begin());
            const auto it = live_.find(key);
            const platform::RunControl* control = it == live_.end() ? nullptr : &it->second.control;
            const std::uint32_t number = strike(key.kind, key.id, control);
            if (it != live_.end()) it->second.struck = number;
        }
    }

private:
    struct Key {
        RunKind kind;
        std::uint64_t id;
        bool operator<(const Key& o) const { return kind != o.kind ? kind < o.kind : id < o.id; }
    };
    struct Entry {
        platform::RunControl control;
        std::uint32_t struck;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, Entry> live_;
    std::multimap<platform::Deadline, Key> due_;
};

// How a send or hook-check run went.
struct RunEnd {
    std::string not_started;  // why it could not be started; empty when it was
    std::optional<platform::ExitStatus> status;
    bool timed_out = false;  // killed at its time limit
    std::string out;
    std::uint32_t struck = 0;  // the fault that killed it
};

// Runs `cmd` with `input` on its standard input, listed as strikable while
// it runs, and waits for it as wait_for_output does.
RunEnd run_strikable(StrikableRuns& runs, RunKind kind, std::uint64_t id,
                     std::optional<std::chrono::milliseconds> strike_after, platform::Command cmd,
                     std::string_view input, std::string_view run_name) {
    cmd.in = cmd.out = cmd.err = platform::Stdio::pipe;
    auto spawned = ToolChild::spawn(cmd);
    RunEnd end;
    // A program that is being interrupted starts nothing more: that ends the
    // test, and is no outcome of the tool's.
    if (!spawned && spawned.error().kind() == platform::ErrorKind::Interrupted) {
        runner::fail_with("spawn " + std::string(run_name) + " failed", spawned.error());
    }
    if (!spawned) {
        end.not_started = spawned.error().describe();
        return end;
    }
    ToolChild& child = spawned.value();
    EndOnFailure end_on_failure(child);
    runs.add(kind, id, runner::expect(child.control(), "cannot control the tool run"), strike_after);
    struct Unlist {
        StrikableRuns& runs;
        RunKind kind;
        std::uint64_t id;
        bool done = false;
        ~Unlist() {
            if (!done) runs.remove(kind, id);
        }
    } unlist{runs, kind, id};
    // A run may end without reading its input (it was killed, or it does
    // not read it): its exit decides, not the write.
    if (auto written = child.stdin_pipe()->write_all(input);
        !written && written.error().kind() != platform::ErrorKind::BrokenPipe) {
        runner::fail_unexpected(written.error());
    }
    auto result = wait_for_output(child);
    if (interrupt_begun()) runner::fail("Interrupted: the program is ending; this run was ended with it");
    unlist.done = true;
    end.struck = runs.remove(kind, id);
    end_on_failure.dismiss();
    note_leftovers(child, run_name);
    if (result) {
        end.status = result.value().status;
        end.out = std::move(result.value().out);
    } else if (result.error().kind() == platform::ErrorKind::TimedOut) {
        end.timed_out = true;
    } else {
        runner::fail_unexpected(result.error());
    }
    return end;
}

// The lines of `text` (line feed separated, a final CR dropped) holding `prefix`.
std::vector<std::string> lines_holding(std::string_view text, const std::string& prefix) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find(prefix) != std::string_view::npos) out.emplace_back(line);
    }
    return out;
}

// ---- The listener's lives -----------------------------------------------------

// The listener of the run, one life after another: a life ends when the
// fault injector kills it, and the next starts at once under the same name
// in the same home. Only the test's thread and the injector (never both at
// once) start and end lives; hook checks read the current session.
class ListenerLives {
public:
    ListenerLives(std::string_view home, std::string name, std::string prefix, soak::Recorder& record,
             std::function<double()> clock)
        : home_(home), name_(std::move(name)), prefix_(std::move(prefix)), record_(record), clock_(std::move(clock)) {}

    // Starts the next life and waits until it has published its session;
    // returns how long that took beyond the 500 ms every listener is given.
    std::chrono::milliseconds start_life() {
        const std::uint32_t life = static_cast<std::uint32_t>(lives_.size()) + 1;
        record_.record(clock_(), soak::ListenerStarted{life});
        auto watch = std::make_shared<StreamWatch>(prefix_, [this, life](std::string_view line, bool whole) {
            record_.record(clock_(), soak::StreamLine{life, std::string(line), !whole});
        });
        lives_.push_back(std::make_unique<ListenerRun>(home_, name_, StreamOptions{stream_keep, std::move(watch)}));
        platform::sleep_for(pause_before_info);
        const platform::Deadline published_from = platform::monotonic_now();
        const std::string info_path = listener_info_path(home_, name_);
        await_publication(info_path);
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(platform::monotonic_now() -
                                                                                published_from);
        const std::string session = session_id_from_info(info_path);
        record_.record(clock_(), soak::ListenerReady{life});
        std::lock_guard lock(mutex_);
        current_ = {life, session};
        return late;
    }

    // Kills the current life and reaps it with everything it started.
    void kill_life() {
        const std::uint32_t life = static_cast<std::uint32_t>(lives_.size());
        const platform::ExitStatus status = lives_.back()->end_now();
        auto stamp = platform::file_stamp(listener_info_path(home_, name_));
        last_stamp_ = stamp ? std::optional(stamp.value()) : std::nullopt;
        record_.record(clock_(), soak::ListenerEnded{life, true, status.describe()});
    }

    // Ends the current life as the exactly-once test ends its listener.
    void stop() {
        const std::uint32_t life = static_cast<std::uint32_t>(lives_.size());
        const platform::ExitStatus status = lives_.back()->end(home_);
        record_.record(clock_(), soak::ListenerEnded{life, false, status.describe()});
    }

    ListenerRun& current_run() { return *lives_.back(); }
    std::uint32_t life() const { return static_cast<std::uint32_t>(lives_.size()); }
    const std::string& name() const { return name_; }

    // The life whose session hook checks name now, and that session.
    std::pair<std::uint32_t, std::string> session() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    // Waits, up to publish_patience, while `info_path` is missing or is still
    // the file the killed life left (a killed life leaves its file behind,
    // and its session names no running listener). A file written anew counts
    // as published even with the same bytes: a tool whose session outlives a
    // crash may write it again as it was. Whatever is there then is read as
    // the exactly-once test reads it, so a listener that never publishes
    // still fails with "info.json missing".
    void await_publication(const std::string& info_path) {
        const platform::Deadline give_up = platform::monotonic_now() + publish_patience;
        for (;;) {
            auto stamp = platform::file_stamp(info_path);
            const bool missing = !stamp && stamp.error().kind() == platform::ErrorKind::NotFound;
            const bool stale = stamp && last_stamp_ && stamp.value() == *last_stamp_;
            if ((!missing && !stale) || platform::monotonic_now() >= give_up || interrupt_begun()) return;
            platform::sleep_for(publish_poll);
        }
    }

    std::string home_;
    std::string name_;
    std::string prefix_;  // every marker's beginning
    std::optional<platform::FileStamp> last_stamp_;  // info.json as the last killed life left it
    soak::Recorder& record_;
    std::function<double()> clock_;
    std::vector<std::unique_ptr<ListenerRun>> lives_;
    mutable std::mutex mutex_;
    std::pair<std::uint32_t, std::string> current_;
};

// ---- The test's threads ------------------------------------------------------------

// The sender, hook-check and fault threads. They use the test's locals, so
// however the test is left they are told to stop and joined first.
class Helpers {
public:
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        abort.store(true);
        stop_faults.store(true);
        join_all(senders);
        join_all(checkers);
        join_all(injector);
    }

    // Joins every thread in `threads`; false when one of them failed.
    static bool join_all(std::vector<runner::Thread>& threads) {
        bool ok = true;
        for (runner::Thread& t : threads) ok = t.join() && ok;
        threads.clear();
        return ok;
    }

    std::atomic<bool> abort{false};          // a helper failed, or the test is being left
    std::atomic<bool> stop_checking{false};  // the hook-check loops end
    std::atomic<bool> stop_faults{false};    // the fault injector ends
    std::atomic<std::uint32_t> next_marker{0};
    std::atomic<std::uint32_t> senders_running{0};
    std::atomic<std::uint64_t> acknowledged{0};  // sends acknowledged so far
    // How many acknowledged sends the next listener fault comes after. Once
    // that many are, no new send starts until the fault has begun, so that
    // the sends never outrun the schedule.
    std::atomic<std::uint64_t> listener_fault_due{std::numeric_limits<std::uint64_t>::max()};
    bool listener_fault_pending() const { return acknowledged.load() >= listener_fault_due.load(); }
    std::atomic<std::uint64_t> hook_checks{0};
    std::vector<runner::Thread> senders;
    std::vector<runner::Thread> checkers;
    std::vector<runner::Thread> injector;  // the striker of runs and the listener's faults
};

// Runs `body` on a helper thread; a failure there stops the other helpers
// (its report already went to the test's captured output).
runner::Thread start_helper(Helpers& helpers, std::function<void()> body) {
    return runner::expect(runner::spawn_thread([&helpers, body = std::move(body)] {
                              try {
                                  body();
                              } catch (...) {
                                  helpers.abort.store(true);
                                  throw;
                              }
                          }),
                          "failed to spawn thread");
}

// Sleeps `d`, or less once `stopping` is set.
void sleep_unless(const std::atomic<bool>& stopping, std::chrono::milliseconds d) {
    const platform::Deadline until = platform::monotonic_now() + d;
    while (!stopping.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::monotonic_now());
        if (left <= 0ms) return;
        platform::sleep_for(std::min<std::chrono::milliseconds>(left, 10ms));
    }
}

}  // namespace

RUNNER_TEST(many_messages_reach_the_user_exactly_once) {
    const soak::Settings& s = settings;
    std::cout << soak::header_text(s);
    if (!s.out.empty()) std::cout << "history: " << out_path("history.jsonl") << '\n';
    std::cout << std::flush;
    const platform::Deadline start = platform::monotonic_now();
    const auto since_start = [start] {
        return std::chrono::duration<double, std::milli>(platform::monotonic_now() - start).count();
    };

    const auto sink = std::make_shared<HistorySink>();
    const auto recorder = std::make_shared<soak::Recorder>([sink](const std::string& line) { (*sink)(line); });
    soak::Recorder& record = *recorder;
    {
        InterruptState& is = interrupt_state();
        std::lock_guard lock(is.mutex);
        is.recorder = recorder;
    }
    record.record(0, soak::RunBegun{s, "SOAK_MARK_" + std::to_string(s.seed) + "_"});
    const std::string prefix = record.copy().prefix;
    const auto marker = [&prefix](std::uint32_t i) { return prefix + std::to_string(i); };

    SandboxHome home = setup_home();
    // The listener outlives the helper threads, which use it.
    ListenerLives listener(home.path(), unique_name("stream_hook_soak"), prefix, record, since_start);
    listener.start_life();

    StrikableRuns runs;
    FaultNumbers faults(record);
    const soak::FaultSchedule schedule(s);
    Helpers helpers;
    const std::vector<std::pair<std::uint64_t, soak::Fault>> listener_faults = schedule.listener_faults(s.messages);
    if (!listener_faults.empty()) helpers.listener_fault_due.store(listener_faults.front().first);
    // When the schedule strikes operation `n` of the kind `fault` strikes:
    // how long after its start it is killed. None once the faults stopped.
    const auto strike_after = [&](soak::Fault fault, std::uint64_t n) -> std::optional<std::chrono::milliseconds> {
        if (!schedule.strikes(fault, n) || helpers.stop_faults.load()) return std::nullopt;
        return schedule.kill_after(fault, n);
    };
    helpers.senders_running.store(s.senders);
    for (std::uint32_t k = 0; k < s.senders; ++k) {
        helpers.senders.push_back(start_helper(helpers, [&, k] {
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
                if (i >= s.messages || helpers.abort.load()) return;
                record.record(since_start(), soak::SendInvoked{i, k});
                RunEnd end = run_strikable(runs, RunKind::send, i, strike_after(soak::Fault::kill_send, i + 1),
                                           tool_command(home.path(), {"send", listener.name(), sender}),
                                           marker(i) + "\n", "send");
                if (end.struck != 0) record.record(since_start(), soak::FaultEnded{end.struck});
                soak::SendCompleted done_send{i, soak::SendOutcome::acknowledged, std::nullopt, {}};
                if (!end.not_started.empty()) {
                    done_send.outcome = soak::SendOutcome::not_sent;
                    done_send.cause = end.not_started;
                } else if (end.timed_out) {
                    done_send.outcome = soak::SendOutcome::indeterminate;
                    done_send.cause = "killed at its time limit of " + std::to_string(tool_run_limit.count()) + " s";
                } else {
                    done_send.exit_code = end.status->code;
                    // A run that exited 0 before the kill reached it was
                    // acknowledged all the same.
                    if (end.status->success()) {
                        done_send.outcome = soak::SendOutcome::acknowledged;
                    } else if (end.struck != 0) {
                        done_send.outcome = soak::SendOutcome::indeterminate;
                        done_send.cause = "killed by fault " + std::to_string(end.struck);
                    } else {
                        done_send.outcome = soak::SendOutcome::refused;
                        if (!end.status->code) done_send.cause = end.status->describe();
                    }
                }
                const bool acknowledged = done_send.outcome == soak::SendOutcome::acknowledged;
                record.record(since_start(), std::move(done_send));
                if (acknowledged) helpers.acknowledged.fetch_add(1);
            }
        }));
    }
    for (std::uint32_t k = 0; k < s.hook_checkers; ++k) {
        helpers.checkers.push_back(start_helper(helpers, [&, k] {
            std::mt19937_64 schedule(s.seed + 0x9e3779b97f4a7c15ULL * (k + 1));
            std::uniform_int_distribution<int> pause(0, hook_pause_max_ms);
            while (!helpers.stop_checking.load() && !helpers.abort.load()) {
                const std::uint64_t number = helpers.hook_checks.fetch_add(1) + 1;
                const auto [life, session] = listener.session();
                record.record(since_start(), soak::HookCheckStarted{number, life});
                platform::Command cmd = tool_command(home.path(), {"hook-check"});
                cmd.env.emplace_back("BRELK_SESSION_ID", session);
                RunEnd end = run_strikable(runs, RunKind::hook_check, number,
                                           strike_after(soak::Fault::kill_hook, number), std::move(cmd),
                                           hook_payload(session), "hook-check");
                if (!end.not_started.empty()) runner::fail("spawn hook-check failed: " + end.not_started);
                if (end.struck != 0) record.record(since_start(), soak::FaultEnded{end.struck});
                soak::HookCheckEnded ended{number, std::nullopt, false, lines_holding(text::decode_lossy(end.out), prefix)};
                if (end.status) {
                    ended.exit_code = end.status->code;
                    ended.killed = end.struck != 0 && !end.status->success();
                }
                record.record(since_start(), std::move(ended));
                platform::sleep_for(std::chrono::milliseconds(pause(schedule)));
            }
        }));
    }
    if (!s.faults.empty()) {
        // Sends and hook checks are struck as their strikes fall due.
        helpers.injector.push_back(start_helper(helpers, [&] {
            runs.strike_when_due(helpers.stop_faults, [&](RunKind kind, std::uint64_t id,
                                                          const platform::RunControl* control) {
                const soak::Fault fault = kind == RunKind::send ? soak::Fault::kill_send : soak::Fault::kill_hook;
                const std::uint32_t number = faults.begin(since_start(), soak::FaultBegun{0, fault, id, 0, 0});
                if (control) {
                    (void)control->kill();
                } else {
                    // It ended before its strike came: nothing to kill.
                    record.record(since_start(), soak::FaultEnded{number});
                }
                return number;
            });
        }));
        // The listener is paused or killed once the sends acknowledged so
        // far reach the numbers the schedule drew.
        helpers.injector.push_back(start_helper(helpers, [&] {
            // Notes a wait of more than a second for `what`, beyond what the
            // fault itself asks for.
            const auto note_wait = [&](std::uint32_t number, std::string what, std::chrono::milliseconds took) {
                if (took > 1s) {
                    record.record(since_start(),
                                  soak::FaultWaited{number, std::move(what), static_cast<double>(took.count())});
                }
            };
            const auto timed = [](auto&& step) {
                const platform::Deadline from = platform::monotonic_now();
                step();
                return std::chrono::duration_cast<std::chrono::milliseconds>(platform::monotonic_now() - from);
            };
            for (std::size_t k = 0; k < listener_faults.size(); ++k) {
                const auto [after, fault] = listener_faults[k];
                while (helpers.acknowledged.load() < after) {
                    if (helpers.stop_faults.load() || helpers.abort.load()) return;
                    platform::sleep_for(acknowledged_poll);
                }
                if (helpers.stop_faults.load() || helpers.abort.load()) return;
                // Sends go on once this fault has struck: a pause once the
                // listener has stopped, a kill once the next life is ready
                // (the sends that were under way meet the dead listener;
                // more would only be refused).
                const auto let_sends_go_on = [&] {
                    helpers.listener_fault_due.store(k + 1 < listener_faults.size()
                                                         ? listener_faults[k + 1].first
                                                         : std::numeric_limits<std::uint64_t>::max());
                };
                const std::uint32_t life = listener.life();
                if (fault == soak::Fault::pause_listener) {
                    const auto length = schedule.pause_length(after);
                    const auto control =
                        runner::expect(listener.current_run().control(), "cannot control the listener's run");
                    const std::uint32_t number = faults.begin(
                        since_start(), soak::FaultBegun{0, fault, life, static_cast<double>(length.count()), after});
                    note_wait(number, "listener life " + std::to_string(life) + " to stop",
                              timed([&] { runner::expect(control.pause(), "cannot pause the listener"); }));
                    let_sends_go_on();
                    // Resumed early when the injector is told to stop.
                    sleep_unless(helpers.stop_faults, length);
                    note_wait(number, "listener life " + std::to_string(life) + " to go on",
                              timed([&] { runner::expect(control.resume(), "cannot resume the listener"); }));
                    record.record(since_start(), soak::FaultEnded{number});
                } else {
                    const std::uint32_t number =
                        faults.begin(since_start(), soak::FaultBegun{0, fault, life, 0, after});
                    note_wait(number, "listener life " + std::to_string(life) + " to end",
                              timed([&] { listener.kill_life(); }));
                    note_wait(number, "listener life " + std::to_string(life + 1) + " to publish info.json",
                              listener.start_life());
                    let_sends_go_on();
                    record.record(since_start(), soak::FaultEnded{number});
                }
            }
        }));
    }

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
    if (!Helpers::join_all(helpers.injector)) runner::fail("the fault injector failed; its report is above");

    // Deliveries still under way get their time: hook checks go on, and the
    // stream is looked at, until every acknowledged marker was seen.
    const platform::Deadline settle_deadline = platform::monotonic_now() + settle_limit;
    while (platform::monotonic_now() < settle_deadline && !helpers.abort.load()) {
        if (record.all_acknowledged_seen()) break;
        platform::sleep_for(settle_pause);
    }
    helpers.stop_checking.store(true);
    if (!Helpers::join_all(helpers.checkers)) runner::fail("a hook check failed; its report is above");

    listener.stop();
    record.record(since_start(), soak::RunEnded{});

    const soak::History history = record.copy();
    const soak::Verdict verdict = soak::check(history);
    std::cout << soak::figures_text(verdict, history) << std::flush;
    std::string results_at;
    if (!s.out.empty()) {
        results_at = out_path("results.json");
        runner::expect(platform::write_file(results_at, soak::results_json(verdict, history)),
                       "cannot write " + results_at);
    }
    if (!s.out.empty() || timeline_file) {
        const std::string page = soak::timeline_html(verdict, history);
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
    if (!sink->error().empty()) {
        runner::fail("cannot write the history " + out_path("history.jsonl") + ": " + sink->error());
    }
    if (verdict.tally.lost_in_crash > 0 && verdict.passed()) {
        const std::uint64_t n = verdict.tally.lost_in_crash;
        runner::note_after_report(
            "soak-lost-in-crash",
            "note: " + std::to_string(n) + (n == 1 ? " acknowledged marker" : " acknowledged markers") +
                " never arrived, each excused as in flight in a process killed after its send started (at most "
                "SOAK_IN_FLIGHT=" + std::to_string(s.in_flight) + " a kill); SOAK_STRICT=1 fails the run for that" +
                (results_at.empty() ? std::string() : " (each is in " + results_at + ")"));
    }
    if (!verdict.passed()) runner::fail(soak::failure_message(verdict, history, 10, results_at));
}

namespace {

constexpr runner::TestRecord test_table[] = {
    many_messages_reach_the_user_exactly_once_test.as(runner::TestKind::integration),
};

// `--check DIR`: the verdict made again from DIR/history.jsonl, printed as
// the run prints it; starts no tool. Exit status 0 when it passes, else 101.
int check_history(const std::string& dir) {
    const std::string path = platform::join_path(dir, "history.jsonl");
    auto bytes = platform::read_file(path, history_max_bytes);
    if (!bytes) runner::exit_with_error("cannot read " + path + ": " + bytes.error().describe());
    auto read = soak::read_history(bytes.value());
    if (!read) runner::exit_with_error(read.error().message());
    const soak::ReadHistory& r = read.value();
    for (const std::string& note : r.notes) std::cerr << "note: " << note << '\n';
    if (!r.history.ended) {
        std::cerr << "note: the run did not reach its end (it was interrupted or killed); a send still running "
                     "then counts as indeterminate, and a marker acknowledged but not seen yet as lost, although "
                     "it might have arrived had the run gone on\n";
    }
    std::cerr << std::flush;
    const soak::Verdict verdict = soak::check(r.history);
    std::string out = soak::header_text(r.history.settings) + soak::figures_text(verdict, r.history);
    const std::string results = platform::join_path(dir, "results.json");
    if (verdict.passed()) {
        out += "verdict: passed\n";
    } else {
        out += soak::failure_message(verdict, r.history, 10, platform::exists(results) ? results : std::string()) +
               "\nverdict: failed\n";
    }
    // A check whose output is lost has told nobody anything: an error, as a
    // listing that cannot be written is.
    if (auto written = runner::write_output(out); !written) {
        runner::exit_with_error("io error when writing the check: " + written.error().describe());
    }
    return verdict.passed() ? 0 : 101;
}

// Makes SOAK_OUT and its history file; a directory that holds a run's files
// already is refused, so that no history is ever overwritten.
void open_history() {
    if (auto made = platform::create_dirs(settings.out); !made) {
        runner::exit_with_error("SOAK_OUT: cannot make the directory " + settings.out + ": " +
                                made.error().describe());
    }
    for (const char* name : {"results.json", "timeline.html"}) {
        if (platform::exists(out_path(name))) {
            runner::exit_with_error("SOAK_OUT: " + out_path(name) +
                                    " exists already; name a new or empty directory, so that no run's files are "
                                    "overwritten");
        }
    }
    auto file = platform::AppendFile::create_new(out_path("history.jsonl"));
    if (!file) {
        runner::exit_with_error("SOAK_OUT: cannot make " + out_path("history.jsonl") + ": " +
                                file.error().describe() +
                                (file.error().kind() == platform::ErrorKind::AlreadyExists
                                     ? " (name a new or empty directory, so that no run's files are overwritten)"
                                     : ""));
    }
    history_file.emplace(std::move(file.value()));
    InterruptState& is = interrupt_state();
    std::lock_guard lock(is.mutex);
    is.history_kept = true;
}

// Opens SOAK_TIMELINE before the run, so that a path that cannot take the
// page is refused at once; what is there decides how it is written (a file
// is replaced whole, a link's file likewise, a device or a pipe in place).
void open_timeline() {
    auto file = platform::ReportFile::open(settings.timeline);
    if (!file) {
        runner::exit_with_error("SOAK_TIMELINE: cannot write the timeline to '" + settings.timeline +
                                "': " + file.error().describe());
    }
    timeline_file.emplace(std::move(file).value());
}

// `word` as one word of a shell command line: quoted when it holds more
// than letters, digits and the usual path characters.
std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./:=@%+,").find(c) != std::string_view::npos ||
               (c == '\\' && platform::path_separator == '\\');
    });
    if (plain) return word;
    if (platform::path_separator == '\\') return '"' + word + '"';
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// As the interrupt's cleanup begins: the history takes no more events, so
// that the runs the cleanup ends are not recorded as the tool's doing.
void close_history_on_interrupt() {
    InterruptState& is = interrupt_state();
    std::lock_guard lock(is.mutex);
    if (is.recorder) is.progress = is.recorder->close(history_line_limit);
}

// After the cleanup, one line on standard error: the signal, how far the run
// got, and where its history is and how to re-check it (or how to keep one).
void write_interrupt_note(std::string_view signal) {
    InterruptState& is = interrupt_state();
    std::string note = "note: interrupted by " + std::string(signal);
    {
        std::lock_guard lock(is.mutex);
        if (is.progress) {
            const soak::Progress& p = *is.progress;
            note += "; so far " + std::to_string(p.invoked) + " of " + std::to_string(settings.messages) +
                    " sends invoked, " + std::to_string(p.acknowledged) + " acknowledged, " +
                    std::to_string(p.faults) + (p.faults == 1 ? " fault" : " faults") + " injected";
        } else if (!is.recorder) {
            note += " before the run began";
        }
        if (is.history_kept) {
            note += "; the history so far is kept in " + out_path("history.jsonl") +
                    " (re-check it with: " + shell_word(is.program) + " --check " + shell_word(settings.out) + ")";
        } else {
            note += "; no history was kept (SOAK_OUT=DIR keeps it, to re-check with: " + shell_word(is.program) +
                    " --check DIR)";
        }
    }
    note += '\n';
    std::fwrite(note.data(), 1, note.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream's number must not
    // go to a file of the run (history.jsonl, the home's owner file).
    platform::occupy_closed_std_streams();
    end_runs_on_interrupt(close_history_on_interrupt);
    platform::after_interrupt_cleanup(write_interrupt_note);
    const std::vector<std::string> args = runner::command_line(argc, argv);
    {
        InterruptState& is = interrupt_state();
        std::lock_guard lock(is.mutex);
        is.program = args.empty() ? std::string("stream_hook_soak") : args[0];
    }
    if (args.size() >= 2 && args[1] == "--check") {
        platform::set_std_streams_binary();
        if (args.size() != 3) runner::exit_with_error("--check takes one argument: the directory that holds history.jsonl");
        if (args[2].empty()) runner::exit_with_error("--check must name a directory, not \"\"");
        return check_history(args[2]);
    }
    auto read = soak::read_settings([](std::string_view name) { return platform::environment_variable(name); },
                                    platform::wall_clock_ticks_1601());
    if (!read) runner::exit_with_error(read.error().message());
    settings = read.value();
    stream_keep = stream_keep_from_environment();
    // SOAK_TIMELINE and SOAK_OUT are looked at (and SOAK_OUT made) only for a
    // run: --help, --list, a bad option or a selection that runs nothing
    // leaves no directory behind to refuse the next run. The timeline first,
    // so that a refused one leaves no history either.
    runner::run_tests(test_table, argc, argv, [] {
        if (!settings.timeline.empty()) open_timeline();
        if (!settings.out.empty()) open_history();
    });
    return 0;
}
