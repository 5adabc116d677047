// What the program ends and what it never touches, seen from outside: the
// built program runs against the reference tool or the misbehaving stand-in,
// started here directly with posix_spawn. No reaper of ours stands around
// it, so whatever it leaves running stays visible here (and nothing but the
// program itself can end what its tool runs start).
//
// The program must never signal a process it did not start, must end
// everything its tool runs start (however deep, in whatever session) by the
// time it ends, and must end its tool runs within moments of being killed
// outright.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "scenario_support.hpp"
#include "selftest/support/golden.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace scenario;

using Env = std::vector<std::pair<std::string, std::string>>;

// A temporary directory for one case: the program's TMPDIR (which every
// process of its runs has in its environment, so they can be found by it),
// its output files, and the stand-in's announcements.
class Sandbox {
public:
    Sandbox() {
        auto base = platform::create_temp_dir("containment_");
        if (!base) throw std::runtime_error(base.error().describe());
        base_ = base.value();
        for (const std::string& dir : {tmp(), announced()}) {
            if (!platform::create_dirs(dir)) throw std::runtime_error("cannot create " + dir);
        }
    }
    ~Sandbox() {
        // A failing case may have left processes of its runs behind: they
        // are ended here, so that no failure leaves the machine busy.
        end_processes_mentioning(tmp());
        platform::remove_all(base_);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::string path(const std::string& name) const { return platform::join_path(base_, name); }
    std::string tmp() const { return path("tmp"); }
    std::string announced() const { return path("announced"); }
    bool was_announced(const std::string& what) const { return fs::exists(platform::join_path(announced(), what)); }

    // The sandbox's settings for the program on top of the inherited
    // environment, then `extra`.
    Env env(Env extra) const {
        Env env = {{"TMPDIR", tmp()},      {"MISBEHAVE", ""},         {"MISBEHAVE_ANNOUNCE", announced()},
                   {"BRELK_FAULT", ""},    {"TEST_BACKTRACE", "0"},   {"TEST_NOCAPTURE", "0"}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    static void end_processes_mentioning(const std::string& marker) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "environ", std::ios::binary);
            const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (all.find(marker) != std::string::npos) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        }
    }

private:
    std::string base_;
};

// Starts `argv` directly: stdin the null device, stdout and stderr into the
// files `out` and `err`, the environment ours with `env` applied.
pid_t launch(std::vector<std::string> argv, const Env& env, const std::string& out, const std::string& err,
             bool own_group = false) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    // Applied in order: a later setting of a name replaces an earlier one.
    for (const auto& [name, value] : env) {
        std::erase_if(env_strings, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A group of its own (its id the program's), as a CI runner starts a job.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    if (own_group) {
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + ::strerror(rc));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The exit status of the program `pid`, once it has ended; nothing when it
// has not ended within a guard long past any sane run (it is then killed,
// so that a hang fails the case instead of holding the test run).
std::optional<int> wait_within_guard(pid_t pid) {
    const auto guard = platform::monotonic_now() + std::chrono::seconds(90);
    for (;;) {
        int status = 0;
        const pid_t seen = ::waitpid(pid, &status, WNOHANG);
        if (seen == pid) return status;
        if (seen < 0 && errno != EINTR) return std::nullopt;
        if (platform::monotonic_now() >= guard) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            wait_for(pid);
            return std::nullopt;
        }
        platform::sleep_for(std::chrono::milliseconds(5));
    }
}

// The children of process `pid` (every thread's), from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (long child = 0; list >> child;) found.push_back(static_cast<pid_t>(child));
    }
    return found;
}

std::string read_all(const std::string& path) {
    auto bytes = platform::read_file(path);
    return bytes ? bytes.value() : std::string();
}

// Waits until `done()` holds or a guard long past any sane time runs out.
template <class F>
bool eventually(F done) {
    const auto guard = platform::monotonic_now() + std::chrono::seconds(30);
    while (!done() && platform::monotonic_now() < guard) platform::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// `bash -c 'logger & exec program'` makes the logger the program's child
// from the start. The program's tool runs must never reach it.
TEST(Containment, NeverEndsAProcessItDidNotStart) {
    Sandbox box;
    const std::string pid_file = box.path("bystander.pid");
    const pid_t shell = launch({"/bin/sh", "-c", "sleep 300 & echo $! > \"$1\"; exec \"$0\"", RACE_PROGRAM, pid_file},
                               box.env({}), box.path("out"), box.path("err"));
    const int status = wait_for(shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    golden::expect_outputs("scenario", "healthy", read_all(box.path("out")), read_all(box.path("err")));

    const std::string pid_text = read_all(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const pid_t bystander = static_cast<pid_t>(std::stol(pid_text));
    // Still there, and still the sleep that the shell started.
    EXPECT_EQ(read_all("/proc/" + std::to_string(bystander) + "/cmdline"), std::string("sleep\0" "300\0", 10))
        << "the program ended a process it did not start";
}

// Unmounts, lazily, every mount below `dir` that is still there when the
// case ends, deepest first, so that a case leaves the machine as it found
// it however it ended.
class UnmountOnExit {
public:
    explicit UnmountOnExit(std::string dir) : prefix_(std::move(dir) + "/") {}
    ~UnmountOnExit() { unmount_all(); }
    UnmountOnExit(const UnmountOnExit&) = delete;
    UnmountOnExit& operator=(const UnmountOnExit&) = delete;

    // The mount points below the directory, from /proc/self/mountinfo (its
    // fifth field; these paths hold no character it escapes).
    std::vector<std::string> mounts() const {
        std::vector<std::string> found;
        std::ifstream info("/proc/self/mountinfo");
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string id, parent, dev, root, point;
            if (fields >> id >> parent >> dev >> root >> point && point.rfind(prefix_, 0) == 0) {
                found.push_back(point);
            }
        }
        return found;
    }

    void unmount_all() const {
        std::vector<std::string> points = mounts();
        std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH);
    }

private:
    std::string prefix_;
};

// A tool run as root that bind-mounts a folder from outside into its home
// (`mount --bind $OUT $HOME/mnt`; with `/` as $OUT the removal would be
// `rm -rf /`). The home's removal stops at the mount point and names it,
// and so does every later run's sweep of the home, which stays with its
// owner file; nothing in the folder is touched. Once it is unmounted, the
// next run removes the home.
TEST(Containment, AFolderBindMountedIntoTheHomeIsNeverRemovedFrom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for the stand-in to bind-mount a folder into its home";
    Sandbox box;
    const UnmountOnExit unmount(box.tmp());
    const std::string outside = box.path("outside");
    const std::string deep = platform::join_path(outside, "sub");
    ASSERT_TRUE(platform::create_dirs(deep));
    ASSERT_TRUE(platform::write_file(platform::join_path(outside, "keep.txt"), "keep"));
    ASSERT_TRUE(platform::write_file(platform::join_path(deep, "deep.txt"), "deep"));
    const std::string probe = platform::join_path(box.tmp(), "probe");
    ASSERT_TRUE(platform::create_dirs(probe));
    if (::mount(outside.c_str(), probe.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    ASSERT_EQ(::umount2(probe.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(platform::remove_all(probe).complete());
    const auto outside_intact = [&] {
        return read_all(platform::join_path(outside, "keep.txt")) == "keep" &&
               read_all(platform::join_path(deep, "deep.txt")) == "deep";
    };

    const pid_t first = launch({RACE_PROGRAM_MISBEHAVING},
                               box.env({{"MISBEHAVE", "bind-mount"}, {"MISBEHAVE_TARGET", outside}}),
                               box.path("out"), box.path("err"));
    const int status = wait_for(first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    golden::expect_stdout("scenario", "healthy", read_all(box.path("out")));
    EXPECT_TRUE(outside_intact()) << "the removal of the home removed files of the folder mounted in it";
    std::vector<std::string> left = entries(box.tmp());
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u) << "the home and its owner file stay";
    EXPECT_EQ(left[1], left[0] + ".lock");
    const std::string mnt = platform::join_path(platform::join_path(box.tmp(), left[0]), "mnt");
    ASSERT_EQ(unmount.mounts(), std::vector<std::string>{mnt}) << "the stand-in's mount is not where it should be";
    const std::string named = mnt + "\": Other: a mount point (another file system, or another place bind-mounted "
                                    "here): left as it is, and nothing below it touched";
    const std::string err = read_all(box.path("err"));
    EXPECT_EQ(err.rfind("warning: the home was not removed completely; left behind:\n  \"" + named + "\n", 0), 0u)
        << err;

    const pid_t second = launch({RACE_PROGRAM}, box.env({}), box.path("out"), box.path("err"));
    const int again = wait_for(second);
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "status " << again;
    EXPECT_TRUE(outside_intact()) << "the later run's sweep removed files of the folder mounted in the home";
    EXPECT_NE(read_all(box.path("err")).find("an earlier run left could not be removed; its owner file stays, so "
                                             "the next run tries again; left behind:\n  \"" + named + "\n"),
              std::string::npos)
        << read_all(box.path("err"));
    std::vector<std::string> still = entries(box.tmp());
    std::sort(still.begin(), still.end());
    EXPECT_EQ(still, left);

    unmount.unmount_all();
    const int last = wait_for(launch({RACE_PROGRAM}, box.env({}), box.path("out"), box.path("err")));
    EXPECT_TRUE(WIFEXITED(last) && WEXITSTATUS(last) == 0) << "status " << last;
    golden::expect_outputs("scenario", "healthy", read_all(box.path("out")), read_all(box.path("err")));
    EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{}) << "the unmounted home goes with its owner file";
    EXPECT_TRUE(outside_intact());
}

// A tool that moves its home elsewhere in the temporary directory: the
// directory is found there by its identity and removed, and the program
// says where it was found.
TEST(Containment, AHomeTheToolMovedIsRemovedWhereItWentAndNamed) {
    Sandbox box;
    const pid_t program =
        launch({RACE_PROGRAM_MISBEHAVING}, box.env({{"MISBEHAVE", "move-home"}}), box.path("out"), box.path("err"));
    const int status = wait_for(program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    golden::expect_stdout("scenario", "healthy", read_all(box.path("out")));
    const std::string err = read_all(box.path("err"));
    const std::string moved = "\" to \"" + platform::join_path(box.tmp(), "moved-home") +
                              "\" in the temporary directory; the program removed it there\n";
    const std::string said = "note: the tool moved its home \"" + platform::join_path(box.tmp(), "stream_hook_race_");
    EXPECT_EQ(err.rfind(said, 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(moved)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{});
}

// A stand-in whose runs leave processes behind. Each case's processes must
// all be gone when the program has ended, and the program says what it ended
// on stderr after the report.
struct LeftBehind {
    const char* name;
    const char* misbehave;  // MISBEHAVE
    const char* golden;     // the expected report, or null when the count varies
    bool as_other_user = false;  // its processes run as a user of their own (see bomb_user)
    const char* helper_name = "";  // MISBEHAVE_HELPER_NAME
};

void PrintTo(const LeftBehind& c, std::ostream* os) { *os << c.name; }

const LeftBehind left_behind_cases[] = {
    // A daemon the listener needs lives as long as the listener's run: the
    // send and hook-check runs that end meanwhile do not end it.
    {"daemon_helper", "daemon-helper", "daemon_helper"},
    // A helper with a worker child, started as the listener ends: the
    // worker comes to the run's reaper only once its parent has been killed.
    {"exit_helper", "exit-helper", "exit_helper"},
    // The same helper naming itself with bytes that are no text (DEL, a
    // broken UTF-8 sequence, a C1 control that starts a terminal's control
    // sequence): the note shows the name's quoted form.
    {"odd_helper_name", "exit-helper", "odd_helper_name", false, "odd\x7f\xe9\x9b[2J\xc2\x9b" "31m"},
    // A helper that keeps forking, each generation ending once it has
    // started the next.
    {"exit_reforker", "exit-reforker", nullptr},
    // The listener's run stops its reaper as it ends: the program lets the
    // reaper go on, which ends the helper, and says so.
    {"stop_reaper", "stop-reaper", "stop_reaper"},
    // The listener's run kills its reaper as it ends: the program ends what
    // the run left itself.
    {"kill_reaper", "kill-reaper", "kill_reaper"},
    // A fork bomb held by a process limit: each process killed frees a slot
    // for another fork, unless all of them are stopped first.
    {"fork_bomb", "fork-bomb", nullptr, true},
    // The hook check stops the program itself: its helper lets it go on,
    // and the run is as a healthy one, with nothing to say.
    {"stop_program_sigstop", "stop-program-STOP", "healthy"},
    {"stop_program_sigtstp", "stop-program-TSTP", "healthy"},
    {"stop_program_sigttin", "stop-program-TTIN", "healthy"},
};

// A user id that no process on the machine runs as, for a fork bomb whose
// process limit (counted per user) must be its alone; none when this test
// cannot start processes as another user (it does not run as root).
std::optional<unsigned> bomb_user() {
    if (::geteuid() != 0) return std::nullopt;
    std::set<unsigned> taken;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream status(e.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            for (unsigned id = 0; ids >> id;) taken.insert(id);
        }
    }
    for (unsigned id = 65534; id > 60000; --id)
        if (!taken.contains(id)) return id;
    return std::nullopt;
}

class LeftBehindTest : public testing::TestWithParam<LeftBehind> {};

TEST_P(LeftBehindTest, EndsWithTheRunAndIsNamed) {
    const LeftBehind& c = GetParam();
    Env extra = {{"MISBEHAVE", c.misbehave}, {"MISBEHAVE_HELPER_NAME", c.helper_name}};
    if (c.as_other_user) {
        const auto user = bomb_user();
        if (!user) GTEST_SKIP() << "needs root, to run the fork bomb as a user of its own under a process limit";
        extra.insert(extra.end(), {{"MISBEHAVE_BOMB_UID", std::to_string(*user)}, {"MISBEHAVE_BOMB_LIMIT", "64"}});
    }
    Sandbox box;
    const pid_t program = launch({RACE_PROGRAM_MISBEHAVING}, box.env(extra), box.path("out"), box.path("err"));
    const auto status = wait_within_guard(program);
    ASSERT_TRUE(status) << "the program did not end within 90 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    const std::string out = read_all(box.path("out"));
    const std::string err = read_all(box.path("err"));
    if (c.golden != nullptr) {
        golden::expect_outputs("scenario", c.golden, out, err);
    } else {
        golden::expect_stdout("scenario", "healthy", out);
        EXPECT_EQ(err.rfind("note: the tool's listener run left ", 0), 0u) << err;
        EXPECT_NE(err.find(" running after it ended (\"misbehaving_too\"); the program ended them\n"), std::string::npos)
            << err;
    }
    EXPECT_FALSE(box.was_announced("helper-ended-early")) << "a helper was ended while its run still ran";
    EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{});
    EXPECT_EQ(processes_mentioning(box.tmp()), 0) << "processes of the runs outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Helpers, LeftBehindTest, testing::ValuesIn(left_behind_cases),
                         [](const testing::TestParamInfo<LeftBehind>& info) { return std::string(info.param.name); });

// A helper of the listener's run puts every thread of the program in a
// tracer's stop and holds it there: SIGCONT cannot end that, so the
// program's helper ends the runs, the tracer with them, and the program goes
// on, fails its run and says why.
TEST(Containment, AProgramHeldByATracerHasItsRunsEndedAndSaysSo) {
    Sandbox box;
    const pid_t program =
        launch({RACE_PROGRAM_MISBEHAVING}, box.env({{"MISBEHAVE", "trace-program"}}), box.path("out"), box.path("err"));
    ASSERT_TRUE(eventually([&] { return box.was_announced("program-traced") || box.was_announced("trace-failed"); }));
    if (box.was_announced("trace-failed")) {
        ::kill(program, SIGKILL);
        wait_for(program);
        GTEST_SKIP() << "no right to trace the program here (needs root, or a ptrace scope that allows it)";
    }
    const auto status = wait_within_guard(program);
    ASSERT_TRUE(status) << "the program did not end within 90 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << "status " << *status;
    const std::string err = read_all(box.path("err"));
    EXPECT_NE(err.find(" ended because this program was held stopped by a tracer (ptrace) for seconds"),
              std::string::npos)
        << err;
    EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{});
    EXPECT_EQ(processes_mentioning(box.tmp()), 0) << "processes of the runs outlived the program";
}

// A root tool copies its reaper's end of the control socket, forges the
// line that says its run is over, holds the copy for ever and kills the
// reaper. The program must neither wait for the stream's end nor believe
// the line: the run is a lost one, and what it left is ended.
TEST(Containment, AHeldAndForgedControlSocketNeitherHoldsTheProgramNorSavesTheRun) {
    Sandbox box;
    const pid_t program =
        launch({RACE_PROGRAM_MISBEHAVING}, box.env({{"MISBEHAVE", "hold-control"}}), box.path("out"), box.path("err"));
    const auto status = wait_within_guard(program);
    ASSERT_TRUE(status) << "the program did not end within 90 s";
    if (!box.was_announced("control-held")) GTEST_SKIP() << "no right to copy the reaper's descriptors (needs root)";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << "status " << *status;
    const std::string err = read_all(box.path("err"));
    EXPECT_NE(err.find("note: the tool's listener run killed (or kept stopping) its reaper"), std::string::npos) << err;
    EXPECT_EQ(entries(box.tmp()), std::vector<std::string>{});
    EXPECT_EQ(processes_mentioning(box.tmp()), 0) << "processes of the runs outlived the program";
}

// The tool hides /proc where the program sees it (a tmpfs over it, in a
// mount namespace that this test gives the program alone): the run's
// processes cannot be listed, and the program says so instead of passing
// in silence. The daemon the tool started before is what may still run; it
// is ended here.
TEST(Containment, RunsWhoseProcessesCannotBeListedAreNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace and a mount over /proc";
    Sandbox box;
    const pid_t program = launch({"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                  RACE_PROGRAM_MISBEHAVING},
                                 box.env({{"MISBEHAVE", "hide-proc"}}), box.path("out"), box.path("err"));
    const auto status = wait_within_guard(program);
    ASSERT_TRUE(status) << "the program did not end within 90 s";
    if (box.was_announced("hide-failed") || !box.was_announced("proc-hidden")) {
        GTEST_SKIP() << "/proc could not be hidden here: " << read_all(box.path("err"));
    }
    const std::string err = read_all(box.path("err"));
    EXPECT_NE(err.find("note: the processes of the tool's listener run could not be listed (/proc is not "
                       "readable): the program ended the tool's own process and its group only, and what else "
                       "it started may still run\n"),
              std::string::npos)
        << err;
}

// SIGKILL (a CI time limit, the OOM killer) gives the program no chance to
// clean up; its tool runs must still end within moments. The moment is a
// handshake with the announcing stand-in: with "drop" nothing is ever
// delivered, so after the hook check the program is in its delivery wait
// with the listener live.
enum class Kill;

struct Killed {
    const char* name;
    const char* after;   // the announcement the kill waits for
    const char* faults;  // BRELK_FAULT
    Kill how;
};

void PrintTo(const Killed& c, std::ostream* os) { *os << c.name; }

// How the program is ended.
enum class Kill {
    program,  // the program alone
    group,    // its whole process group (a CI runner's time limit)
    // the program and every process it started (its helpers) at once: it
    // is stopped first, so that it cannot act on their deaths, then they
    // are killed, then it is
    with_helpers,
};

const Killed killed_cases[] = {
    {"before_info", "listen-started", "", Kill::program},
    {"during_delivery_wait", "hook-check-ended", "drop", Kill::program},
    {"group_before_info", "listen-started", "", Kill::group},
    {"group_during_delivery_wait", "hook-check-ended", "drop", Kill::group},
    {"with_helpers_during_delivery_wait", "hook-check-ended", "drop", Kill::with_helpers},
};

class KilledTest : public testing::TestWithParam<Killed> {};

TEST_P(KilledTest, ToolRunsEndWithinMoments) {
    const Killed& c = GetParam();
    Sandbox box;
    const pid_t program = launch({RACE_PROGRAM_MISBEHAVING}, box.env({{"BRELK_FAULT", c.faults}}), box.path("out"),
                                 box.path("err"), c.how == Kill::group);
    ASSERT_TRUE(eventually([&] { return box.was_announced(c.after); })) << "the run never got to " << c.after;
    switch (c.how) {
        case Kill::program: ASSERT_EQ(::kill(program, SIGKILL), 0); break;
        case Kill::group: ASSERT_EQ(::kill(-program, SIGKILL), 0); break;
        case Kill::with_helpers: {
            ASSERT_EQ(::kill(program, SIGSTOP), 0);
            const std::vector<pid_t> helpers = children_of(program);
            EXPECT_FALSE(helpers.empty()) << "the program has no helper to kill";
            for (const pid_t helper : helpers) ::kill(helper, SIGKILL);
            ASSERT_EQ(::kill(program, SIGKILL), 0);
            break;
        }
    }
    const int status = wait_for(program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // They end within milliseconds; only runs that nothing ends come near
    // the guard.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(box.tmp()) == 0; }))
        << processes_mentioning(box.tmp()).value_or(-1) << " processes of the runs outlived the killed program";
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledTest, testing::ValuesIn(killed_cases),
                         [](const testing::TestParamInfo<Killed>& info) { return std::string(info.param.name); });

}  // namespace
