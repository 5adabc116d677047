// Child processes, as every platform must behave: pipes, arguments,
// environment, exit status, waiting, killing and failed starts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "selftest/platform/platform_test_support.hpp"
#include "text/quote.hpp"

using platform::Child;
using platform::Command;
using platform::ErrorKind;
using platform::Stdio;
using selftest::child_command;
using selftest::run_child;

namespace {

Command piped(Command cmd) {
    cmd.out = Stdio::pipe;
    cmd.err = Stdio::pipe;
    return cmd;
}

Child spawn_ok(const Command& cmd) {
    auto child = Child::spawn(cmd);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().describe());
    return std::move(child).value();
}

// Polls try_wait until the child has ended (bounded by the hang guard).
std::optional<platform::ExitStatus> await_exit(Child& child) {
    const auto guard = selftest::hang_guard();
    while (platform::monotonic_now() < guard) {
        auto st = child.try_wait();
        if (!st) throw std::runtime_error("try_wait failed: " + st.error().describe());
        if (st.value()) return st.value();
        platform::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::string counted(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += std::to_string(i.size()) + ":" + i + "\n";
    return s;
}

}  // namespace

TEST(ProcessPipes, DrainsLargeStdoutAndStderrTogether) {
    constexpr std::size_t size = 8 * 1024 * 1024;
    auto r = run_child(piped(child_command({"spew", std::to_string(size), std::to_string(size)})));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(r.value().status.success()) << r.value().status.describe();
    ASSERT_EQ(r.value().out.size(), size);
    ASSERT_EQ(r.value().err.size(), size);
    EXPECT_TRUE(r.value().out == selftest::spew_bytes(size, 'a'));
    EXPECT_TRUE(r.value().err == selftest::spew_bytes(size, 'A'));
}

// A read with a keep limit keeps the first bytes of each stream up to it,
// and counts all of them; the observer sees every byte, kept or not.
struct KeepCase {
    const char* name;
    std::uint64_t keep;
    std::size_t out;  // bytes the child writes on stdout
    std::size_t err;  // and on stderr
};

class ProcessKeep : public testing::TestWithParam<KeepCase> {};

TEST_P(ProcessKeep, KeepsTheFirstBytesCountsAllAndShowsAllToTheObserver) {
    const KeepCase& c = GetParam();
    Child child = spawn_ok(piped(child_command({"spew", std::to_string(c.out), std::to_string(c.err)})));
    std::string seen[2];
    auto r = child.finish(selftest::hang_guard(), nullptr,
                          [&](int stream, std::string_view piece) { seen[stream] += piece; }, c.keep);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(r.value().status.success()) << r.value().status.describe();
    const std::string out = selftest::spew_bytes(c.out, 'a');
    const std::string err = selftest::spew_bytes(c.err, 'A');
    EXPECT_TRUE(r.value().out == out.substr(0, std::min<std::uint64_t>(c.keep, c.out)));
    EXPECT_TRUE(r.value().err == err.substr(0, std::min<std::uint64_t>(c.keep, c.err)));
    EXPECT_EQ(r.value().out_size, c.out);
    EXPECT_EQ(r.value().err_size, c.err);
    EXPECT_EQ(r.value().out_left_out(), c.out - r.value().out.size());
    EXPECT_EQ(r.value().err_left_out(), c.err - r.value().err.size());
    EXPECT_TRUE(seen[0] == out);
    EXPECT_TRUE(seen[1] == err);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ProcessKeep,
    testing::Values(KeepCase{"everything_fits", 1 << 20, 1000, 10}, KeepCase{"nothing_kept", 0, 5000, 7},
                    KeepCase{"cut_within_the_first_read", 10, 100, 100},
                    KeepCase{"cut_after_many_reads", 300 * 1024, 4 << 20, 1 << 20},
                    KeepCase{"exactly_the_limit", 65536, 65536, 65537}),
    [](const testing::TestParamInfo<KeepCase>& info) { return std::string(info.param.name); });

TEST(ProcessPipes, StdinBytesReachChildUnchangedAndReadOutputsClosesIt) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    bytes += "\r\n\n\r\x1a end";
    Command cmd = child_command({"cat"});
    cmd.in = Stdio::pipe;
    cmd.out = Stdio::pipe;
    Child child = spawn_ok(cmd);
    ASSERT_TRUE(child.stdin_pipe());
    auto w = child.stdin_pipe()->write_all(bytes);
    ASSERT_TRUE(w) << w.error().describe();
    // The child only ends once it sees the end of its input.
    auto out = child.read_outputs(selftest::hang_guard());
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_EQ(out.value().out, bytes);
    EXPECT_FALSE(child.stdin_pipe());
    EXPECT_FALSE(child.stdout_pipe());
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_TRUE(st.value().success());
}

TEST(ProcessPipes, NullStdinIsAtItsEndAtOnce) {
    Command cmd = piped(child_command({"cat", "write-out", "646f6e65"}));
    cmd.in = Stdio::null;
    auto r = run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().out, "done");
}

TEST(ProcessPipes, NullOutputsSwallowWhatTheChildWrites) {
    Command cmd = child_command({"write-out", "6869", "write-err", "6869", "exit", "4"});
    cmd.out = Stdio::null;
    cmd.err = Stdio::null;
    auto r = run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().status.code, 4);
    EXPECT_EQ(r.value().out, "");
}

TEST(ProcessPipes, InheritedStreamsAreTheParentsOwn) {
    // The middle child pipes nothing itself: its child writes to and reads
    // from the streams that it inherited from the middle one.
    Command cmd = piped(child_command({"run-inherit", "cat", "write-err", "6f6b", "exit", "6"}));
    cmd.in = Stdio::pipe;
    Child child = spawn_ok(cmd);
    ASSERT_TRUE(child.stdin_pipe()->write_all("via stdin"));
    auto out = child.read_outputs(selftest::hang_guard());
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_EQ(out.value().out, "via stdin");
    EXPECT_EQ(out.value().err, "ok");
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().code, 6);
}

TEST(ProcessPipes, WriteToChildThatClosedStdinIsBrokenPipe) {
    Command cmd = child_command({"close-stdin", "write-out", "7265616479", "sleep", "60000"});
    cmd.in = Stdio::pipe;
    cmd.out = Stdio::pipe;
    Child child = spawn_ok(cmd);
    std::string seen;
    char buf[16];
    while (seen != "ready") {
        auto n = child.stdout_pipe()->read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().describe();
        ASSERT_NE(n.value(), 0u) << "stdout ended before the child was ready";
        seen.append(buf, n.value());
    }
    auto w = child.stdin_pipe()->write_all("anyone there?");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::BrokenPipe) << w.error().describe();
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

TEST(ProcessPipes, WriteToChildThatExitedIsBrokenPipe) {
    Command cmd = child_command({"exit", "0"});
    cmd.in = Stdio::pipe;
    Child child = spawn_ok(cmd);
    ASSERT_TRUE(await_exit(child));
    // More than a pipe buffer holds, so no write can merely be buffered.
    auto w = child.stdin_pipe()->write_all(std::string(1 << 20, 'x'));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::BrokenPipe) << w.error().describe();
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

struct ArgCase {
    const char* name;
    std::vector<std::string> args;
};

class ProcessArgs : public testing::TestWithParam<ArgCase> {};

TEST_P(ProcessArgs, ReachChildExactly) {
    std::vector<std::string> args{"argv"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto r = run_child(piped(child_command(args)));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().out, counted(GetParam().args));
    EXPECT_EQ(r.value().err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessArgs,
    testing::Values(
        ArgCase{"plain", {"a", "bc"}}, ArgCase{"none", {}}, ArgCase{"empty", {""}},
        ArgCase{"empty_between", {"a", "", "b"}}, ArgCase{"spaces", {"a b", " lead", "trail "}},
        ArgCase{"tab_newline", {"a\tb", "line1\nline2", "\r\n"}},
        ArgCase{"quotes", {"\"", "say \"hi\"", "'single'", "\"\""}},
        ArgCase{"backslashes", {"a\\b", "c:\\dir\\", "\\\\server\\share", "\\"}},
        ArgCase{"backslash_quote", {"\\\"", "a\\\\\"b", "end\\\\"}},
        ArgCase{"non_ascii", {"gr\xc3\xbc\xc3\x9f", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"}},
        ArgCase{"shell_specials", {"$HOME", "%PATH%", "a&b|c", "*?", "<>^"}},
        // What Windows' command-line quoting has to get right: the child
        // splits one line back into arguments by its runtime's rules.
        ArgCase{"empty_args_between_others", {"", "x", "", ""}},
        ArgCase{"blanks", {"a b", "\ta\t", " ", "two  spaces"}},
        ArgCase{"quote_runs", {"\"", "\"\"", "a\"b\"c", "\" leading", "trailing \""}},
        ArgCase{"backslash_runs_before_quotes", {"\\\"", "\\\\\"", "\\\\\\\"x", "a b\\\"c"}},
        ArgCase{"backslash_runs_at_the_end", {"end\\", "end\\\\", "sp ace\\", "sp ace\\\\\\", "\\"}},
        ArgCase{"backslashes_inside", {"C:\\Program Files\\x", "\\\\server\\share dir\\f"}},
        ArgCase{"wildcards_are_not_expanded", {"*", "*.exe", "?"}},
        ArgCase{"non_ascii_with_quote", {"\xe6\x97\xa5 \xe6\x9c\xac", "\xf0\x9f\x98\x80\\\""}}),
    [](const testing::TestParamInfo<ArgCase>& i) { return std::string(i.param.name); });

struct EnvCase {
    const char* name;
    const char* inherited;  // set in this process first; nullptr: not set
    std::vector<std::pair<std::string, std::string>> changes;
    const char* expected;  // what the child reports for the variable
};

class ProcessEnv : public testing::TestWithParam<EnvCase> {};

TEST_P(ProcessEnv, ChildSeesInheritedPlusChanges) {
    const std::string var = std::string("PLATFORM_TEST_") + GetParam().name;
    if (GetParam().inherited) selftest::set_env(var, GetParam().inherited);
    Command cmd = piped(child_command({"env", var, "PATH"}));
    for (const auto& [n, v] : GetParam().changes) cmd.env.emplace_back(n == "VAR" ? var : n, v);
    auto r = run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(r.value().out, var + GetParam().expected + "\nPATH=" + path + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessEnv,
    testing::Values(EnvCase{"new", nullptr, {{"VAR", "fresh value"}}, "=fresh value"},
                    EnvCase{"unset", nullptr, {}, " unset"},
                    EnvCase{"inherited", "from parent = \xc3\xa4", {}, "=from parent = \xc3\xa4"},
                    EnvCase{"override", "from parent", {{"VAR", "from command"}}, "=from command"},
                    EnvCase{"later_wins", "p", {{"VAR", "first"}, {"VAR", "second"}}, "=second"},
                    EnvCase{"other_change", "kept", {{"PLATFORM_TEST_SOMETHING_ELSE", "x"}}, "=kept"}),
    [](const testing::TestParamInfo<EnvCase>& i) { return std::string(i.param.name); });

TEST(ProcessEnvBlock, NameSetTwiceHasOneEntry) {
    selftest::set_env("PLATFORM_TEST_TWICE", "inherited");
    Command cmd = piped(child_command({"env-all"}));
    cmd.env = {{"PLATFORM_TEST_TWICE", "1"}, {"PLATFORM_TEST_TWICE", "2"}};
    auto r = run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();
    const std::string& out = r.value().out;
    const std::string entry = "PLATFORM_TEST_TWICE=";
    EXPECT_EQ(text::count_occurrences(out, entry), 1u);
    EXPECT_NE(out.find(counted({entry + "2"})), std::string::npos);
}

struct ExitCase {
    int code;
    const char* described;
};

class ProcessExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, CodeIsReportedAsIs) {
    auto r = run_child(child_command({"exit", std::to_string(GetParam().code)}));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().status.code, GetParam().code);
    EXPECT_EQ(r.value().status.success(), GetParam().code == 0);
    EXPECT_EQ(r.value().status.code_or_minus_one(), GetParam().code);
    EXPECT_EQ(r.value().status.describe(), GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(Codes, ProcessExit,
                         testing::Values(ExitCase{0, "exit code 0"}, ExitCase{3, "exit code 3"},
                                         ExitCase{101, "exit code 101"}, ExitCase{255, "exit code 255"}));

TEST(ProcessWait, TryWaitReportsRunningThenExitWithoutReaping) {
    Command cmd = child_command({"sleep", "300", "exit", "5"});
    cmd.in = Stdio::pipe;
    Child child = spawn_ok(cmd);
    auto early = child.try_wait();
    ASSERT_TRUE(early) << early.error().describe();
    EXPECT_FALSE(early.value());
    auto st = await_exit(child);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 5);
    // Not reaped: killing is still allowed and wait still reports the status.
    EXPECT_TRUE(child.kill());
    auto again = child.try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value()->code, 5);
    auto waited = child.wait();
    ASSERT_TRUE(waited) << waited.error().describe();
    EXPECT_EQ(waited.value().code, 5);
    EXPECT_FALSE(child.stdin_pipe());
}

TEST(ProcessWait, DeadlineOnSleepingChildTimesOutThenKillEndsIt) {
    Child child = spawn_ok(child_command({"sleep", "60000"}));
    auto st = child.wait(platform::monotonic_now() + std::chrono::milliseconds(200));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::TimedOut) << st.error().describe();
    auto running = child.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running.value());
    ASSERT_TRUE(child.kill());
    auto killed = child.wait(selftest::hang_guard());
    ASSERT_TRUE(killed) << killed.error().describe();
    EXPECT_FALSE(killed.value().success());
}

TEST(ProcessWait, DeadlineAlreadyPastStillReportsEndedChild) {
    Child child = spawn_ok(child_command({"exit", "7"}));
    ASSERT_TRUE(await_exit(child));
    auto st = child.wait(platform::monotonic_now() - std::chrono::seconds(1));
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().code, 7);
}

TEST(ProcessWait, TryWaitUntilReturnsOnceTheChildEndsWithoutReaping) {
    Child child = spawn_ok(child_command({"sleep", "100", "exit", "4"}));
    auto st = child.try_wait_until(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    ASSERT_TRUE(st.value());
    EXPECT_EQ(st.value()->code, 4);
    // Not reaped: killing is still allowed and wait still reports the status.
    EXPECT_TRUE(child.kill());
    auto waited = child.wait(selftest::hang_guard());
    ASSERT_TRUE(waited) << waited.error().describe();
    EXPECT_EQ(waited.value().code, 4);
}

TEST(ProcessWait, TryWaitUntilGivesNothingWhenTheDeadlineComesFirst) {
    Child child = spawn_ok(child_command({"sleep", "60000"}));
    auto st = child.try_wait_until(platform::monotonic_now() + std::chrono::milliseconds(100));
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_FALSE(st.value());
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

TEST(ProcessKill, AfterWaitIsAnError) {
    Child child = spawn_ok(child_command({"exit", "0"}));
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
    auto k = child.kill();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(k.error().message(), "the process has already been waited for");
}

TEST(ProcessKill, EndsTheGrandchildThatHoldsTheOutputPipe) {
    Child child =
        spawn_ok(piped(child_command({"spawn-grandchild", "120000", "write-out", "6f6b", "sleep", "120000"})));
    // The child sleeps, and its grandchild holds the pipe open too.
    auto held = child.read_outputs(platform::monotonic_now() + std::chrono::milliseconds(300));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ErrorKind::TimedOut) << held.error().describe();
    EXPECT_TRUE(child.stdout_pipe());
    ASSERT_TRUE(child.kill());
    auto drained = child.read_outputs(selftest::hang_guard());
    ASSERT_TRUE(drained) << drained.error().describe();
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

TEST(ProcessRelease, ChildRunsOnAfterItsHandleIsReleased) {
    auto taken = [] {
        Command cmd = child_command({"sleep", "300", "write-out", "7374696c6c2072756e6e696e67"});
        cmd.out = Stdio::pipe;
        Child child = spawn_ok(cmd);
        platform::ReadPipe out = std::move(*child.stdout_pipe());
        child.stdout_pipe().reset();
        return out;
    }();
    std::string got;
    char buf[64];
    for (;;) {
        auto n = taken.read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().describe();
        if (n.value() == 0) break;
        got.append(buf, n.value());
    }
    EXPECT_EQ(got, "still running");
}

TEST(ProcessSpawn, ConcurrentStartsDoNotShareEachOthersPipes) {
    // While one thread keeps starting long sleepers, the other starts short
    // children: each short child's output must end when it exits, which a
    // sleeper holding a copy of its pipe would prevent.
    std::atomic<bool> stop{false}, starter_done{false};
    std::vector<Child> sleepers;
    std::thread starter([&] {
        while (!stop && sleepers.size() < 100) {
            Command cmd = child_command({"sleep", "60000"});
            cmd.in = Stdio::null;
            cmd.out = Stdio::null;
            cmd.err = Stdio::null;
            auto c = Child::spawn(cmd);
            if (c) sleepers.push_back(std::move(c).value());
        }
        starter_done = true;
    });
    std::string failure;
    int runs = 0;
    for (; failure.empty() && (runs < 20 || !starter_done) && runs < 1000; ++runs) {
        Command cmd = piped(child_command({"write-out", "6f6b"}));
        cmd.in = Stdio::pipe;
        auto c = Child::spawn(cmd);
        if (!c) {
            failure = c.error().describe();
            break;
        }
        auto out = c.value().read_outputs(platform::monotonic_now() + std::chrono::seconds(20));
        if (!out)
            failure = "run " + std::to_string(runs) + ": " + out.error().describe();
        else if (out.value().out != "ok")
            failure = "run " + std::to_string(runs) + ": output " + out.value().out;
        (void)c.value().kill();
        (void)c.value().wait();
    }
    stop = true;
    starter.join();
    for (auto& s : sleepers) {
        (void)s.kill();
        (void)s.wait();
    }
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(sleepers.empty());
}

TEST(ProcessSpawn, ConcurrentStartsFromSeveralThreadsAllSucceed) {
    // Several threads each start, feed, drain and wait for children at the
    // same time, as a tool driver running commands in parallel does. Every
    // start must succeed and every child must see only its own pipes.
    constexpr int threads = 6;
    constexpr int starts_per_thread = 15;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&failures, t] {
            for (int i = 0; i < starts_per_thread && failures[t].empty(); ++i) {
                const std::string input = "thread " + std::to_string(t) + " start " + std::to_string(i);
                Command cmd = piped(child_command({"cat"}));
                cmd.in = Stdio::pipe;
                auto c = Child::spawn(cmd);
                if (!c) {
                    failures[t] = input + ": spawn failed: " + c.error().describe();
                    break;
                }
                Child& child = c.value();
                auto written = child.stdin_pipe()->write_all(input);
                auto out = child.read_outputs(selftest::hang_guard());
                auto st = child.wait(selftest::hang_guard());
                if (!written)
                    failures[t] = input + ": write: " + written.error().describe();
                else if (!out)
                    failures[t] = input + ": read: " + out.error().describe();
                else if (out.value().out != input)
                    failures[t] = input + ": output '" + out.value().out + "'";
                else if (!st || !st.value().success())
                    failures[t] = input + ": " + (st ? st.value().describe() : st.error().describe());
                if (!failures[t].empty()) (void)child.kill();
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(ProcessSpawn, MissingProgramIsNotFoundWithTheSystemsText) {
    Command cmd = child_command({});
    cmd.program += "-no-such-program";
    auto c = Child::spawn(cmd);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ErrorKind::NotFound) << c.error().describe();
    EXPECT_EQ(c.error().os_code(), 2);
    EXPECT_EQ(c.error().message(), platform::Error::os(2).message());
}

TEST(ProcessPipes, WriteAllOfNothingSucceeds) {
    Command cmd = child_command({"cat"});
    cmd.in = Stdio::pipe;
    cmd.out = Stdio::null;
    Child child = spawn_ok(cmd);
    EXPECT_TRUE(child.stdin_pipe()->write_all(""));
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_TRUE(st.value().success());
}

// ---- bounded draining: deadlines, the grace after the end, stoppable reads ----

TEST(ProcessDrain, TheDeadlineHoldsWhileOutputFlows) {
    // Far more than could be written before the deadline (each count fits
    // a 32-bit long).
    std::vector<std::string> endless;
    for (int i = 0; i < 20; ++i) endless.insert(endless.end(), {"spew", "2000000000", "0"});
    Child child = spawn_ok(piped(child_command(endless)));
    const auto started = platform::monotonic_now();
    auto out = child.read_outputs(started + std::chrono::milliseconds(300));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::TimedOut) << out.error().describe();
    // Generous: only a loop that never looks at the deadline while data is
    // ready gets near it.
    EXPECT_LT(platform::monotonic_now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

// A grandchild that holds the output pipe ends with the child's run, so the
// output ends when the child does (no need to wait out the grace), and is
// counted as left behind: whether or not the child heads a group of its own,
// as containment does not depend on it.
class ContainedDrain : public testing::TestWithParam<bool> {};

TEST_P(ContainedDrain, TheChildsEndEndsTheGrandchildThatHoldsThePipe) {
    Command cmd = piped(child_command({"spawn-grandchild", "120000", "write-out", "6f6b"}));
    cmd.new_group = GetParam();
    Child child = spawn_ok(cmd);
    auto out = child.read_outputs(selftest::hang_guard());
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_EQ(out.value().out, "ok");
    EXPECT_FALSE(child.stdout_pipe());
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_TRUE(st.value().success()) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_EQ(child.leftovers()->count, 1u);
    EXPECT_EQ(child.leftovers()->names, std::vector<std::string>{"selftest_child"});
}

INSTANTIATE_TEST_SUITE_P(Groups, ContainedDrain, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "new_group" : "same_group"; });

// A child that is not contained leaves its grandchild running, holding the
// output pipe: the drain ends a grace after the child, and kill() ends the
// grandchild with the child's group (job).
TEST(ProcessDrain, OutputEndsAGraceAfterAnUncontainedChildWhileAGrandchildHoldsThePipe) {
    Command cmd = piped(child_command({"spawn-grandchild", "120000", "write-out", "6f6b"}));
    cmd.contain = false;
    Child child = spawn_ok(cmd);
    const auto started = platform::monotonic_now();
    auto out = child.read_outputs(selftest::hang_guard());
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_EQ(out.value().out, "ok");
    EXPECT_GE(platform::monotonic_now() - started, platform::output_grace);
    EXPECT_FALSE(child.stdout_pipe());
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

TEST(ProcessDrain, AChildThatClosesItsOutputsEndsTheDrainAtOnce) {
    auto r = run_child(piped(child_command({"write-out", "6f6b", "exit", "0"})));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().out, "ok");
}

struct StoppedRead {
    std::string got;
    std::optional<platform::Error> error;
};

// Reads `pipe` to its end or to the first error; `read_some` (when given)
// is set once something was read.
StoppedRead read_until_stopped(platform::ReadPipe& pipe, const platform::ReadStop& stop,
                               std::atomic<bool>* read_some = nullptr) {
    StoppedRead r;
    char buf[256];
    for (;;) {
        auto n = pipe.read(buf, sizeof buf, stop);
        if (!n) {
            r.error = n.error();
            return r;
        }
        if (n.value() == 0) return r;
        r.got.append(buf, n.value());
        if (read_some) read_some->store(true);
    }
}

TEST(ReadStop, EndsAReadWaitingOnAPipeThatStaysOpen) {
    Child child = spawn_ok(piped(child_command({"write-out", "6f6b", "sleep", "120000"})));
    platform::ReadPipe out = std::move(*child.stdout_pipe());
    auto stop = platform::ReadStop::create();
    ASSERT_TRUE(stop) << stop.error().describe();
    // Set from another thread once "ok" was read, so the read is waiting
    // again (or about to), however slowly the child started.
    std::atomic<bool> read_some{false};
    std::thread stopper([&] {
        const auto guard = selftest::hang_guard();
        while (!read_some.load() && platform::monotonic_now() < guard) platform::sleep_for(std::chrono::milliseconds(5));
        platform::sleep_for(std::chrono::milliseconds(50));
        stop.value().stop_at(platform::monotonic_now() + std::chrono::milliseconds(100));
    });
    const StoppedRead r = read_until_stopped(out, stop.value(), &read_some);
    stopper.join();
    EXPECT_EQ(r.got, "ok");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), ErrorKind::TimedOut);
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

TEST(ReadStop, AStreamThatEndsBeforeTheStopIsReadWhole) {
    Child child = spawn_ok(piped(child_command({"write-out", "6f6b"})));
    platform::ReadPipe out = std::move(*child.stdout_pipe());
    auto stop = platform::ReadStop::create();
    ASSERT_TRUE(stop) << stop.error().describe();
    stop.value().stop_at(platform::monotonic_now() + std::chrono::seconds(60));
    const StoppedRead r = read_until_stopped(out, stop.value());
    EXPECT_EQ(r.got, "ok");
    EXPECT_FALSE(r.error) << r.error->describe();
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

TEST(ReadStop, OnlyTheEarliestStopTimeCounts) {
    auto stop = platform::ReadStop::create();
    ASSERT_TRUE(stop) << stop.error().describe();
    EXPECT_FALSE(stop.value().stop_time());
    const auto soon = platform::monotonic_now() + std::chrono::seconds(1);
    stop.value().stop_at(soon);
    stop.value().stop_at(soon + std::chrono::seconds(5));
    EXPECT_EQ(stop.value().stop_time(), soon);
    stop.value().stop_at(soon - std::chrono::milliseconds(500));
    EXPECT_EQ(stop.value().stop_time(), soon - std::chrono::milliseconds(500));
}

// ---- RunControl: another thread ends, pauses and resumes a whole run ----------

namespace {

// The child's standard error, taken from the Child. A process of the run
// that inherited it holds it open, so its end shows that every such process
// has ended, whatever the Child's own drain does with its grace.
platform::ReadPipe take_stderr(Child& child) {
    platform::ReadPipe taken = std::move(*child.stderr_pipe());
    child.stderr_pipe().reset();
    return taken;
}

// Writes `line` to the child and reads what comes back.
std::string echoed(Child& child, const std::string& line) {
    if (!child.stdin_pipe()->write_all(line)) return "(the write failed)";
    return selftest::read_line(*child.stdout_pipe());
}

platform::RunControl control_of(Child& child) {
    auto control = child.control();
    if (!control) throw std::runtime_error("control failed: " + control.error().describe());
    return std::move(control).value();
}

// A child that starts a helper holding its output (every platform) and
// says "ok" once it has, then sleeps.
const std::vector<std::string> with_helper{"spawn-grandchild", "120000", "write-out", "6f6b0a", "sleep", "120000"};

}  // namespace

struct ControlKillCase {
    const char* name;
    std::vector<std::string> args;  // write "ok\n" once every helper runs
    bool owner_drains;              // the owner reads the outputs before it waits
};

class RunControlKill : public testing::TestWithParam<ControlKillCase> {};

// The owner blocks in wait() (or read_outputs()) while another thread kills
// the run: the owner sees the run end, with everything it started, and a
// kill's ends are not counted as left behind.
TEST_P(RunControlKill, FromAnotherThreadEndsTheWholeRunWhileTheOwnerWaits) {
    Child child = spawn_ok(piped(child_command(GetParam().args)));
    platform::ReadPipe held = take_stderr(child);
    ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "ok\n");
    const platform::RunControl control = control_of(child);

    platform::Result<void> killed;
    std::thread killer([&] { killed = control.kill(); });
    std::optional<platform::Result<platform::Outputs>> drained;
    if (GetParam().owner_drains) drained.emplace(child.read_outputs(selftest::hang_guard()));
    auto st = child.wait(selftest::hang_guard());
    killer.join();

    ASSERT_TRUE(killed) << killed.error().describe();
    if (drained) {
        ASSERT_TRUE(*drained) << drained->error().describe();
    }
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_FALSE(st.value().success()) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_EQ(child.leftovers()->count, 0u);
    auto rest = selftest::read_to_end(held);
    EXPECT_TRUE(rest) << "a helper outlived the kill: " << rest.error().describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunControlKill,
    testing::Values(ControlKillCase{"helper_owner_waits", with_helper, false},
                    ControlKillCase{"helper_owner_drains", with_helper, true}
#ifndef _WIN32
                    ,
                    // Helpers in a session of their own, each the child of the one before.
                    ControlKillCase{"session_chain_owner_waits",
                                    {"fork-chain", "3", "write-out", "6f6b0a", "sleep", "120000"},
                                    false}
#endif
                    ),
    [](const testing::TestParamInfo<ControlKillCase>& i) { return std::string(i.param.name); });

// A run goes on after resume(); a second pause of a paused run does nothing
// (one resume is enough), and so does a resume of a run that is not paused.
// Whether a paused run is stopped is looked at in the platforms' own tests.
TEST(RunControl, PausesDoNotNestAndResumeLetsTheRunGoOn) {
    Command cmd = child_command({"echo"});
    cmd.in = cmd.out = Stdio::pipe;
    Child child = spawn_ok(cmd);
    const platform::RunControl control = control_of(child);
    ASSERT_TRUE(control.resume());
    EXPECT_EQ(echoed(child, "one\n"), "one\n");
    ASSERT_TRUE(control.pause());
    ASSERT_TRUE(control.pause());
    ASSERT_TRUE(control.resume());
    EXPECT_EQ(echoed(child, "two\n"), "two\n");
    child.stdin_pipe().reset();
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_TRUE(st.value().success()) << st.value().describe();
}

// Once the run has ended (seen, waited for, its Child gone), every request
// succeeds and does nothing: another run, started after it, goes on echoing
// (a pause or kill that reached it would leave a line unanswered).
TEST(RunControl, DoesNothingOnceTheRunHasEndedOrItsChildIsGone) {
    Command bystander_cmd = child_command({"echo"});
    bystander_cmd.in = bystander_cmd.out = Stdio::pipe;
    std::optional<platform::RunControl> control;
    std::optional<Child> bystander;
    auto every_request = [&](const std::string& when) {
        for (auto request : {&platform::RunControl::pause, &platform::RunControl::resume, &platform::RunControl::kill,
                             &platform::RunControl::pause}) {
            auto done = ((*control).*request)();
            EXPECT_TRUE(done) << when << ": " << done.error().describe();
        }
        EXPECT_EQ(echoed(*bystander, when + "\n"), when + "\n");
    };
    {
        Child child = spawn_ok(child_command({"exit", "0"}));
        control = control_of(child);
        bystander = spawn_ok(bystander_cmd);
        ASSERT_TRUE(await_exit(child));
        every_request("ended");
        ASSERT_TRUE(child.wait(selftest::hang_guard()));
        every_request("waited_for");
    }
    every_request("child_gone");
    bystander->stdin_pipe().reset();
    auto st = bystander->wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_TRUE(st.value().success()) << st.value().describe();
}

// A run whose Child was let go of without a wait goes on, and its control
// still pauses, resumes and ends it, helpers included.
TEST(RunControl, StillReachesARunWhoseChildWasLetGo) {
    std::optional<platform::ReadPipe> held;
    std::optional<platform::RunControl> control;
    {
        Child child = spawn_ok(piped(child_command(with_helper)));
        held = take_stderr(child);
        ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "ok\n");
        control = control_of(child);
    }
    ASSERT_TRUE(control->pause());
    ASSERT_TRUE(control->resume());
    ASSERT_TRUE(control->kill());
    auto rest = selftest::read_to_end(*held);
    EXPECT_TRUE(rest) << "the run outlived the kill: " << rest.error().describe();
}

// A paused run is ended by Child::kill() as any other, helpers included.
TEST(RunControl, APausedRunIsEndedByTheChildsKill) {
    Child child = spawn_ok(piped(child_command(with_helper)));
    platform::ReadPipe held = take_stderr(child);
    ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "ok\n");
    ASSERT_TRUE(control_of(child).pause());
    ASSERT_TRUE(child.kill());
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_FALSE(st.value().success()) << st.value().describe();
    auto rest = selftest::read_to_end(held);
    EXPECT_TRUE(rest) << "a helper outlived the kill: " << rest.error().describe();
}

TEST(RunControl, IsRefusedWithoutARun) {
    const platform::RunControl none;
    for (auto request : {&platform::RunControl::kill, &platform::RunControl::pause, &platform::RunControl::resume}) {
        auto done = (none.*request)();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), ErrorKind::InvalidInput) << done.error().describe();
    }
    for (const bool contain : {false, true}) {
        Command cmd = child_command({"exit", "0"});
        cmd.contain = contain;
        Child child = spawn_ok(cmd);
        if (!contain) {
            auto refused = child.control();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << refused.error().describe();
        }
        ASSERT_TRUE(child.wait(selftest::hang_guard()));
        auto waited = child.control();
        ASSERT_FALSE(waited) << "contain=" << contain;
        EXPECT_EQ(waited.error().kind(), ErrorKind::InvalidInput) << waited.error().describe();
    }
}
