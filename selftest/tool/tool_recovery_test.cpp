// The reference brelk under crashes and races: one listener per name, and
// no message lost or delivered twice when a listener or a claimer dies or
// cannot write. Every case drives the built tool and checks its outputs,
// exit statuses, `brelk status` and the files it left.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "platform/file_lock.hpp"
#include "tool/delivery.hpp"
#include "tool/state.hpp"
#include "tool_harness.hpp"
#include "text/quote.hpp"

namespace tool_test {
namespace {

const ListenerOptions hour_pulse{.fault = "", .pulse_ms = 3'600'000, .pipe_stderr = false};

// The listener's pulses pass over every message (its last pass still
// delivers them), so which path delivers a message is up to the test alone.
const Env pulses_hold = {{"BRELK_TEST_HOLD", "all"}};

bool ended(Listener& l) {
    auto status = l.child().try_wait();
    return status && status.value().has_value();
}

// The one message id in the listener's pending/, or "" when there is none
// or more than one.
std::string only_pending_id(const Sandbox& box, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& entry : fs::directory_iterator(box.listener_dir(name) / "pending")) {
        ids.push_back(entry.path().filename().string());
    }
    return ids.size() == 1 ? ids.front() : "";
}

// Reads the child's stderr until it says it stopped at the test pause
// `point`; false when its stderr ended first.
bool wait_for_pause(platform::Child& child, std::string_view point) {
    const std::string line = "brelk: test pause: " + std::string(point);
    std::string err;
    char buf[256];
    while (err.find(line) == std::string::npos) {
        const auto n = child.stderr_pipe()->read(buf, sizeof buf);
        if (!n || n.value() == 0) {
            return false;
        }
        err.append(buf, n.value());
    }
    return true;
}

// A writer stopped at a test pause; ended (with what it started) when
// released, unless the test ended it already.
struct Paused {
    platform::Child child;
    ~Paused() {
        (void)child.kill();
        (void)child.wait();
    }
};

std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void stop_and_expect_success(const Sandbox& box, Listener& l) {
    const RunResult stopped = stop(box, l.name());
    ASSERT_EQ(stopped.code(), 0) << stopped.err;
    ASSERT_TRUE(l.wait_for_exit(10s)) << "listener did not end after stop";
    const auto code = l.reap();
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(code->success()) << code->describe();
    EXPECT_TRUE(l.wait_for_out_end(5s));
}

// ---- One listener per name ----

TEST(OneListenerPerName, OfTwoStartedAtOnceOneRunsAndTheOtherSaysWhy) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sandbox box;
        const std::string name = fresh_name("twin");
        const ListenerOptions options{.fault = "", .pulse_ms = 10, .pipe_stderr = true};
        auto a = std::make_unique<Listener>(box, name, options);
        auto b = std::make_unique<Listener>(box, name, options);
        ASSERT_TRUE(eventually([&] { return ended(*a) || ended(*b); }, 15s)) << "both listeners run";
        Listener& loser = ended(*a) ? *a : *b;
        Listener& winner = &loser == a.get() ? *b : *a;

        const std::string err = read_to_end(*loser.child().stderr_pipe());
        const auto code = loser.reap();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(code->code_or_minus_one(), 1);
        EXPECT_EQ(err, "brelk: a listener named '" + name + "' is already running (process " +
                           std::to_string(winner.child().id()) + ")\n");
        EXPECT_TRUE(loser.wait_for_out_end(5s));
        EXPECT_EQ(loser.out(), "");

        ASSERT_EQ(send(box, name, "to the winner\n").code(), 0);
        EXPECT_TRUE(winner.wait_for_out("to the winner\n"));
        EXPECT_FALSE(ended(winner));
        const std::string shown = status(box, name).out;
        EXPECT_EQ(lines_of(shown).front(), name + ": live, pid " + std::to_string(winner.child().id())) << shown;
        stop_and_expect_success(box, winner);
        EXPECT_EQ(winner.out(), "to the winner\n");
        EXPECT_FALSE(fs::exists(box.info_path(name)));
    }
}

// The new listener waits for the old one to finish; the old one's cleanup
// must leave the new one's info.json and stop request alone.
TEST(OneListenerPerName, StopThenImmediateRestartKeepsTheNewListenersFiles) {
    Sandbox box;
    const std::string name = fresh_name("restart");
    auto first = std::make_unique<Listener>(box, name, hour_pulse);
    const auto first_session = first->wait_for_session();
    ASSERT_TRUE(first_session.has_value());
    ASSERT_EQ(send(box, name, "for the first\n").code(), 0);
    ASSERT_EQ(stop(box, name).code(), 0);
    Listener second(box, name, hour_pulse);

    ASSERT_TRUE(first->wait_for_exit(10s));
    const auto first_code = first->reap();
    ASSERT_TRUE(first_code.has_value());
    EXPECT_TRUE(first_code->success()) << first_code->describe();
    EXPECT_TRUE(first->wait_for_out_end(5s));
    EXPECT_EQ(first->out(), "for the first\n") << "the stopping listener's last pass delivers";

    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(*first_session) != *first_session; }))
        << "the new listener published no info.json of its own";
    const auto second_session = session_of(box, name);
    EXPECT_FALSE(ended(second));
    ASSERT_EQ(send(box, name, "for the second\n").code(), 0);
    const RunResult hook = hook_check(box, *second_session);
    EXPECT_EQ(hook.out, "for the second\n") << hook.err;
    EXPECT_EQ(session_of(box, name), second_session);
    stop_and_expect_success(box, second);
    EXPECT_EQ(second.out(), "");
}

// ---- A listener killed, and another of its name started in its place ----

// The killed listener leaves its info.json behind, naming its dead session,
// until the new one publishes its own (or for ever, when it never does).
struct RestartCase {
    const char* label;
    const char* fault;  // the new listener's
    bool published;     // the new listener's info.json is awaited before the hook checks
};

std::ostream& operator<<(std::ostream& os, const RestartCase& c) { return os << c.label; }

class ListenerKilledAndRestarted : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ListenerKilledAndRestarted, HookCheckForTheDeadSessionDeliversNothingAndTheNewOneGetsTheMessageOnce) {
    const RestartCase& c = GetParam();
    Sandbox box;
    const std::string name = fresh_name("phoenix");
    const brelk::ListenerDir dir{box.listener_dir(name)};
    auto first = std::make_unique<Listener>(box, name, hour_pulse);
    const auto dead_session = first->wait_for_session();
    ASSERT_TRUE(dead_session.has_value());
    first->kill();
    first.reset();
    ASSERT_EQ(session_of(box, name), dead_session) << "the killed listener left its info.json";

    Listener second(box, name, {.fault = c.fault, .pulse_ms = 10, .pipe_stderr = false, .env = pulses_hold});
    // Its record is written before it takes messages.
    ASSERT_TRUE(eventually([&] {
        const auto record = brelk::read_listener_record(dir);
        return record && record->session != *dead_session && brelk::is_accepting(dir);
    })) << "the new listener never took messages";
    const std::string live_session = brelk::read_listener_record(dir)->session;
    if (c.published) {
        ASSERT_TRUE(eventually([&] { return session_of(box, name) == live_session; }));
    } else {
        ASSERT_EQ(session_of(box, name), dead_session);
    }
    ASSERT_EQ(send(box, name, "for the new listener\n").code(), 0);
    const std::string id = only_pending_id(box, name);
    ASSERT_FALSE(id.empty());

    const RunResult dead = hook_check(box, *dead_session);
    EXPECT_EQ(dead.code(), 0);
    EXPECT_EQ(dead.out, "") << "a hook check for the dead session delivered the new listener's message";
    EXPECT_EQ(dead.err, "brelk: hook-check: no listener has the session '" + *dead_session + "'\n")
        << "the new listener's record replaced the dead one's";
    EXPECT_EQ(only_pending_id(box, name), id);

    const RunResult live = hook_check(box, live_session);
    EXPECT_EQ(live.code(), 0);
    EXPECT_EQ(live.out, "for the new listener\n") << live.err;
    stop_and_expect_success(box, second);
    EXPECT_EQ(second.out(), "") << "delivered once, by the hook check";
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerKilledAndRestarted,
                         ::testing::Values(RestartCase{"new_listener_published", "", true},
                                           RestartCase{"new_listener_never_publishes", "no-info", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The record in listener.lock decides, as its lock and its process: a new
// listener locks the file a moment before it writes its own record over the
// one a killed listener left. Here this test holds the lock with a record of
// its own making.
struct RecordCase {
    const char* label;
    bool holder_runs;  // the record names this test's process, else one that ended
    bool locked;       // the lock is held while the hook check runs
    bool delivered;
};

std::ostream& operator<<(std::ostream& os, const RecordCase& c) { return os << c.label; }

class HookCheckRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HookCheckRecord, DeliversOnlyForTheRecordOfARunningLockHolder) {
    const RecordCase& c = GetParam();
    Sandbox box;
    const brelk::ListenerDir dir{box.listener_dir(fresh_name("record"))};
    ASSERT_TRUE(brelk::create_listener_dirs(dir));
    platform::ProcessIdentity holder = platform::current_process_identity();
    ASSERT_NE(holder.start_time, 0u);
    if (!c.holder_runs) {
        // The same id with another start: a process that ended, its id reused.
        holder.start_time += 1;
    }
    auto lock = platform::FileLock::try_exclusive(brelk::path_to_utf8(dir.listener_lock()));
    ASSERT_TRUE(lock && lock.value());
    ASSERT_TRUE(lock.value()->replace_content(brelk::encode_listener_record({holder, "the-session"})));
    if (!c.locked) {
        lock.value()->release();
    }
    ASSERT_TRUE(brelk::enqueue(dir, {brelk::new_unique_id(), "tester", "for the session"}));

    const RunResult hooked = hook_check(box, "the-session");
    EXPECT_EQ(hooked.code(), 0);
    EXPECT_EQ(hooked.out, c.delivered ? "for the session\n" : "") << hooked.err;
    EXPECT_EQ(fs::is_empty(dir.pending()), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Cases, HookCheckRecord,
                         ::testing::Values(RecordCase{"running_lock_holder", true, true, true},
                                           RecordCase{"record_of_an_ended_process", false, true, false},
                                           RecordCase{"lock_not_held", true, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Writers killed on the way: what they leave in tmp/ ----

struct WriterCase {
    const char* label;
    const char* pause;  // BRELK_TEST_PAUSE: where the writer stops with its temporary in tmp/
    // Starts the writer against the live listener `name` of `session`.
    std::function<platform::Child(const Sandbox&, const std::string& name, const std::string& session)> start;
};

std::ostream& operator<<(std::ostream& os, const WriterCase& c) { return os << c.label; }

class WriterKilled : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterKilled, ItsLeftoverGoesOnceItEndedAndALiveWritersStays) {
    const WriterCase& c = GetParam();
    Sandbox box;
    const std::string name = fresh_name("leftover");
    const fs::path tmp = box.listener_dir(name) / "tmp";
    const ListenerOptions options{.fault = "", .pulse_ms = 10, .pipe_stderr = false, .env = pulses_hold};
    auto first = std::make_unique<Listener>(box, name, options);
    const auto session = first->wait_for_session();
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(send(box, name, "to be claimed\n").code(), 0);

    // Each writer's leftover is what appeared in tmp/ while it stopped there.
    const auto start_paused = [&](std::set<std::string>& seen) {
        std::unique_ptr<Paused> writer(new Paused{c.start(box, name, *session)});
        const bool paused = wait_for_pause(writer->child, c.pause);
        std::string made;
        for (const std::string& entry : entries_of(tmp)) {
            if (seen.insert(entry).second) {
                made = entry;
            }
        }
        return std::make_pair(paused ? std::move(writer) : nullptr, made);
    };
    std::set<std::string> seen = entries_of(tmp);
    auto [killed, killed_left] = start_paused(seen);
    ASSERT_TRUE(killed) << "the writer never stopped at " << c.pause;
    ASSERT_FALSE(killed_left.empty()) << "the stopped writer has nothing in tmp/";
    ASSERT_TRUE(killed->child.kill());
    ASSERT_TRUE(killed->child.wait());
    auto [live, live_left] = start_paused(seen);
    ASSERT_TRUE(live);
    ASSERT_FALSE(live_left.empty());

    // A listener of the name starts again after a crash; it clears tmp/
    // before it publishes its session.
    first->kill();
    first.reset();
    Listener second(box, name, options);
    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(*session) != *session; }));
    EXPECT_FALSE(fs::exists(tmp / killed_left)) << killed_left << " outlived its writer";
    EXPECT_TRUE(fs::exists(tmp / live_left)) << live_left << " was taken from its running writer";

    // A writer killed while the listener runs: its leftover goes too, at the
    // listener's next tidying.
    ASSERT_TRUE(live->child.kill());
    ASSERT_TRUE(live->child.wait());
    EXPECT_TRUE(eventually([&] { return !fs::exists(tmp / live_left); }, 30s)) << live_left << " stayed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterKilled,
    ::testing::Values(
        WriterCase{"claimer_before_its_move", "claiming",
                   [](const Sandbox& box, const std::string&, const std::string& session) {
                       return start_hook_check(box, session, {{"BRELK_TEST_PAUSE", "claiming"}});
                   }},
        WriterCase{"sender_while_writing", "temporary",
                   [](const Sandbox& box, const std::string& name, const std::string&) {
                       Env env = box.env();
                       env.emplace_back("BRELK_TEST_PAUSE", "temporary");
                       platform::Child child = start_brelk({"send", name, "tester"}, env);
                       (void)child.stdin_pipe()->write_all("never queued\n");
                       child.stdin_pipe().reset();
                       return child;
                   }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- A hook check that cannot write ----

struct OutputCase {
    const char* label;
    // Starts the hook check for `session`, whose standard output cannot be
    // written; returns its exit code and stderr.
    std::function<RunResult(const Sandbox&, const std::string& session)> run;
};

std::ostream& operator<<(std::ostream& os, const OutputCase& c) { return os << c.label; }

// The reader end goes before the payload, and the hook check reads its
// payload to the end before it writes anything.
RunResult hook_check_into_closed_pipe(const Sandbox& box, const std::string& session) {
    Env env = box.env();
    env.emplace_back("BRELK_SESSION_ID", session);
    platform::Child child = start_brelk({"hook-check"}, env);
    child.stdout_pipe().reset();
    (void)child.stdin_pipe()->write_all("{\"session_id\":\"" + session + "\"}");
    child.stdin_pipe().reset();
    RunResult r;
    r.err = read_to_end(*child.stderr_pipe());
    auto status = child.wait();
    if (status) r.status = status.value();
    return r;
}

class UnwritableOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(UnwritableOutput, MessageStaysQueuedAndIsDeliveredLaterExactlyOnce) {
    Sandbox box;
    Listener l(box, fresh_name("mute"), hour_pulse);
    const auto session = l.wait_for_session();
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(send(box, l.name(), "wait for me\n").code(), 0);
    const std::string id = only_pending_id(box, l.name());
    ASSERT_FALSE(id.empty());

    const RunResult failed = GetParam().run(box, *session);
    EXPECT_EQ(failed.code(), 0) << "a hook check always exits 0";
    EXPECT_EQ(failed.err, "brelk: hook-check: cannot write message " + id + " to stdout; it stays queued in " +
                              (box.listener_dir(l.name()) / "pending").string() + "\n");
    EXPECT_EQ(status(box, l.name()).out,
              l.name() + ": live, pid " + std::to_string(l.child().id()) + "\nqueued " + id + "\n");
    EXPECT_FALSE(fs::exists(box.listener_dir(l.name()) / "claims" / id)) << "the claim was given back";

    const RunResult later = hook_check(box, *session);
    EXPECT_EQ(later.out, "wait for me\n") << later.err;
    stop_and_expect_success(box, l);
    EXPECT_EQ(l.out(), "") << "delivered once, by the second hook check";
}

std::vector<OutputCase> output_cases() {
    std::vector<OutputCase> cases{{"closed_pipe", hook_check_into_closed_pipe}};
#ifndef _WIN32
    cases.push_back({"full_device", [](const Sandbox& box, const std::string& session) {
                         Env env = box.env();
                         env.emplace_back("BRELK_SESSION_ID", session);
                         platform::Command cmd;
                         cmd.program = "/bin/sh";
                         cmd.args = {"-c", "echo '{\"session_id\":\"" + session + "\"}' | \"$0\" hook-check >/dev/full",
                                     brelk_path()};
                         cmd.env = env;
                         cmd.in = platform::Stdio::null;
                         cmd.out = platform::Stdio::null;
                         cmd.err = platform::Stdio::pipe;
                         auto child = platform::Child::spawn(cmd);
                         RunResult r;
                         if (!child) return r;
                         auto outputs = child.value().read_outputs();
                         auto status = child.value().wait();
                         r.err = outputs ? outputs.value().err : "";
                         if (status) r.status = status.value();
                         return r;
                     }});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableOutput, ::testing::ValuesIn(output_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- A claimer that dies ----

struct DeathCase {
    const char* pause;        // BRELK_TEST_PAUSE for the claimer that is killed
    const char* marker;       // file in claims/<id>/ that shows it got there
    bool delivered_later;     // a later pass delivers the message
    const char* status_word;  // how `brelk status` shows the message after the death
};

std::ostream& operator<<(std::ostream& os, const DeathCase& c) { return os << c.pause; }

class ClaimerKilled : public ::testing::TestWithParam<DeathCase> {};

TEST_P(ClaimerKilled, MessageIsDeliveredOnceOrReportedInDoubtNeverTwice) {
    const DeathCase& c = GetParam();
    Sandbox box;
    Listener l(box, fresh_name("claimer"), hour_pulse);
    const auto session = l.wait_for_session();
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(send(box, l.name(), "RACE_once\n").code(), 0);
    const std::string id = only_pending_id(box, l.name());
    ASSERT_FALSE(id.empty());
    const fs::path claim = box.listener_dir(l.name()) / "claims" / id;

    platform::Child claimer = start_hook_check(box, *session, {{"BRELK_TEST_PAUSE", c.pause}});
    // Its own word that it stopped there: the marker alone is made before
    // the half line goes out.
    ASSERT_TRUE(wait_for_pause(claimer, c.pause)) << "the claimer never got there";
    ASSERT_TRUE(fs::exists(claim / c.marker));
    ASSERT_TRUE(claimer.kill());
    const std::string killed_out = read_to_end(*claimer.stdout_pipe());
    ASSERT_TRUE(claimer.wait());

    const std::string shown = status(box, l.name()).out;
    const auto lines = lines_of(shown);
    ASSERT_EQ(lines.size(), 2u) << shown;
    EXPECT_EQ(lines[1].substr(0, lines[1].find(' ', std::string(c.status_word).size() + 1)),
              std::string(c.status_word) + " " + id)
        << shown;

    const RunResult later = hook_check(box, *session);
    EXPECT_EQ(later.code(), 0);
    stop_and_expect_success(box, l);
    const std::size_t seen = text::count_occurrences(killed_out, "RACE_once") + text::count_occurrences(later.out, "RACE_once") +
                             text::count_occurrences(l.out(), "RACE_once");
    EXPECT_EQ(seen, c.delivered_later ? 1u : 0u) << "killed claimer wrote: " << killed_out
                                                  << "\nlater hook check: " << later.out << "\nstream: " << l.out();
    if (c.delivered_later) {
        EXPECT_EQ(later.out, "RACE_once\n");
        EXPECT_TRUE(fs::is_empty(box.listener_dir(l.name()) / "pending"));
    } else {
        EXPECT_EQ(killed_out, std::string("RACE_once\n").substr(0, 5)) << "half the line went out";
        EXPECT_NE(status(box, l.name()).out.find("in-doubt " + id + " "), std::string::npos)
            << "still in doubt after the listener's last pass";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimerKilled,
                         ::testing::Values(DeathCase{"claimed", "owner", true, "queued"},
                                           DeathCase{"writing", "writing", false, "in-doubt"}),
                         [](const auto& info) { return std::string(info.param.pause); });

// ---- A writer killed at the k-th passage of a pause point ----
//
// Three messages are queued. The writer (a hook check, or a listener life
// that finds them queued by an earlier one) is told to stop the k-th time it
// reaches `claimed` (claimed, nothing written) or `wrote` (the whole line
// went out, the delivery not yet recorded), and is killed there. What it
// wrote, how `brelk status` shows the message it stopped at, and what the
// next path delivers follow from the point: a claimed message is delivered
// later; a written one is in doubt and never written again, unless the
// redeliver-in-doubt switch takes it over and writes it a second time.

const char* const three_texts[] = {"first of three", "second of three", "third of three"};

std::string lines_from(std::size_t first, std::size_t end) {
    std::string out;
    for (std::size_t i = first; i < end; ++i) {
        out += std::string(three_texts[i]) + "\n";
    }
    return out;
}

struct PausePointCase {
    const char* label;
    const char* point;           // BRELK_TEST_PAUSE
    const char* at;              // BRELK_TEST_PAUSE_AT ("": unset, the first passage)
    bool listener;               // the writer is a listener life, else a hook check
    const char* fault;           // every process's BRELK_FAULT
    std::size_t stopped_at;      // the message (0-based) whose passage it stopped at
    std::size_t killed_wrote;    // how many messages the killed writer wrote whole
    const char* status_word;     // how `brelk status` shows the message it stopped at
    std::size_t next_from;       // the first message the next path delivers (it delivers the rest)
};

std::ostream& operator<<(std::ostream& os, const PausePointCase& c) { return os << c.label; }

class KilledAtPausePoint : public ::testing::TestWithParam<PausePointCase> {};

TEST_P(KilledAtPausePoint, TheNextPathDeliversWhatTheKilledWriterDidNotWrite) {
    const PausePointCase& c = GetParam();
    Sandbox box;
    const std::string name = fresh_name("paused_writer");
    const brelk::ListenerDir dir{box.listener_dir(name)};
    const Env pause = {{"BRELK_TEST_PAUSE", c.point}, {"BRELK_TEST_PAUSE_AT", c.at}, {"BRELK_FAULT", c.fault}};
    const ListenerOptions holding{.fault = c.fault, .pulse_ms = 10, .pipe_stderr = false, .env = pulses_hold};

    // The listener that runs while the writer works: for a hook check one
    // that holds its pulses; a listener writer finds the messages queued by
    // a life killed before it.
    auto holder = std::make_unique<Listener>(box, name, holding);
    const auto first_session = holder->wait_for_session();
    ASSERT_TRUE(first_session.has_value());
    for (const char* text : three_texts) {
        ASSERT_EQ(send(box, name, std::string(text) + "\n", c.fault).code(), 0);
    }
    const std::set<std::string> queued = entries_of(dir.pending());
    const std::vector<std::string> ids(queued.begin(), queued.end());
    ASSERT_EQ(ids.size(), 3u);
    const std::string stopped_id = ids[c.stopped_at];
    const std::string written = lines_from(0, c.killed_wrote);

    std::string killed_out;
    std::optional<std::string> said;
    std::unique_ptr<Listener> writer;
    if (c.listener) {
        holder.reset();
        writer = std::make_unique<Listener>(
            box, name, ListenerOptions{.fault = c.fault, .pulse_ms = 10, .pipe_stderr = true, .env = pause});
        said = wait_for_pause_line(writer->child(), c.point);
        ASSERT_TRUE(said.has_value()) << "the listener never got to " << c.point;
        // Its lines went out before it said so; read before the kill.
        ASSERT_TRUE(writer->wait_for_out(written)) << writer->out();
        writer->kill();
        ASSERT_TRUE(writer->reap().has_value());
        ASSERT_TRUE(writer->wait_for_out_end(10s));
        killed_out = writer->out();
    } else {
        platform::Child check = start_hook_check(box, *first_session, pause);
        said = wait_for_pause_line(check, c.point);
        ASSERT_TRUE(said.has_value()) << "the hook check never got to " << c.point;
        ASSERT_TRUE(check.kill());
        killed_out = read_to_end(*check.stdout_pipe());
        ASSERT_TRUE(check.wait());
    }
    EXPECT_EQ(*said, "brelk: test pause: " + std::string(c.point) + " " + stopped_id);
    EXPECT_EQ(killed_out, written);

    const std::string shown = status(box, name).out;
    const std::string word = std::string(c.status_word) + " " + stopped_id;
    EXPECT_NE(("\n" + shown).find("\n" + word + " "), std::string::npos) << shown;

    // The next path: a hook check beside the holding listener, or a new
    // life whose pulses and last pass deliver.
    std::string next_out;
    if (c.listener) {
        Listener next(box, name, {.fault = c.fault, .pulse_ms = 10, .pipe_stderr = false});
        ASSERT_TRUE(eventually([&] {
            const auto record = brelk::read_listener_record(dir);
            return record && record->session != *first_session && brelk::is_accepting(dir);
        })) << "the next life never took messages";
        stop_and_expect_success(box, next);
        next_out = next.out();
    } else {
        const RunResult next = hook_check(box, *first_session, c.fault);
        EXPECT_EQ(next.code(), 0);
        EXPECT_EQ(next.err, "");
        next_out = next.out;
        stop_and_expect_success(box, *holder);
        EXPECT_EQ(holder->out(), "") << "the listener's last pass found something left";
    }
    EXPECT_EQ(next_out, lines_from(c.next_from, 3));
    EXPECT_TRUE(fs::is_empty(dir.pending()) == (c.next_from <= c.stopped_at)) << status(box, name).out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledAtPausePoint,
    ::testing::Values(
        PausePointCase{"hook_check_at_its_first_claim", "claimed", "", false, "", 0, 0, "queued", 0},
        PausePointCase{"hook_check_at_its_second_claim", "claimed", "2", false, "", 1, 1, "queued", 1},
        PausePointCase{"hook_check_at_a_count_that_is_no_number", "claimed", "two", false, "", 0, 0, "queued", 0},
        PausePointCase{"hook_check_after_its_first_write", "wrote", "", false, "", 0, 1, "in-doubt", 1},
        PausePointCase{"hook_check_after_its_second_write", "wrote", "2", false, "", 1, 2, "in-doubt", 2},
        PausePointCase{"listener_at_its_second_claim", "claimed", "2", true, "", 1, 1, "queued", 1},
        PausePointCase{"listener_after_its_second_write", "wrote", "2", true, "", 1, 2, "in-doubt", 2},
        PausePointCase{"listener_after_its_third_write", "wrote", "3", true, "", 2, 3, "in-doubt", 3},
        // The broken tool writes the message in doubt again.
        PausePointCase{"redeliver_in_doubt_hook_check", "wrote", "2", false, "redeliver-in-doubt", 1, 2, "in-doubt",
                       1},
        PausePointCase{"redeliver_in_doubt_listener", "wrote", "2", true, "redeliver-in-doubt", 1, 2, "in-doubt", 1}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- A listener that dies while it writes ----

// The queued messages by id, so in queue order, with their texts.
std::map<std::string, std::string> queued_texts(const Sandbox& box, const std::string& name) {
    std::map<std::string, std::string> texts;
    for (const std::string& id : entries_of(box.listener_dir(name) / "pending")) {
        const auto bytes = read_file(box.listener_dir(name) / "pending" / id);
        const auto message = bytes ? brelk::decode_message(id, *bytes) : std::nullopt;
        texts[id] = message ? message->text : "";
    }
    return texts;
}

struct InFlightCase {
    const char* label;
    bool at_stop;  // killed in its last pass (else in its first pulse, the messages queued by an earlier life)
    bool by_hook;  // the next life holds its pulses, so a hook check naming it delivers the rest
};

std::ostream& operator<<(std::ostream& os, const InFlightCase& c) { return os << c.label; }

class ListenerKilledWhileWriting : public ::testing::TestWithParam<InFlightCase> {};

// Each message is claimed right before it is written, so the listener holds
// one message at a time: its death takes that one (in doubt) and leaves the
// rest queued and unclaimed for the next life.
TEST_P(ListenerKilledWhileWriting, OnlyTheMessageInFlightIsLostAndTheNextLifeDeliversTheRestOnce) {
    const InFlightCase& c = GetParam();
    Sandbox box;
    const std::string name = fresh_name("in_flight");
    const Env pause_writing = {{"BRELK_TEST_PAUSE", "writing"}};
    Env hold_and_pause = pulses_hold;
    hold_and_pause.insert(hold_and_pause.end(), pause_writing.begin(), pause_writing.end());

    // The first life holds what it is sent: nothing is claimed yet.
    auto writer = std::make_unique<Listener>(
        box, name,
        ListenerOptions{
            .fault = "", .pulse_ms = 10, .pipe_stderr = c.at_stop, .env = c.at_stop ? hold_and_pause : pulses_hold});
    ASSERT_TRUE(writer->wait_for_session().has_value());
    for (const char* text : {"alpha in flight", "bravo queued", "charlie queued", "delta queued"}) {
        ASSERT_EQ(send(box, name, std::string(text) + "\n").code(), 0);
    }
    const auto queued = queued_texts(box, name);
    ASSERT_EQ(queued.size(), 4u);
    if (c.at_stop) {
        ASSERT_EQ(stop(box, name).code(), 0);
    } else {
        writer->kill();
        writer.reset();
        writer = std::make_unique<Listener>(
            box, name, ListenerOptions{.fault = "", .pulse_ms = 10, .pipe_stderr = true, .env = pause_writing});
    }
    // The first message in queue order is the one it writes.
    const auto& [lost_id, lost_text] = *queued.begin();
    const std::string half = (lost_text + "\n").substr(0, (lost_text.size() + 1) / 2);
    ASSERT_TRUE(wait_for_pause(writer->child(), "writing")) << "the listener never got to write";
    const brelk::ListenerDir dir{box.listener_dir(name)};
    const auto dead = brelk::read_listener_record(dir);
    ASSERT_TRUE(dead.has_value());
    // The half line went out before the pause was reported; read before the kill.
    ASSERT_TRUE(writer->wait_for_out(half));
    writer->kill();
    ASSERT_TRUE(writer->reap().has_value());
    ASSERT_TRUE(writer->wait_for_out_end(10s));
    EXPECT_EQ(writer->out(), half) << "only half of the message in flight went out";

    // `brelk status`: the listener, the message in doubt, then one line
    // for each other message.
    const std::string in_doubt = "in-doubt " + lost_id + " ";
    std::vector<std::string> still_queued;
    std::string rest;
    for (const auto& [id, text] : queued) {
        if (id != lost_id) {
            still_queued.push_back("queued " + id);
            rest += text + "\n";
        }
    }
    const std::string shown = status(box, name).out;
    const auto shown_lines = lines_of(shown);
    ASSERT_EQ(shown_lines.size(), 5u) << shown;
    EXPECT_EQ(shown_lines[0], name + ": not live");
    EXPECT_EQ(shown_lines[1].substr(0, in_doubt.size()), in_doubt) << shown;
    EXPECT_EQ(std::vector<std::string>(shown_lines.begin() + 2, shown_lines.end()), still_queued)
        << "every other message is still queued, unclaimed";

    Listener next(box, name,
                  {.fault = "", .pulse_ms = 10, .pipe_stderr = false, .env = c.by_hook ? pulses_hold : Env{}});
    ASSERT_TRUE(eventually([&] {
        const auto record = brelk::read_listener_record(dir);
        return record && record->session != dead->session && brelk::is_accepting(dir);
    })) << "the next life never took messages";
    const std::string next_session = brelk::read_listener_record(dir)->session;
    RunResult hooked;
    if (c.by_hook) {
        hooked = hook_check(box, next_session);
        EXPECT_EQ(hooked.code(), 0);
        EXPECT_EQ(hooked.out, rest) << hooked.err;
    } else {
        EXPECT_TRUE(next.wait_for_out(rest)) << next.out();
    }
    stop_and_expect_success(box, next);
    EXPECT_EQ(next.out(), c.by_hook ? "" : rest) << "hook check: " << hooked.out;
    EXPECT_EQ(text::count_occurrences(writer->out() + hooked.out + next.out(), lost_text), 0u)
        << "the message in doubt was delivered again";

    const std::string after = status(box, name).out;
    const auto after_lines = lines_of(after);
    ASSERT_EQ(after_lines.size(), 5u) << after;
    EXPECT_EQ(after_lines[1].substr(0, in_doubt.size()), in_doubt) << after;
    for (std::size_t i = 2; i < after_lines.size(); ++i) {
        EXPECT_EQ(after_lines[i].substr(0, 10), "delivered ") << after;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerKilledWhileWriting,
                         ::testing::Values(InFlightCase{"in_a_pulse_rest_by_stream", false, false},
                                           InFlightCase{"in_a_pulse_rest_by_hook_check", false, true},
                                           InFlightCase{"in_its_last_pass_rest_by_stream", true, false},
                                           InFlightCase{"in_its_last_pass_rest_by_hook_check", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tool_test
