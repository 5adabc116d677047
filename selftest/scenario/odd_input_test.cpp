// What a user may hand the built programs by mistake or by circumstance: an
// empty option value, a bad temporary directory, closed standard streams, a
// sandbox that hides /proc, look-alikes of the program's own files. Each is
// a clear error before anything runs, or a run that goes as it should; never
// a failing tool reported as passing, a report written into the wrong file,
// or a file that is not the program's touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "scenario_support.hpp"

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

}  // namespace
