// Child processes on POSIX: signal deaths, the child's signal state, process
// groups, close-on-exec, and starts that fail without leaking anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "selftest/platform/platform_test_support.hpp"

extern char** environ;

using platform::Child;
using platform::Command;
using platform::ErrorKind;
using platform::Stdio;
using selftest::child_command;
using selftest::run_child;

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The children of this process, by pid, with their state letter ('Z' for
// ended and not reaped yet).
std::map<std::string, char> children() {
    std::map<std::string, char> found;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        std::string ppid;
        std::istringstream rest(line.substr(close + 1));
        rest >> state >> ppid;
        if (ppid == me) found[e.path().filename().string()] = state;
    }
    return found;
}

// Zombies in `after` that were no child at all in `before`. Children of
// earlier tests that end meanwhile are not counted.
std::size_t new_zombies(const std::map<std::string, char>& before, const std::map<std::string, char>& after) {
    std::size_t n = 0;
    for (const auto& [pid, state] : after) {
        if (state == 'Z' && !before.contains(pid)) ++n;
    }
    return n;
}

// The id of this process's reaper server (the child named run_reapers), or
// 0 when none runs.
pid_t reaper_server() {
    for (const auto& [pid, state] : children()) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "run_reapers" && state != 'Z') return std::stoi(pid);
    }
    return 0;
}

Child spawn_ok(const Command& cmd) {
    auto child = Child::spawn(cmd);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().describe());
    return std::move(child).value();
}

}  // namespace

struct SignalCase {
    int sig;
    const char* described;
};

class ProcessSignalDeath : public testing::TestWithParam<SignalCase> {};

TEST_P(ProcessSignalDeath, HasNoCodeButTheSignal) {
    auto r = run_child(child_command({"signal", std::to_string(GetParam().sig), "exit", "0"}));
    ASSERT_TRUE(r) << r.error().describe();
    const auto& st = r.value().status;
    EXPECT_FALSE(st.code);
    EXPECT_EQ(st.signal, GetParam().sig);
    EXPECT_FALSE(st.success());
    EXPECT_EQ(st.code_or_minus_one(), -1);
    EXPECT_EQ(st.describe(), GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessSignalDeath,
                         testing::Values(SignalCase{SIGKILL, "signal 9 (SIGKILL)"},
                                         SignalCase{SIGTERM, "signal 15 (SIGTERM)"},
                                         SignalCase{SIGINT, "signal 2 (SIGINT)"}));

TEST(ProcessSignalDeath, TryWaitAndWaitAgreeOnAKill) {
    Child child = spawn_ok(child_command({"sleep", "60000"}));
    ASSERT_TRUE(child.kill());
    std::optional<platform::ExitStatus> seen;
    const auto guard = selftest::hang_guard();
    while (!seen && platform::monotonic_now() < guard) {
        auto st = child.try_wait();
        ASSERT_TRUE(st) << st.error().describe();
        seen = st.value();
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->signal, SIGKILL);
    auto waited = child.wait();
    ASSERT_TRUE(waited) << waited.error().describe();
    EXPECT_FALSE(waited.value().code);
    EXPECT_EQ(waited.value().signal, SIGKILL);
}

// The child must start with default signal actions and nothing blocked,
// whatever this process does with the signal.
struct SignalStateCase {
    const char* name;
    int sig;
    bool ignore_in_parent;
    bool block_in_parent;
};

class ProcessChildSignals : public testing::TestWithParam<SignalStateCase> {};

TEST_P(ProcessChildSignals, StartAtTheirDefaults) {
    const auto& c = GetParam();
    struct sigaction old {};
    if (c.ignore_in_parent) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(c.sig, &ign, &old);
    }
    sigset_t set, old_mask;
    ::sigemptyset(&set);
    ::sigaddset(&set, c.sig);
    if (c.block_in_parent) ::pthread_sigmask(SIG_BLOCK, &set, &old_mask);

    auto r = run_child(child_command({"signal", std::to_string(c.sig), "exit", "0"}));

    if (c.block_in_parent) ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (c.ignore_in_parent) ::sigaction(c.sig, &old, nullptr);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().status.signal, c.sig) << r.value().status.describe();
}

INSTANTIATE_TEST_SUITE_P(
    States, ProcessChildSignals,
    testing::Values(SignalStateCase{"sigpipe_ignored_by_us", SIGPIPE, true, false},
                    SignalStateCase{"sigint_ignored", SIGINT, true, false},
                    SignalStateCase{"sighup_left_to_the_run_reaper_alone", SIGHUP, false, false},
                    SignalStateCase{"sigterm_blocked", SIGTERM, false, true},
                    SignalStateCase{"sigusr1_ignored_and_blocked", SIGUSR1, true, true}),
    [](const testing::TestParamInfo<SignalStateCase>& i) { return std::string(i.param.name); });

// A contained child without a group of its own is in its reaper's group,
// which is not ours either: a signal to this program's group (a CI time
// limit's) reaches no process of a run, and the runs' helpers see this
// program end and end the runs.
TEST(ProcessGroup, NewGroupChildLeadsItsOwnGroupOtherwiseSharesItsReapers) {
    for (bool new_group : {true, false}) {
        Command cmd = child_command({"sleep", "60000"});
        cmd.new_group = new_group;
        Child child = spawn_ok(cmd);
        const pid_t pid = static_cast<pid_t>(child.id());
        if (new_group) {
            EXPECT_EQ(::getpgid(pid), pid);
        } else {
            EXPECT_NE(::getpgid(pid), pid);
            EXPECT_NE(::getpgid(pid), ::getpgrp());
        }
        ASSERT_TRUE(child.kill());
        ASSERT_TRUE(child.wait(selftest::hang_guard()));
    }
}

// An abrupt end (an interrupt) returns only once every child it killed has
// died, so none still runs when the process ends right after; a killed
// child otherwise goes on for a moment, often long enough to be seen. The
// same holds for runs that are paused (RunControl) when it comes.
class AbruptEnd : public testing::TestWithParam<const char*> {};

TEST_P(AbruptEnd, ReturnsOnceEveryKilledChildHasDied) {
    Command cmd = child_command({GetParam(), "8"});
    cmd.out = Stdio::pipe;
    auto r = selftest::run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().out, "ended 8 of 8\n");
    EXPECT_TRUE(r.value().status.success()) << r.value().status.describe();
}

INSTANTIATE_TEST_SUITE_P(Runs, AbruptEnd, testing::Values("end-all", "end-all-paused"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "end-all" ? "running" : "paused";
                         });

// What a child leaves running when its own process ends (a chain of
// processes in a session of their own, each the child of the one before,
// holding its output) ends with it, however deep, and is counted and named:
// the output reaches its end at once, and the status is the child's own.
class Containment : public testing::TestWithParam<bool> {};

TEST_P(Containment, WhatTheChildLeavesRunningEndsWithItAndIsNamed) {
    Command cmd = child_command({"fork-chain", "4", "write-out", "6f6b", "exit", "3"});
    cmd.out = Stdio::pipe;
    cmd.new_group = GetParam();
    auto r = run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().out, "ok");
    EXPECT_EQ(r.value().status.code, 3) << r.value().status.describe();
    ASSERT_TRUE(r.value().left);
    EXPECT_EQ(r.value().left->count, 4u);
    EXPECT_EQ(r.value().left->names, std::vector<std::string>{"selftest_child"});
    EXPECT_EQ(r.value().left->not_ended, 0u);
}

// kill() ends the whole run, the chain included; what it ends is not counted
// as left behind, and the status reads as the kill.
TEST_P(Containment, KillEndsTheWholeRunWithoutCountingIt) {
    Command cmd = child_command({"fork-chain", "3", "write-out", "6f6b", "sleep", "120000"});
    cmd.out = Stdio::pipe;
    cmd.new_group = GetParam();
    Child child = spawn_ok(cmd);
    std::string got;
    char c = 0;
    while (got != "ok") {
        auto n = child.stdout_pipe()->read(&c, 1);
        ASSERT_TRUE(n && n.value() == 1) << "the output ended after: " << got;
        got += c;
    }
    ASSERT_TRUE(child.kill());
    auto rest = child.read_outputs(selftest::hang_guard());
    ASSERT_TRUE(rest) << rest.error().describe();
    EXPECT_EQ(rest.value().out, "");
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().signal, SIGKILL) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_EQ(child.leftovers()->count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Groups, Containment, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "new_group" : "same_group"; });

// The parent of process `pid`, as /proc shows it; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The state letter of process `pid` ('T': stopped) and of every process
// below it, by pid.
std::map<pid_t, char> states_below(pid_t pid) {
    std::map<pid_t, char> found;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        const std::string dir = "/proc/" + std::to_string(p);
        std::ifstream stat(dir + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        found[p] = line[line.rfind(')') + 2];
        for (const auto& task : std::filesystem::directory_iterator(dir + "/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) todo.push_back(child);
        }
    }
    return found;
}

// A run ends the moment the program that started it dies, however it dies:
// here a program (started without any reaper of ours around it, so nothing
// else could end what it started) starts a run (and pauses it, or not, or
// has its child keep the run's reaper stopped, so that the reaper cannot act
// on the program's end itself) and is then SIGKILLed.
class ProgramKilled : public testing::TestWithParam<const char*> {};

TEST_P(ProgramKilled, ARunEndsWhenTheProgramThatStartedItIsKilled) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const Command cmd = child_command({GetParam(), "120000", "sleep", "120000"});
    std::vector<std::string> strings{cmd.program};
    strings.insert(strings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t program = 0;
    ASSERT_EQ(::posix_spawn(&program, cmd.program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while ((line.empty() || line.back() != '\n') && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    ASSERT_FALSE(line.empty()) << "the program wrote no run id";
    const pid_t run = static_cast<pid_t>(std::stol(line));
    ASSERT_EQ(::kill(run, 0), 0) << "the run ended before the program was killed";
    // The run's reaper, so that a failing case leaves nothing of the run.
    const pid_t reaper = parent_of(run);
    ASSERT_NE(reaper, 0);

    ASSERT_EQ(::kill(program, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    // Ends within milliseconds; only a run that nothing ends comes near the guard.
    const auto guard = platform::monotonic_now() + std::chrono::seconds(30);
    while (::kill(run, 0) == 0 && platform::monotonic_now() < guard) platform::sleep_for(std::chrono::milliseconds(5));
    const bool still_running = ::kill(run, 0) == 0;
    if (still_running) {
        for (const auto& [pid, state] : states_below(reaper)) ::kill(pid, SIGKILL);
    }
    EXPECT_FALSE(still_running) << "the run outlived the program that started it";
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgramKilled,
                         testing::Values("spawn-tool-run", "spawn-paused-tool-run", "spawn-kept-stopped-tool-run"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             const std::string mode = i.param;
                             return mode == "spawn-tool-run" ? "running"
                                    : mode == "spawn-paused-tool-run" ? "paused"
                                                                      : "reaper_kept_stopped";
                         });

std::string states_text(const std::map<pid_t, char>& states) {
    std::string s;
    for (const auto& [pid, state] : states) s += std::to_string(pid) + ":" + state + " ";
    return s;
}

// A pause stops the child and the helpers it started in a session of their
// own, and returns once they have stopped: a line written to the child then
// is not echoed while the run is paused (nothing is there to be read, which
// is certain as nothing of the run runs), and is echoed after the resume,
// which lets them all go on at once.
class Pausing : public testing::TestWithParam<bool> {};

TEST_P(Pausing, StopsEveryProcessOfTheRunUntilResumed) {
    Command cmd = child_command({"fork-chain", "2", "echo"});
    cmd.in = cmd.out = Stdio::pipe;
    cmd.new_group = GetParam();
    Child child = spawn_ok(cmd);
    ASSERT_TRUE(child.stdin_pipe()->write_all("one\n"));
    ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "one\n");
    auto control = child.control();
    ASSERT_TRUE(control) << control.error().describe();

    ASSERT_TRUE(control.value().pause());
    const auto paused = states_below(static_cast<pid_t>(child.id()));
    EXPECT_EQ(paused.size(), 3u) << states_text(paused);
    for (const auto& [pid, state] : paused) EXPECT_EQ(state, 'T') << "process " << pid;
    ASSERT_TRUE(child.stdin_pipe()->write_all("two\n"));
    pollfd out{child.stdout_pipe()->native(), POLLIN, 0};
    EXPECT_EQ(::poll(&out, 1, 0), 0) << "the paused child echoed";

    ASSERT_TRUE(control.value().resume());
    const auto resumed = states_below(static_cast<pid_t>(child.id()));
    EXPECT_EQ(resumed.size(), 3u) << states_text(resumed);
    for (const auto& [pid, state] : resumed) EXPECT_NE(state, 'T') << "process " << pid;
    EXPECT_EQ(selftest::read_line(*child.stdout_pipe()), "two\n");

    child.stdin_pipe().reset();
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_TRUE(st.value().success()) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_EQ(child.leftovers()->count, 2u);
}

// A paused child that something else kills ends its run as any child's end
// does: the stopped helpers it left are ended (SIGKILL ends a stopped
// process) and counted, and the status is the child's own.
TEST_P(Pausing, WhatAPausedChildLeavesEndsWhenItIsKilled) {
    Command cmd = child_command({"fork-chain", "2", "write-out", "6f6b0a", "sleep", "120000"});
    cmd.out = Stdio::pipe;
    cmd.new_group = GetParam();
    Child child = spawn_ok(cmd);
    ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "ok\n");
    auto control = child.control();
    ASSERT_TRUE(control) << control.error().describe();
    ASSERT_TRUE(control.value().pause());
    // Stopped, so it has not ended and its id is still its own.
    ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), SIGKILL), 0);
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().signal, SIGKILL) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_EQ(child.leftovers()->count, 2u);
    auto rest = selftest::read_to_end(*child.stdout_pipe());
    EXPECT_TRUE(rest) << "a helper outlived the run: " << rest.error().describe();
}

INSTANTIATE_TEST_SUITE_P(Groups, Pausing, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "new_group" : "same_group"; });

// A process of a run can signal the run's reaper, as any process of its
// user: stop it, kill it, or stop it again and again. The run must still end
// whole and in bounded time, and the leftovers say what happened.
TEST(HarmedReaper, AStoppedReaperIsLetGoOnAndEndsTheRunAsUsual) {
    Command cmd = child_command({"fork-chain", "1", "stop-parent", "exit", "3"});
    cmd.out = Stdio::null;
    Child child = spawn_ok(cmd);
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().code, 3) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_EQ(child.leftovers()->count, 1u);
    EXPECT_TRUE(child.leftovers()->reaper_stopped);
    EXPECT_FALSE(child.leftovers()->reaper_lost);
}

// The reaper is killed: the program, the runs' subreaper, inherits what the
// run left and ends it. Other tests' stray helpers may be counted too.
TEST(HarmedReaper, WhatARunLeavesWhenItKillsItsReaperIsEndedByTheProgram) {
    Command cmd = child_command({"fork-chain", "2", "kill-parent", "exit", "3"});
    cmd.out = Stdio::pipe;
    Child child = spawn_ok(cmd);
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().signal, SIGKILL) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_TRUE(child.leftovers()->reaper_lost);
    EXPECT_GE(child.leftovers()->count, 2u);
    EXPECT_EQ(child.leftovers()->not_ended, 0u);
    // The chain held the output: its end means the chain has gone.
    auto rest = selftest::read_to_end(*child.stdout_pipe());
    EXPECT_TRUE(rest) << "a process of the run outlived it: " << rest.error().describe();
}

// Stopped again and again, the reaper may never get to end the run: a kill
// is then bounded all the same (the program kills the reaper and ends the
// run itself), and so are requests of a RunControl.
TEST(HarmedReaper, AKillEndsTheRunWhenItsReaperIsKeptStopped) {
    Command cmd = child_command({"keep-stopping-parent", "sleep", "120000"});
    cmd.out = Stdio::pipe;
    Child child = spawn_ok(cmd);
    auto control = child.control();
    ASSERT_TRUE(control) << control.error().describe();
    // Answered, or refused for want of an answer: either way it returns.
    (void)control.value().pause();
    ASSERT_TRUE(child.kill());
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().signal, SIGKILL) << st.value().describe();
    // The helper that kept stopping the reaper held the output.
    auto rest = selftest::read_to_end(*child.stdout_pipe());
    EXPECT_TRUE(rest) << "a process of the run outlived it: " << rest.error().describe();
    EXPECT_TRUE(control.value().kill()) << "a request after the end reaches nobody and succeeds";
}

// Whatever keeps a reaper from ending its run once asked (here this test
// holds it in a trace stop, which no SIGCONT ends), the wait for the run
// gives it ten seconds, then kills it and ends the run itself.
TEST(HarmedReaper, AReaperThatDoesNotEndTheRunInTimeIsKilledAndTheRunEndedForIt) {
    Command cmd = child_command({"fork-chain", "1", "write-out", "6f6b0a", "sleep", "120000"});
    cmd.out = Stdio::pipe;
    Child child = spawn_ok(cmd);
    ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "ok\n");
    const pid_t reaper = parent_of(static_cast<pid_t>(child.id()));
    ASSERT_NE(reaper, 0);
    if (::ptrace(PTRACE_SEIZE, reaper, nullptr, nullptr) != 0) {
        (void)child.kill();
        (void)child.wait(selftest::hang_guard());
        GTEST_SKIP() << "cannot trace the reaper here: " << std::strerror(errno);
    }
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, reaper, nullptr, nullptr), 0);
    ASSERT_TRUE(child.kill());
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().signal, SIGKILL) << st.value().describe();
    ASSERT_TRUE(child.leftovers());
    EXPECT_TRUE(child.leftovers()->reaper_lost);
    EXPECT_GE(child.leftovers()->count, 1u);
    auto out = selftest::read_to_end(*child.stdout_pipe());
    EXPECT_TRUE(out) << "a process of the run outlived it: " << out.error().describe();
}

// The reaper server, which starts every run's reaper, is a process of this
// program's user, so a tool can stop or kill it: a start lets a stopped one
// go on, and replaces one that has ended. Either way no process is left
// unreaped.
class HarmedReaperServer : public testing::TestWithParam<int> {};

TEST_P(HarmedReaperServer, TheNextStartStillStartsTheRun) {
    const int sig = GetParam();
    ASSERT_TRUE(run_child(child_command({"exit", "0"})));
    const pid_t server = reaper_server();
    ASSERT_NE(server, 0) << "no reaper server runs after a contained start";
    ASSERT_EQ(::kill(server, sig), 0);
    const auto children_before = children();
    Command cmd = child_command({"write-out", "6f6b", "exit", "3"});
    cmd.out = Stdio::pipe;
    auto r = run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r.value().out, "ok");
    EXPECT_EQ(r.value().status.code, 3);
    const pid_t now = reaper_server();
    ASSERT_NE(now, 0);
    if (sig == SIGKILL) {
        EXPECT_EQ(::kill(server, 0), -1) << "the killed server was not reaped";
    } else {
        EXPECT_EQ(now, server);
        EXPECT_NE(children()[std::to_string(server)], 'T') << "the stopped server was not let go on";
    }
    EXPECT_EQ(new_zombies(children_before, children()), 0U);
}

INSTANTIATE_TEST_SUITE_P(Signals, HarmedReaperServer, testing::Values(SIGSTOP, SIGKILL),
                         [](const testing::TestParamInfo<int>& i) { return std::string(::sigabbrev_np(i.param)); });

// The server killed with the request unread, made certain: it is stopped
// and its stop taken from the start's own check (so that nothing lets it go
// on), the start is seen waiting for the answer (so the request is in the
// server's socket), and only then is it killed. The request is lost with
// the server; no reaper was started for it, so the start asks a new server
// once, with the same descriptors.
TEST(HarmedReaperServer, KilledWithTheRequestUnreadTheStartAsksANewOne) {
    ASSERT_TRUE(run_child(child_command({"exit", "0"})));
    const pid_t server = reaper_server();
    ASSERT_NE(server, 0);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    siginfo_t seen{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(server), &seen, WSTOPPED), 0);
    ASSERT_EQ(seen.si_code, CLD_STOPPED);
    std::atomic<pid_t> starter{0};
    std::atomic<bool> finished{false};
    std::optional<platform::Result<selftest::ChildRun>> r;
    std::thread start([&] {
        starter = static_cast<pid_t>(::gettid());
        Command cmd = child_command({"write-out", "6f6b", "exit", "3"});
        cmd.out = Stdio::pipe;
        r = run_child(cmd);
        finished = true;
    });
    // The start is in its wait for the answer once its thread blocks in a
    // poll: nothing before the request is sent polls.
    while (!finished) {
        const pid_t tid = starter.load();
        if (tid != 0) {
            std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
            long number = -1;
            if (syscall_file >> number && (number == SYS_poll || number == SYS_ppoll)) break;
        }
        std::this_thread::yield();
    }
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    start.join();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << r->error().describe();
    EXPECT_EQ(r->value().out, "ok");
    EXPECT_EQ(r->value().status.code, 3);
    EXPECT_NE(reaper_server(), 0);
    EXPECT_EQ(::kill(server, 0), -1) << "the killed server was not reaped";
}

// end_start_helper() ends and reaps the server (a program that ends with
// _Exit calls it, so that nothing of it outlives it); a later start starts
// another, and descriptors stay as many as before.
TEST(ReaperServer, EndedOnRequestAndStartedAgainByTheNextRun) {
    ASSERT_TRUE(run_child(child_command({"exit", "0"})));
    const std::size_t fds = open_descriptors();
    const pid_t server = reaper_server();
    ASSERT_NE(server, 0);
    platform::end_start_helper();
    EXPECT_EQ(reaper_server(), 0);
    EXPECT_EQ(::kill(server, 0), -1) << "the ended server was not reaped";
    ASSERT_TRUE(run_child(child_command({"exit", "0"})));
    EXPECT_NE(reaper_server(), 0);
    EXPECT_EQ(open_descriptors(), fds);
}

// A run starts where this program is when it starts the run, with its umask
// and resource limits, not as they were when the reaper server started.
TEST(ProcessStart, TakesTheWorkingDirectoryUmaskAndLimitsOfTheMoment) {
    ASSERT_TRUE(run_child(child_command({"exit", "0"})));  // the server runs from before the changes
    auto dir = platform::create_temp_dir("platform_where_");
    ASSERT_TRUE(dir) << dir.error().describe();
    const std::string place = std::filesystem::canonical(dir.value()).string();
    const std::string saved_cwd = std::filesystem::current_path().string();
    rlimit core{}, fsize{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &fsize), 0);
    rlimit lower_core = core, lower_fsize = fsize;
    lower_core.rlim_cur = 0;
    lower_fsize.rlim_cur = 4096;
    if (lower_fsize.rlim_max != RLIM_INFINITY && lower_fsize.rlim_max < 4096) lower_fsize.rlim_cur = lower_fsize.rlim_max;
    ASSERT_EQ(::chdir(place.c_str()), 0);
    const mode_t saved_mask = ::umask(027);
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &lower_core), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower_fsize), 0);
    Command cmd = child_command({"where"});
    cmd.out = Stdio::pipe;
    auto r = run_child(cmd);
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    ::setrlimit(RLIMIT_CORE, &core);
    ::umask(saved_mask);
    EXPECT_EQ(::chdir(saved_cwd.c_str()), 0);
    platform::remove_all(dir.value());
    ASSERT_TRUE(r) << r.error().describe();
    const auto limit = [](const rlimit& l) { return std::to_string(l.rlim_cur) + "/" + std::to_string(l.rlim_max); };
    EXPECT_EQ(r.value().out, "cwd=" + place + "\numask=" + std::to_string(027) + "\ncore=" + limit(lower_core) +
                                 "\nfsize=" + limit(lower_fsize) + "\n");
}

// A RunControl request wakes a reaper that a process of the run stopped.
TEST(HarmedReaper, ARunWhoseReaperIsStoppedCanBePausedAndResumed) {
    Command cmd = child_command({"stop-parent", "write-out", "6f6b0a", "sleep", "120000"});
    cmd.out = Stdio::pipe;
    Child child = spawn_ok(cmd);
    ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "ok\n");
    auto control = child.control();
    ASSERT_TRUE(control) << control.error().describe();
    EXPECT_TRUE(control.value().pause());
    EXPECT_TRUE(control.value().resume());
    ASSERT_TRUE(control.value().kill());
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().signal, SIGKILL) << st.value().describe();
}

// Without a group and without containment, kill() ends the child alone: its
// grandchild runs on, holding the pipe until its own sleep ends.
TEST(ProcessGroup, UncontainedKillWithoutGroupEndsOnlyTheChild) {
    // The grandchild's sleep only has to outlast the wait and the short read
    // below (milliseconds here); four seconds leave room for a machine many
    // times slower, and are what the final drain waits for.
    Command cmd = child_command({"spawn-grandchild", "4000", "exit", "0"});
    cmd.out = Stdio::pipe;
    cmd.new_group = false;
    cmd.contain = false;
    Child child = spawn_ok(cmd);
    auto st = child.wait(selftest::hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    auto held = child.read_outputs(platform::monotonic_now() + std::chrono::milliseconds(200));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ErrorKind::TimedOut);
    auto drained = child.read_outputs(selftest::hang_guard());
    ASSERT_TRUE(drained) << drained.error().describe();
}

TEST(ProcessDescriptors, ParentEndsAreCloseOnExec) {
    Command cmd = child_command({"cat"});
    cmd.in = cmd.out = cmd.err = Stdio::pipe;
    Child child = spawn_ok(cmd);
    for (int fd : {child.stdin_pipe()->native(), child.stdout_pipe()->native(), child.stderr_pipe()->native()})
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    ASSERT_TRUE(child.read_outputs(selftest::hang_guard()));
    ASSERT_TRUE(child.wait(selftest::hang_guard()));
}

TEST(ProcessDescriptors, NoneLeftAfterRunsAndReleases) {
    const std::size_t before = open_descriptors();
    {
        Command cmd = child_command({"write-out", "6f6b", "exit", "0"});
        cmd.in = cmd.out = cmd.err = Stdio::pipe;
        auto r = run_child(cmd);  // waits with a deadline, so a pidfd is used
        ASSERT_TRUE(r) << r.error().describe();
        cmd.in = cmd.out = cmd.err = Stdio::null;
        ASSERT_TRUE(run_child(cmd));
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A run whose Child is let go of without a wait goes on (its reaper would
// end it if its control socket closed): exactly one descriptor stays held
// for it, and once the run has ended, a later start reaps it and closes that.
TEST(ProcessDescriptors, AReleasedRunHoldsOneUntilItHasEnded) {
    const std::size_t before = open_descriptors();
    pid_t pid = 0;
    {
        Command sleeper = child_command({"sleep", "120000"});
        sleeper.in = sleeper.out = sleeper.err = Stdio::pipe;
        Child released = spawn_ok(sleeper);
        EXPECT_FALSE(released.wait(platform::monotonic_now() + std::chrono::milliseconds(10)));
        EXPECT_EQ(open_descriptors(), before + 4);  // three pipes and the control socket
        pid = static_cast<pid_t>(released.id());
    }
    EXPECT_EQ(open_descriptors(), before + 1);
    ASSERT_EQ(::kill(pid, 0), 0) << "the released run did not go on";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Its reaper ends as soon as the child has died; each start looks.
    const auto guard = selftest::hang_guard();
    while (open_descriptors() != before && platform::monotonic_now() < guard) {
        ASSERT_TRUE(run_child(child_command({"exit", "0"})));
    }
    EXPECT_EQ(open_descriptors(), before);
}

struct FailedStartCase {
    const char* name;
    std::function<std::string(const std::string& dir)> make_program;
    ErrorKind kind;
    int code;
};

class ProcessFailedStart : public testing::TestWithParam<FailedStartCase> {
protected:
    void SetUp() override {
        auto d = platform::create_temp_dir("platform_test_");
        ASSERT_TRUE(d) << d.error().describe();
        dir_ = d.value();
    }
    void TearDown() override { platform::remove_all(dir_); }
    std::string dir_;
};

TEST_P(ProcessFailedStart, ReportsTheOsErrorAndLeaksNothing) {
    const std::string program = GetParam().make_program(dir_);
    Command cmd = child_command({"argv"});
    cmd.program = program;
    cmd.in = cmd.out = cmd.err = Stdio::pipe;
    const std::size_t fds = open_descriptors();
    const auto children_before = children();
    auto c = Child::spawn(cmd);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), GetParam().kind) << c.error().describe();
    EXPECT_EQ(c.error().os_code(), GetParam().code);
    EXPECT_EQ(c.error().message(), ::strerror(GetParam().code));
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(new_zombies(children_before, children()), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessFailedStart,
    testing::Values(
        FailedStartCase{"missing", [](const std::string& d) { return platform::join_path(d, "nothing"); },
                        ErrorKind::NotFound, ENOENT},
        FailedStartCase{"not_executable",
                        [](const std::string& d) {
                            const std::string p = platform::join_path(d, "plain.txt");
                            if (!platform::write_file(p, "#!/bin/sh\nexit 0\n")) throw std::runtime_error("write");
                            ::chmod(p.c_str(), 0644);
                            return p;
                        },
                        ErrorKind::PermissionDenied, EACCES},
        FailedStartCase{"directory", [](const std::string& d) { return d; }, ErrorKind::PermissionDenied, EACCES}),
    [](const testing::TestParamInfo<FailedStartCase>& i) { return std::string(i.param.name); });

TEST(ProcessFailedStart, NulByteInAnArgumentIsRefusedBeforeAnythingOpens) {
    Command cmd = child_command({"argv", std::string("a\0b", 3)});
    cmd.out = Stdio::pipe;
    const std::size_t fds = open_descriptors();
    auto c = Child::spawn(cmd);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(open_descriptors(), fds);
}

TEST(ProcessEnvBlock, IsOursWithTheChangesAppliedAndOneEntryPerName) {
    selftest::set_env("PLATFORM_TEST_REPLACED", "old");
    Command cmd = child_command({"env-all"});
    cmd.out = Stdio::pipe;
    cmd.env = {{"PLATFORM_TEST_REPLACED", "a"}, {"PLATFORM_TEST_EMPTY", ""}, {"PLATFORM_TEST_REPLACED", "b=c"}};
    auto r = run_child(cmd);
    ASSERT_TRUE(r) << r.error().describe();

    std::vector<std::string> got;
    std::string_view out = r.value().out;
    while (!out.empty()) {
        const auto colon = out.find(':');
        ASSERT_NE(colon, std::string_view::npos);
        const std::size_t len = std::stoul(std::string(out.substr(0, colon)));
        got.emplace_back(out.substr(colon + 1, len));
        out.remove_prefix(colon + 1 + len + 1);
    }
    std::vector<std::string> expected;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("PLATFORM_TEST_REPLACED=", 0) != 0) expected.emplace_back(*e);
    expected.push_back("PLATFORM_TEST_EMPTY=");
    expected.push_back("PLATFORM_TEST_REPLACED=b=c");
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}
