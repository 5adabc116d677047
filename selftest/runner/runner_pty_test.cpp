// POSIX only: the runner's report on a terminal (colour by default) and on a
// standard output that refuses writes (/dev/full).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "selftest/runner/runner_golden_support.hpp"

extern char** environ;

namespace {

const std::string demo = DEMO_RUNNER_EXE;

struct PtyRun {
    int exit_code = -1;
    std::string out;  // what reached the terminal, without the carriage returns it adds
    std::string err;
};

// Runs the demo with `stdout_path` (a terminal, or a file such as /dev/full)
// as its standard output and a pipe as its standard error.
PtyRun run_with_stdout(const std::string& stdout_path, int terminal_master,
                       std::vector<std::string> args) {
    PtyRun result;
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;

    std::vector<std::string> argv_text{demo};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    ::setenv("TEST_NOCAPTURE", "0", 1);
    ::setenv("TEST_THREADS", "2", 1);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_NOCTTY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, demo.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(err_pipe[0]);
        return result;
    }

    // The terminal's output is read while the child runs, so it never blocks
    // on a full terminal buffer; EIO means its last writer has gone.
    char buf[4096];
    if (terminal_master >= 0) {
        for (;;) {
            const ssize_t n = ::read(terminal_master, buf, sizeof buf);
            if (n > 0) result.out.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
    }
    for (;;) {
        const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
        if (n > 0) result.err.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    std::erase(result.out, '\r');
    return result;
}

PtyRun run_on_terminal(std::vector<std::string> args) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        if (master >= 0) ::close(master);
        return {};
    }
    const std::string slave = ::ptsname(master);
    PtyRun r = run_with_stdout(slave, master, std::move(args));
    ::close(master);
    return r;
}

struct TerminalCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

const std::string green_ok = "\x1b[32mok\x1b[0m";

class RunnerOnTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(RunnerOnTerminal, ColourFollowsMode) {
    const PtyRun r = run_on_terminal(GetParam().args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(golden::mask(r.out), GetParam().out);
    EXPECT_EQ(r.err, "");
}

std::string passes_run(const std::string& ok) {
    return "\nrunning 1 test\ntest passes ... " + ok + "\n\ntest result: " + ok +
           ". 1 passed; 0 failed; 0 ignored; 0 measured; 17 filtered out; finished in <s>s\n\n";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RunnerOnTerminal,
    ::testing::Values(
        TerminalCase{"default_colours_on_a_terminal", {"--exact", "passes"}, passes_run(green_ok)},
        TerminalCase{"always", {"--color", "always", "--exact", "passes"}, passes_run(green_ok)},
        TerminalCase{"never", {"--color", "never", "--exact", "passes"}, passes_run("ok")},
        TerminalCase{"default_without_capture_has_no_colour",
                     {"--no-capture", "--exact", "passes"}, passes_run("ok")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunnerOnTerminalFailure, FailedInRed) {
    const PtyRun r = run_on_terminal({"--exact", "fail_plain"});
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.out.find("test fail_plain ... \x1b[31mFAILED\x1b[0m\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test result: \x1b[31mFAILED\x1b[0m. 0 passed"), std::string::npos) << r.out;
}

// A full device refuses every write: the runner says so on stderr with the
// system's description, and ends with 101.
TEST(RunnerWriteFailure, ReportAndListingErrorsGoToStderr) {
    const std::string no_space = platform::Error::os(ENOSPC).describe();
    const PtyRun run = run_with_stdout("/dev/full", -1, {"--exact", "passes"});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err, "error: " + no_space + "\n");

    const PtyRun list = run_with_stdout("/dev/full", -1, {"--list"});
    EXPECT_EQ(list.exit_code, 101);
    EXPECT_EQ(list.err, "error: io error when listing tests: " + no_space + "\n");
}

}  // namespace
