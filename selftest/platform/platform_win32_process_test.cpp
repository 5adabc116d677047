// Child processes on Windows: the command line and environment as the child
// sees them, which handles it inherits, job objects and exit codes.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/detail/wide_win32.hpp"
#include "selftest/support/test_support.hpp"

using platform::Child;
using platform::Command;
using platform::ErrorKind;
using platform::Stdio;
using namespace std::chrono_literals;

namespace {

// The child program, built next to this test.
std::string child_program() {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring self(buf, n);
    return platform::detail::to_utf8(self.substr(0, self.find_last_of(L"\\/") + 1) + L"selftest_child.exe");
}

Command child_command(std::vector<std::string> args) {
    Command cmd;
    cmd.program = child_program();
    cmd.args = std::move(args);
    cmd.out = Stdio::pipe;
    cmd.err = Stdio::pipe;
    return cmd;
}

using selftest::hang_guard;

Child spawn_ok(const Command& cmd) {
    auto child = Child::spawn(cmd);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().describe());
    return std::move(child).value();
}

using platform::Finished;

Finished run(const Command& cmd) {
    auto r = selftest::run_child(cmd);
    if (!r) throw std::runtime_error("run failed: " + r.error().describe());
    return std::move(r).value();
}

// Parses the child's "<length>:<bytes>\n" items.
std::vector<std::string> items(const std::string& s) {
    std::vector<std::string> out;
    std::size_t p = 0;
    while (p < s.size()) {
        const std::size_t colon = s.find(':', p);
        const std::size_t len = std::stoul(s.substr(p, colon - p));
        out.push_back(s.substr(colon + 1, len));
        p = colon + 1 + len + 1;
    }
    return out;
}

// The child's environment entries whose name is `name`, compared without
// letter case.
std::vector<std::string> entries_named(const std::string& env_all, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : items(env_all)) {
        const auto eq = e.find('=', 1);
        if (eq == name.size() && ::_strnicmp(e.c_str(), name.c_str(), name.size()) == 0) found.push_back(e);
    }
    return found;
}

TEST(ChildEnvironment, NamesDifferingInCaseAreOneVariableAndTheLaterWins) {
    Command cmd = child_command({"env-all"});
    cmd.env = {{"home", "first"}, {"HOME", "second"}};
    const Finished r = run(cmd);
    EXPECT_EQ(entries_named(r.out, "HOME"), std::vector<std::string>{"HOME=second"});
}

TEST(ChildEnvironment, InheritedVariableIsOverriddenThroughAnotherCase) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"Platform_Win32_Inherited", L"parent"));
    Command cmd = child_command({"env-all"});
    cmd.env = {{"PLATFORM_WIN32_INHERITED", "child"}};
    const Finished r = run(cmd);
    ::SetEnvironmentVariableW(L"Platform_Win32_Inherited", nullptr);
    EXPECT_EQ(entries_named(r.out, "PLATFORM_WIN32_INHERITED"),
              std::vector<std::string>{"PLATFORM_WIN32_INHERITED=child"});
}

TEST(ChildEnvironment, InheritedVariablesArriveUnchanged) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PLATFORM_WIN32_KEPT", L"a=b;c"));
    Command cmd = child_command({"env-all"});
    cmd.env = {{"PLATFORM_WIN32_OTHER", "x"}};
    const Finished r = run(cmd);
    ::SetEnvironmentVariableW(L"PLATFORM_WIN32_KEPT", nullptr);
    EXPECT_EQ(entries_named(r.out, "PLATFORM_WIN32_KEPT"), std::vector<std::string>{"PLATFORM_WIN32_KEPT=a=b;c"});
    EXPECT_EQ(entries_named(r.out, "PLATFORM_WIN32_OTHER"), std::vector<std::string>{"PLATFORM_WIN32_OTHER=x"});
}

TEST(HandleInheritance, ALaterChildDoesNotKeepAnEarlierChildsPipesOpen) {
    Child first = spawn_ok(child_command({"sleep", "300", "write-out", "6f6b"}));
    // Started while the first child's pipes are open here; it outlives the
    // first by far.
    Command sleeper_cmd = child_command({"sleep", "60000"});
    sleeper_cmd.in = Stdio::pipe;
    Child sleeper = spawn_ok(sleeper_cmd);
    auto outputs = first.read_outputs(platform::monotonic_now() + 30s);
    (void)sleeper.kill();
    (void)sleeper.wait(hang_guard());
    ASSERT_TRUE(outputs) << outputs.error().describe();
    EXPECT_EQ(outputs.value().out, "ok");
    ASSERT_TRUE(first.wait(hang_guard()));
}

TEST(HandleInheritance, AFailedStartLeavesNoHandleBehind) {
    Command cmd = child_command({});
    cmd.program += "-missing.exe";
    cmd.in = Stdio::pipe;
    cmd.out = Stdio::pipe;
    cmd.err = Stdio::null;
    DWORD before = 0, after = 0;
    // Warm up: the first start loads what every later one reuses.
    (void)Child::spawn(cmd);
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &before));
    for (int i = 0; i < 20; ++i) {
        auto c = Child::spawn(cmd);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind(), ErrorKind::NotFound);
    }
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);
}

// Reads the "ok" the child writes once its grandchild has been started.
void await_ok(Child& child) {
    std::string got;
    char buf[2];
    while (got.size() < 2) {
        auto n = child.stdout_pipe()->read(buf, 2 - got.size());
        if (!n) throw std::runtime_error("read failed: " + n.error().describe());
        if (n.value() == 0) throw std::runtime_error("the child's output ended early");
        got.append(buf, n.value());
    }
    if (got != "ok") throw std::runtime_error("unexpected output: " + got);
}

TEST(JobObject, KillEndsTheGrandchildAndReleasesTheSharedPipe) {
    Child child = spawn_ok(child_command({"spawn-grandchild", "120000", "write-out", "6f6b", "sleep", "120000"}));
    await_ok(child);
    ASSERT_TRUE(child.kill());
    auto outputs = child.read_outputs(platform::monotonic_now() + 30s);
    ASSERT_TRUE(outputs) << outputs.error().describe();
    auto status = child.wait(hang_guard());
    ASSERT_TRUE(status);
    EXPECT_EQ(static_cast<std::uint32_t>(status.value().code.value_or(0)), platform::kill_exit_code);
    EXPECT_TRUE(status.value().ended_by_kill());
}

TEST(JobObject, UncontainedChildOutsideAGroupIsKilledAloneAndItsGrandchildRunsOn) {
    // The grandchild's sleep only has to outlast the start, the kill and the
    // short read below (a few hundred milliseconds under wine); ten seconds
    // leave room for a machine many times slower.
    Command cmd = child_command({"spawn-grandchild", "10000", "write-out", "6f6b", "sleep", "120000"});
    cmd.new_group = false;
    cmd.contain = false;
    Child child = spawn_ok(cmd);
    await_ok(child);
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(hang_guard()));
    // The grandchild still holds the pipe until its own sleep ends.
    auto held = child.read_outputs(platform::monotonic_now() + 200ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ErrorKind::TimedOut);
    auto drained = child.read_outputs(hang_guard());
    ASSERT_TRUE(drained) << drained.error().describe();
}

// The child plays the program: it starts a tool run in a job of its own
// (and pauses it, or not), releases it and is then killed alone, with no
// chance to clean up.
class ProgramKilled : public testing::TestWithParam<const char*> {};

TEST_P(ProgramKilled, AToolRunEndsWithTheProgramThatStartedItEvenWhenThatIsKilled) {
    Command cmd = child_command({GetParam(), "120000", "sleep", "120000"});
    // In no job, so that the kill ends the program alone.
    cmd.new_group = false;
    cmd.contain = false;
    Child program = spawn_ok(cmd);
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        auto n = program.stdout_pipe()->read(&c, 1);
        ASSERT_TRUE(n) << n.error().describe();
        ASSERT_EQ(n.value(), 1u) << "the output ended after: " << line;
        line += c;
    }
    const DWORD tool_run_id = static_cast<DWORD>(std::stoul(line));
    HANDLE tool_run = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, tool_run_id);
    ASSERT_NE(tool_run, nullptr) << platform::Error::last_os_error().describe();
    EXPECT_EQ(::WaitForSingleObject(tool_run, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended before the kill";

    ASSERT_TRUE(program.kill());
    ASSERT_TRUE(program.wait(hang_guard()));
    const DWORD ended = ::WaitForSingleObject(tool_run, 10000);
    ::TerminateProcess(tool_run, 1);
    ::CloseHandle(tool_run);
    EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0)) << "the tool run outlived the killed program by 10 s";
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgramKilled, testing::Values("spawn-tool-run", "spawn-paused-tool-run"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "spawn-tool-run" ? "running" : "paused";
                         });

// Whether this runs under wine, whose access checks give an object's owner
// the right to read and rewrite its access list whatever the list says:
// wine knows no OWNER RIGHTS entry.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// "name=value name=value ...\n" as a map.
std::map<std::string, std::string> fields(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

// The child plays the program and its run plays a hostile tool, which
// tries to open the program for its handles (the job's among them), and
// with a copy of the job handle (as one that got it anyway would hold it)
// to let processes break away or to clear kill-on-close, directly or
// through a copy with more rights. Each try is refused, and the run still
// ends with the program. Under wine the owner's rights to rewrite an access
// list are granted however the list reads; on Windows the OWNER RIGHTS
// entry takes them away.
TEST(HostileTool, CanNeitherCopyTheProgramsHandlesNorLoosenItsJob) {
    Command cmd = child_command({"spawn-hostile-tool-run", "120000", "sleep", "120000"});
    cmd.new_group = false;
    cmd.contain = false;
    Child program = spawn_ok(cmd);
    const std::string line = selftest::read_line(*program.stdout_pipe());
    auto got = fields(line);
    ASSERT_EQ(got.count("pid"), 1u) << "the run said: " << line;
    constexpr const char* refused = "5";  // ERROR_ACCESS_DENIED
    EXPECT_EQ(got["open-dup-handle"], refused) << line;
    EXPECT_EQ(got.count("copy-program-job"), 0u) << line;
    EXPECT_EQ(got["open-all"], refused) << line;
    EXPECT_EQ(got["open-wait"], "0") << line;
    EXPECT_EQ(got["set-breakaway"], refused) << line;
    EXPECT_EQ(got["set-no-kill"], refused) << line;
    EXPECT_EQ(got["copy-all"], refused) << line;
    EXPECT_EQ(got["copy-set-attributes"], refused) << line;
    EXPECT_EQ(got["start-breakaway"], refused) << line;
    EXPECT_EQ(got["start-breakaway-at-last"], refused) << line;
    const char* owner_may_rewrite = under_wine() ? "0" : refused;
    EXPECT_EQ(got["open-write-dac"], owner_may_rewrite) << line;
    EXPECT_EQ(got["copy-write-dac"], owner_may_rewrite) << line;

    const DWORD tool_run_id = static_cast<DWORD>(std::stoul(got["pid"]));
    HANDLE tool_run = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, tool_run_id);
    ASSERT_NE(tool_run, nullptr) << platform::Error::last_os_error().describe();
    EXPECT_EQ(::WaitForSingleObject(tool_run, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended before the kill";
    ASSERT_TRUE(program.kill());
    ASSERT_TRUE(program.wait(hang_guard()));
    const DWORD ended = ::WaitForSingleObject(tool_run, 10000);
    ::TerminateProcess(tool_run, 1);
    ::CloseHandle(tool_run);
    EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0)) << "the tool run outlived the killed program by 10 s";
}

// The suspend count of every thread of process `pid` and of the processes
// it started (each count found by suspending the thread once more and
// resuming it at once), and in `processes` how many processes there were.
std::vector<DWORD> suspend_counts(DWORD pid, std::size_t& processes) {
    std::vector<DWORD> pids{pid};
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no snapshot");
    PROCESSENTRY32W process{};
    process.dwSize = sizeof process;
    for (BOOL more = ::Process32FirstW(snapshot, &process); more; more = ::Process32NextW(snapshot, &process))
        if (process.th32ParentProcessID == pid) pids.push_back(process.th32ProcessID);
    processes = pids.size();
    std::vector<DWORD> counts;
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = ::Thread32First(snapshot, &thread); more; more = ::Thread32Next(snapshot, &thread)) {
        if (std::find(pids.begin(), pids.end(), thread.th32OwnerProcessID) == pids.end()) continue;
        HANDLE h = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread.th32ThreadID);
        if (h == nullptr) continue;
        counts.push_back(::SuspendThread(h));
        ::ResumeThread(h);
        ::CloseHandle(h);
    }
    ::CloseHandle(snapshot);
    return counts;
}

// A pause suspends every thread of the child and of the helper it started
// (in its job), and returns once they are: a line written to the child then
// is not echoed while the run is paused (nothing is there to be read, which
// is certain as no thread of the run runs), and is echoed after the resume,
// which leaves no thread suspended.
TEST(RunControl, PauseSuspendsEveryThreadOfTheRunUntilResumed) {
    Command cmd = child_command({"spawn-grandchild", "120000", "echo"});
    cmd.in = Stdio::pipe;
    Child child = spawn_ok(cmd);
    ASSERT_TRUE(child.stdin_pipe()->write_all("one\n"));
    ASSERT_EQ(selftest::read_line(*child.stdout_pipe()), "one\n");
    auto control = child.control();
    ASSERT_TRUE(control) << control.error().describe();

    ASSERT_TRUE(control.value().pause());
    std::size_t processes = 0;
    const std::vector<DWORD> paused = suspend_counts(child.id(), processes);
    EXPECT_EQ(processes, 2u);
    ASSERT_FALSE(paused.empty());
    for (const DWORD count : paused) EXPECT_GE(count, 1u);
    ASSERT_TRUE(child.stdin_pipe()->write_all("two\n"));
    DWORD available = 0;
    ASSERT_TRUE(::PeekNamedPipe(child.stdout_pipe()->native(), nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 0u) << "the paused child echoed";

    ASSERT_TRUE(control.value().resume());
    const std::vector<DWORD> resumed = suspend_counts(child.id(), processes);
    EXPECT_EQ(processes, 2u);
    for (const DWORD count : resumed) EXPECT_EQ(count, 0u);
    EXPECT_EQ(selftest::read_line(*child.stdout_pipe()), "two\n");

    child.stdin_pipe().reset();
    auto st = child.wait(hang_guard());
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st.value().code, 0);
}

TEST(JobObject, OutputWrittenBeforeAKillCanStillBeRead) {
    // A line the child wrote just before it was ended must not be lost: the
    // pipe keeps what was written until it is read.
    // The child writes stderr first: once "ok" is here, both writes are done.
    Child child = spawn_ok(child_command({"write-err", "4552520a", "write-out", "6f6b", "sleep", "120000"}));
    await_ok(child);
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(hang_guard()));
    auto outputs = child.read_outputs(hang_guard());
    ASSERT_TRUE(outputs) << outputs.error().describe();
    EXPECT_EQ(outputs.value().err, "ERR\n");
}

TEST(ExitCode, StillActiveValueIsAnExitCodeLikeAnyOther) {
    // 259 is STILL_ACTIVE: a status check by exit code alone would take this
    // ended child for a running one.
    Child child = spawn_ok(child_command({"exit", "259"}));
    std::optional<platform::ExitStatus> ended;
    const auto guard = hang_guard();
    while (!ended && platform::monotonic_now() < guard) {
        auto st = child.try_wait();
        ASSERT_TRUE(st) << st.error().describe();
        ended = st.value();
        if (!ended) platform::sleep_for(5ms);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 259);
    auto status = child.wait(hang_guard());
    ASSERT_TRUE(status);
    EXPECT_EQ(status.value().code, 259);
}

TEST(ExitCode, CrashStatusIsDescribedInHex) {
    platform::ExitStatus st{static_cast<int>(0xC0000005u), 0};
    EXPECT_EQ(st.describe(), "exit code -1073741819 (0xc0000005)");
    const platform::ExitStatus plain{3, 0};
    EXPECT_EQ(plain.describe(), "exit code 3");
}

}  // namespace
