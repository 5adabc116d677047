// What a user may hand the built programs by mistake or by circumstance: an
// empty option value, a bad temporary directory, closed standard streams, a
// sandbox that hides /proc, look-alikes of the program's own files. Each is
// a clear error before anything runs, or a run that goes as it should; never
// a failing tool reported as passing, a report written into the wrong file,
// or a file that is not the program's touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "scenario_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace scenario;

enum class Which { race, soak };

std::string program_path(Which w) { return native(w == Which::race ? RACE_PROGRAM : SOAK_PROGRAM); }

// A history of one marker delivered once: --check passes it.
constexpr const char* passing_history =
    R"({"t":0,"event":"run","prefix":"M_","seed":3,"messages":1,"senders":1,"hook_checkers":1,"faults":[],)"
    R"("fault_every":20,"in_flight":1,"strict":false})"
    "\n"
    R"({"t":0,"event":"listener-started","life":1})"
    "\n"
    R"({"t":1,"event":"send-invoked","marker":0,"sender":0})"
    "\n"
    R"({"t":2,"event":"send-completed","marker":0,"outcome":"acknowledged","exit_code":0})"
    "\n"
    R"({"t":3,"event":"stream-sighting","life":1,"line":"M_0"})"
    "\n"
    R"({"t":4,"event":"run-ended"})"
    "\n";

// ---- Refused before anything runs ------------------------------------------------

struct RefusedCase {
    const char* name;
    Which program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* err;  // the whole of standard error
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase refused_cases[] = {
    // An empty filter is part of every name: --skip "$UNSET" would leave out
    // every test and pass with a broken tool.
    {"race_skip_empty", Which::race, {"--skip", ""}, {}, "error: argument for --skip must be a part of a test name (got '')\n"},
    {"race_skip_empty_inline", Which::race, {"--skip="}, {}, "error: argument for --skip must be a part of a test name (got '')\n"},
    {"soak_skip_empty", Which::soak, {"--skip", ""}, {}, "error: argument for --skip must be a part of a test name (got '')\n"},
    {"nocapture_word", Which::race, {}, {{"TEST_NOCAPTURE", "false"}}, "error: TEST_NOCAPTURE must be 0 or 1 (got 'false')\n"},
};

class RefusedInput : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedInput, IsAnErrorBeforeAnythingRuns) {
    const RefusedCase& c = GetParam();
    const RunResult r = run_program(c.program == Which::race ? RACE_PROGRAM : SOAK_PROGRAM, c.env, c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code(), 101) << r.ended;
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedInput, testing::ValuesIn(refused_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A temporary directory that cannot take the home -------------------------------

struct TempCase {
    const char* name;
    // The temporary directory, from the place's base folder.
    std::string (*dir)(const RunPlace& place);
};

void PrintTo(const TempCase& c, std::ostream* os) { *os << c.name; }

const TempCase temp_cases[] = {
    {"missing", [](const RunPlace& p) { return platform::join_path(p.base(), "missing"); }},
    {"a_file",
     [](const RunPlace& p) {
         const std::string file = platform::join_path(p.base(), "a-file");
         (void)platform::write_file(file, "x");
         return file;
     }},
#ifndef _WIN32
    // Longer than any name may be.
    {"too_long", [](const RunPlace& p) { return platform::join_path(p.base(), std::string(4000, 'd')); }},
    // Not writable, not even for root.
    {"not_writable", [](const RunPlace&) { return std::string("/proc/self"); }},
#endif
};

class BadTempDirectory : public testing::TestWithParam<TempCase> {};

TEST_P(BadTempDirectory, FailsTheTestNamingTheSettingAndThePath) {
    const RunPlace place("odd_temp_");
    ASSERT_TRUE(place.ok());
    const std::string dir = GetParam().dir(place);
    const RunResult r = place.run(program_path(Which::race), {}, {{"TMPDIR", dir}, {"TMP", dir}, {"TEMP", dir}});
    EXPECT_EQ(r.code(), 101) << r.ended;
    const std::string said = "\ncannot make the home in the temporary directory '" + dir + "' (" +
                             std::string(platform::temp_directory_setting) + "): ";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test result: FAILED."), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadTempDirectory, testing::ValuesIn(temp_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Look-alikes of the program's own files -----------------------------------------

// The sweep of abandoned homes takes only the exact form of the program's own
// names (stream_hook_race_<pid>_<16 lowercase hex digits>, with <home>.lock
// beside it); each look-alike here has an owner file that no one holds, and
// stays with everything in it. The one of the exact form is taken.
TEST(LookAlikeHomes, OnlyTheProgramsOwnNamesAreSwept) {
    const RunPlace place("odd_homes_");
    ASSERT_TRUE(place.ok());
    const std::vector<std::string> look_alikes = {
        "stream_hook_race_results",
        "stream_hook_race_4242_0123456789abcde",
        "stream_hook_race_4242_0123456789abcdef0",
        "stream_hook_race_4242_0123456789ABCDEF",
        "stream_hook_race_04242_0123456789abcdef",
        "stream_hook_race__0123456789abcdef",
        "stream_hook_race_42x_0123456789abcdef",
        "stream_hook_race_4242_0123456789abcdef_old",
    };
    const std::string abandoned = "stream_hook_race_4242_0123456789abcdef";
    for (const std::string& name : look_alikes) {
        const std::string dir = platform::join_path(place.tmp(), name);
        ASSERT_TRUE(platform::create_dirs(dir));
        ASSERT_TRUE(platform::write_file(platform::join_path(dir, "data.txt"), "keep"));
        ASSERT_TRUE(platform::write_file(dir + ".lock", "1\n"));
    }
    ASSERT_TRUE(platform::create_dirs(platform::join_path(place.tmp(), abandoned)));
    ASSERT_TRUE(platform::write_file(platform::join_path(place.tmp(), abandoned + ".lock"), "1\n"));

    const RunResult r = place.run(program_path(Which::race), {}, {});
    EXPECT_EQ(r.code(), 0) << r.out << r.err;

    std::vector<std::string> expected;
    for (const std::string& name : look_alikes) {
        expected.push_back(name);
        expected.push_back(name + ".lock");
        const auto kept = platform::read_file(platform::join_path(platform::join_path(place.tmp(), name), "data.txt"));
        EXPECT_TRUE(kept && kept.value() == "keep") << name << " was touched";
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> left = r.left_in_tmp;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected) << "only the abandoned home of the exact form goes";
}

// ---- A long file name for --junit ---------------------------------------------------

#ifndef _WIN32
// A file name of 255 bytes, the most a name may have: the document is
// written beside it under a temporary name of its own, which must be a legal
// name too.
TEST(LongJunitName, TheLongestLegalNameIsWritten) {
    const RunPlace place("odd_junit_");
    ASSERT_TRUE(place.ok());
    const std::string path = platform::join_path(place.dir("reports"), std::string(251, 'j') + ".xml");
    const RunResult r = place.run(program_path(Which::race), {"--junit", path}, {});
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto written = platform::read_file(path);
    ASSERT_TRUE(written) << written.error().describe();
    EXPECT_NE(written.value().find("<testsuite "), std::string::npos);
    EXPECT_EQ(entries(place.dir("reports")).size(), 1u) << "the temporary file was left behind";
}
#endif

#ifndef _WIN32
// ---- Closed standard streams --------------------------------------------------------

// A closed descriptor 0, 1 or 2 is taken by no file the program opens: the
// report never lands in the history or the home's owner file, and a closed
// standard output is reported as an error.
struct ClosedCase {
    const char* name;
    Which program;
    const char* closed;  // the descriptors closed, as closed_fds takes them
    std::vector<std::string> args;  // "<out>" is the run's SOAK_OUT
    int code;
    const char* out_has;  // in standard output; nullptr: nothing written
    const char* err_starts;
    std::vector<std::pair<std::string, std::string>> env = {};  // more of the run's environment
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

const ClosedCase closed_cases[] = {
    {"race_stdin", Which::race, "0", {}, 0, "test result: ok.", ""},
    // A listener that ignores the stop command is ended by its reaper on the
    // program's word: the reaper's own descriptors must not have landed on
    // the free descriptor 0, where its child's standard input goes.
    {"race_stdin_listener_ended", Which::race, "0", {}, 0, "test result: ok.", "", {{"BRELK_FAULT", "ignore-stop"}}},
    {"race_stdout", Which::race, "1", {}, 101, nullptr, "error: "},
    {"race_stderr", Which::race, "2", {}, 0, "test result: ok.", nullptr},
    {"race_all_three", Which::race, "012", {}, 101, nullptr, nullptr},
    // The report is not written into SOAK_OUT/history.jsonl.
    {"soak_stdout_with_history", Which::soak, "1", {}, 101, nullptr, "error: "},
    // A check whose output is lost is an error, as a listing's is.
    {"soak_check_stdout", Which::soak, "1", {"--check", "<out>"}, 101, nullptr,
     "error: io error when writing the check: "},
};

class ClosedStream : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStream, TakesNoFilesPlaceAndIsReported) {
    const ClosedCase& c = GetParam();
    const RunPlace place("odd_closed_");
    ASSERT_TRUE(place.ok());
    const std::string out_dir = platform::join_path(place.base(), "soak-out");
    const bool checking = !c.args.empty() && c.args.front() == "--check";
    if (checking) {
        ASSERT_TRUE(platform::create_dirs(out_dir));
        ASSERT_TRUE(platform::write_file(platform::join_path(out_dir, "history.jsonl"), passing_history));
    }
    std::vector<std::string> args = {c.closed, program_path(c.program)};
    for (const std::string& a : c.args) args.push_back(a == "<out>" ? out_dir : a);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.program == Which::soak && !checking) env = {{"SOAK_OUT", out_dir}, {"SOAK_MESSAGES", "3"}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const RunResult r = place.run(CLOSED_FDS, args, env);

    EXPECT_EQ(r.code(), c.code) << r.ended << "\n" << r.out << r.err;
    if (c.out_has) {
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    if (c.err_starts) {
        EXPECT_EQ(r.err.substr(0, std::string(c.err_starts).size()), c.err_starts) << r.err;
        if (std::string(c.err_starts).empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{}) << "the home or its owner file was left";
    if (r.processes_left) {
        EXPECT_EQ(*r.processes_left, 0);
    }
    if (c.program == Which::soak && !checking) {
        // The report's first line cannot be written, which ends the run
        // before its test starts: the history holds no event, and above all
        // not the report.
        const auto history = platform::read_file(platform::join_path(out_dir, "history.jsonl"));
        ASSERT_TRUE(history) << history.error().describe();
        EXPECT_EQ(history.value().find("running"), std::string::npos) << history.value();
        EXPECT_EQ(history.value().find("test result"), std::string::npos) << history.value();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedStream, testing::ValuesIn(closed_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A sandbox that hides the command line in /proc ----------------------------------

// The arguments are those main received: with /proc/<pid>/cmdline hidden
// (as a private mount of /proc does), a bad option is still refused and
// --check still checks. Run in a mount namespace of its own where the
// process's cmdline reads empty; skipped where no such namespace can be made.
struct HiddenCase {
    const char* name;
    Which program;
    std::vector<std::string> args;  // "<out>" is a directory with a passing history
    int code;
    const char* out_has;
    const char* err;
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

const HiddenCase hidden_cases[] = {
    {"race_bad_option", Which::race, {"--bogus-option"}, 101, nullptr, "error: Unrecognized option: 'bogus-option'\n"},
    {"soak_check", Which::soak, {"--check", "<out>"}, 0, "verdict: passed\n", ""},
};

class HiddenCommandLine : public testing::TestWithParam<HiddenCase> {};

// unshare -m sh -c 'mount --bind /dev/null /proc/$$/cmdline && exec "$0" "$@"' PROGRAM ARGS...
std::vector<std::string> hiding(std::vector<std::string> command) {
    std::vector<std::string> args = {"-m", "/bin/sh", "-c", R"(mount --bind /dev/null /proc/$$/cmdline && exec "$0" "$@")"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

TEST_P(HiddenCommandLine, TheArgumentsMainReceivedCount) {
    const HiddenCase& c = GetParam();
    const RunPlace place("odd_cmdline_");
    ASSERT_TRUE(place.ok());
    const std::string unshare = "/usr/bin/unshare";
    if (!platform::exists(unshare)) GTEST_SKIP() << "no " << unshare;
    // The probe: a process whose command line reads empty.
    const RunResult probe = place.run(unshare, hiding({"/bin/cat", "/proc/self/cmdline"}), {});
    if (probe.code() != 0 || !probe.out.empty()) {
        GTEST_SKIP() << "no mount namespace here to hide the command line in: " << probe.ended << " " << probe.err;
    }
    const std::string out_dir = platform::join_path(place.base(), "soak-out");
    ASSERT_TRUE(platform::create_dirs(out_dir));
    ASSERT_TRUE(platform::write_file(platform::join_path(out_dir, "history.jsonl"), passing_history));
    std::vector<std::string> command = {program_path(c.program)};
    for (const std::string& a : c.args) command.push_back(a == "<out>" ? out_dir : a);
    const RunResult r = place.run(unshare, hiding(command), {});
    EXPECT_EQ(r.code(), c.code) << r.ended << "\n" << r.out << r.err;
    if (c.out_has) {
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, HiddenCommandLine, testing::ValuesIn(hidden_cases),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

#ifndef _WIN32
// ---- Tight resource limits ---------------------------------------------------------

// Under `ulimit -u` (processes and threads) or `ulimit -n` (open files) too
// tight to run, a program says why and exits 101, wherever the limit strikes
// (the thread that watches for interrupts, a test's thread, a tool run's
// reaper, a collector, a soak's helpers, a home's files); it never aborts.
// Its home goes, or stays with its owner file and is named on standard
// error; the next run without the limit then removes it. Nothing a run
// started is left running.
struct LimitCase {
    const char* name;
    Which program;
    const char* limit;  // as limited_launcher takes it: "nproc" or "nofile"
    int value;
    const char* err_starts;  // nullptr: a test's failure report, on standard output
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* no_watch = "error: cannot start the thread that watches for interrupts (Ctrl+C, SIGTERM): ";

const LimitCase limit_cases[] = {
    {"race_nproc_1", Which::race, "nproc", 1, no_watch},
    {"race_nproc_2", Which::race, "nproc", 2, nullptr},
    {"race_nproc_3", Which::race, "nproc", 3, nullptr},
    {"race_nproc_5", Which::race, "nproc", 5, nullptr},
    {"race_nproc_6", Which::race, "nproc", 6, nullptr},
    {"soak_nproc_1", Which::soak, "nproc", 1, no_watch},
    {"soak_nproc_4", Which::soak, "nproc", 4, nullptr},
    {"soak_nproc_8", Which::soak, "nproc", 8, nullptr},
    {"soak_nproc_12", Which::soak, "nproc", 12, nullptr},
    {"race_nofile_4", Which::race, "nofile", 4, nullptr},
    {"race_nofile_5", Which::race, "nofile", 5, nullptr},
    {"race_nofile_6", Which::race, "nofile", 6, nullptr},
    {"race_nofile_7", Which::race, "nofile", 7, nullptr},
    {"soak_nofile_4", Which::soak, "nofile", 4, nullptr},
    {"soak_nofile_6", Which::soak, "nofile", 6, nullptr},
    {"soak_nofile_8", Which::soak, "nofile", 8, nullptr},
};

// Whether this process has the capability numbered `bit` in effect.
bool has_capability(int bit) {
    const auto status = platform::read_file("/proc/self/status");
    if (!status) return false;
    const auto at = status.value().find("CapEff:\t");
    if (at == std::string::npos) return false;
    const unsigned long long caps = std::strtoull(status.value().c_str() + at + 8, nullptr, 16);
    return ((caps >> bit) & 1ULL) != 0;
}

// Whether any process runs with `uid` as its real user.
bool user_has_processes(unsigned uid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto status = platform::read_file((e.path() / "status").string());
        if (!status) continue;
        const auto at = status.value().find("\nUid:\t");
        if (at != std::string::npos && std::strtoul(status.value().c_str() + at + 6, nullptr, 10) == uid) return true;
    }
    return false;
}

class ResourceLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ResourceLimit, EndsWithAReasonAndLeavesNothingUnnamed) {
    const LimitCase& c = GetParam();
    const RunPlace place("odd_limit_");
    ASSERT_TRUE(place.ok());
    // The process limit does not hold root: the launcher then runs the
    // program as a user that has no process at all (one of its own for this
    // test process and case, so that no other run counts against it), for
    // whom the program itself is the first process. That user needs to
    // reach the temporary directory and write in it.
    std::size_t index = 0;
    while (std::string(limit_cases[index].name) != c.name) ++index;
    const unsigned uid =
        0x40000000U + static_cast<unsigned>(::getpid()) % 0x100000U * 32U + static_cast<unsigned>(index);
    if (std::string(c.limit) == "nproc") {
        if (::geteuid() == 0) {
            if (user_has_processes(uid)) GTEST_SKIP() << "user " << uid << " already runs processes";
            ASSERT_EQ(::chmod(place.base().c_str(), 0711), 0);
            ASSERT_EQ(::chown(place.tmp().c_str(), uid, uid), 0);
        } else if (has_capability(21) || has_capability(24)) {
            GTEST_SKIP() << "the process limit does not hold this user (CAP_SYS_ADMIN or CAP_SYS_RESOURCE), "
                            "and only root can run the program as another user";
        }
    }
    // Sanitizer builds: the leak check at exit needs a thread of its own,
    // which the process limit refuses; the check of an object's dynamic type
    // probes memory through a pipe, and with no descriptor to spare it
    // reports every object as of the wrong type. Both are off in these runs;
    // in other builds the settings are ignored.
    const std::string unchecked_types = platform::join_path(place.base(), "ubsan_suppressions.txt");
    ASSERT_TRUE(platform::write_file(unchecked_types, "vptr:*\n"));
    const std::string asan = platform::environment_variable("ASAN_OPTIONS").value_or("");
    const std::string ubsan = platform::environment_variable("UBSAN_OPTIONS").value_or("");
    const RunResult r = place.run(LIMITED_LAUNCHER, {c.limit, std::to_string(c.value), std::to_string(uid),
                                                     program_path(c.program)},
                                  {{"SOAK_MESSAGES", "4"},
                                   {"ASAN_OPTIONS", asan + ":detect_leaks=0"},
                                   {"UBSAN_OPTIONS", ubsan + ":suppressions=" + unchecked_types}});
    if (r.code() == 126 && r.err.starts_with("limited_launcher: cannot become user")) GTEST_SKIP() << r.err;

    EXPECT_EQ(r.code(), 101) << r.ended << "\n" << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("terminate"), std::string::npos) << r.out << r.err;
    if (c.err_starts) {
        EXPECT_EQ(r.err.substr(0, std::string(c.err_starts).size()), c.err_starts) << r.err;
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out << r.err;
    }
    for (const std::string& name : r.left_in_tmp) {
        if (name.ends_with(".lock")) {
            EXPECT_NE(std::find(r.left_in_tmp.begin(), r.left_in_tmp.end(), name.substr(0, name.size() - 5)),
                      r.left_in_tmp.end())
                << "an owner file without its home: " << name;
            continue;
        }
        EXPECT_NE(r.err.find("left behind:\n  \"" + platform::join_path(place.tmp(), name)), std::string::npos)
            << "the home stays unnamed: " << name << "\n" << r.err;
        EXPECT_NE(std::find(r.left_in_tmp.begin(), r.left_in_tmp.end(), name + ".lock"), r.left_in_tmp.end())
            << "the home stays without its owner file: " << name;
    }
    if (r.processes_left) {
        EXPECT_EQ(*r.processes_left, 0);
    }

    // The next run without the limit removes what stayed, and passes.
    const RunResult next = place.run(program_path(Which::race), {}, {});
    EXPECT_EQ(next.code(), 0) << next.ended << "\n" << next.out << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.left_in_tmp, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ResourceLimit, testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
