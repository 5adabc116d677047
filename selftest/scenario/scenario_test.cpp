// Runs the built program against the reference tool with each fault switched
// on and compares its whole report (stdout and stderr, with the files in
// golden/scenario/ under the shared mask of golden.hpp; UPDATE_GOLDEN=1
// rewrites them) and its exit status.
//
// No verdict here rests on which path or process is faster, with one
// exception that is the program's own contract: the listener must publish
// info.json within the program's 500 ms. The reference listener does so in
// about 12 ms natively, 36 ms under AddressSanitizer and 45 ms under wine
// (scripts/build-windows keeps one wine session up for the whole run, so no
// test meets wine booting a new one), ten times faster than needed or more.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#endif

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "scenario_support.hpp"
#include "selftest/support/golden.hpp"
#include "selftest/support/xml_check.hpp"

namespace fs = std::filesystem;

namespace {

using namespace scenario;

enum class Program {
    reference,     // the program against the reference tool
    missing_tool,  // built with a tool path that names nothing
    misbehaving,   // against the misbehaving stand-in (POSIX)
    closed_stdout, // against the reference tool, its standard output a closed pipe
};

struct Scenario {
    const char* name;    // also the name of its golden files
    const char* faults;  // BRELK_FAULT, or MISBEHAVE for the misbehaving stand-in
    Program program;
    int exit_code;
    std::vector<std::string> args = {};
    std::vector<std::pair<std::string, std::string>> env = {};
};

// The flooded stream: 5000 bytes of filler lines before the message, and
// only 1000 bytes kept.
const std::vector<std::pair<std::string, std::string>> small_bound = {{"BRELK_FLOOD_BYTES", "5000"},
                                                                      {"STREAM_KEEP_BYTES", "1000"}};

// The flooded outputs of the tool runs: 5000 bytes of filler lines each
// time (the hook check's before and after what it delivers), and only 1000
// bytes of each output kept.
const std::vector<std::pair<std::string, std::string>> small_output_bound = {{"BRELK_FLOOD_BYTES", "5000"},
                                                                             {"OUTPUT_KEEP_BYTES", "1000"}};
// The same with the message left to the hook check, which writes it amid
// its flood, past what is kept.
const std::vector<std::pair<std::string, std::string>> small_output_bound_hook = {
    {"BRELK_FLOOD_BYTES", "5000"}, {"OUTPUT_KEEP_BYTES", "1000"}, {"BRELK_TEST_HOLD", "struck"},
    {"BRELK_FAULT_ONE_IN", "1"}};

// A cut text's note says how many bytes were left out after the 1000 kept:
// the other 4000 filler bytes and then the message's line, whose length
// varies with the process id in its token (on the stream; in the hook
// check's output 5000 more filler bytes follow), or the failed send's two
// error lines, which name the listener (stream_hook_race_<pid>_<19 digits>,
// a process id of 1 to 7 digits), left out whole. Each number is checked
// here against the token in the report, or the name's possible lengths; the
// golden file holds a mark in its place.
std::string mark_left_out(std::string out) {
    const auto mark = [&out](std::uint64_t left_out, const std::string& what) {
        const std::string said = "the " + std::to_string(left_out) + " bytes after them left out";
        if (const auto at = out.find(said); at != std::string::npos) {
            out.replace(at, said.size(), "the <" + what + "> bytes after them left out");
        }
    };
    static const std::regex token(R"(RACE_TOKEN_body_\d+_\d+)");
    static const std::regex send_cut(R"(send must exit 0; stderr \(cut: 1000 bytes kept, the (\d+) bytes after)");
    std::smatch m;
    if (std::regex_search(out, m, token)) {
        const std::size_t line = m.str().size() + 1;
        mark(4000 + line, "4000 + message line");
        mark(4000 + line + 5000, "4000 + message line + 5000");
    }
    if (std::regex_search(out, m, send_cut)) {
        const std::string lines_but_name =
            "brelk: send: the message to '' was not queued\nbrelk: send: simulated failure (BRELK_FAULT=send-fail)\n";
        const std::uint64_t left_out = std::stoull(m[1].str());
        const std::uint64_t name = left_out - 4000 - lines_but_name.size();
        const std::uint64_t fixed = std::string("stream_hook_race__").size() + 19;
        if (name >= fixed + 1 && name <= fixed + 7) mark(left_out, "4000 + the error's two lines");
    }
    return out;
}

std::vector<Scenario> scenarios() {
    return {
        {"healthy", "", Program::reference, 0},
        {"duplicate", "duplicate", Program::reference, 101},
        {"drop", "drop", Program::reference, 101},
        {"stream_twice", "stream-twice", Program::reference, 101},
        {"no_info", "no-info", Program::reference, 101},
        {"late_info", "late-info", Program::reference, 101},
        {"bad_info", "bad-info", Program::reference, 101},
        // A 64 GiB (sparse) info.json is refused by its size, not read.
        {"huge_info", "huge-info", Program::reference, 101},
        {"sid_number", "sid-number", Program::reference, 101},
        {"sid_missing", "sid-missing", Program::reference, 101},
        {"send_fail", "send-fail", Program::reference, 101},
        {"hook_fail", "hook-fail", Program::reference, 101},
        {"ignore_stop", "ignore-stop", Program::reference, 0},
        {"crlf", "crlf", Program::reference, 0},
        {"noisy", "noisy,stream-twice", Program::reference, 101},
        {"stderr_flood", "stderr-flood", Program::reference, 0},
        {"grandchild", "grandchild", Program::reference, 0},
        {"missing_tool", "", Program::missing_tool, 101},
        // The stream is kept only up to its bound, yet the marker is
        // counted wherever it comes: once, and the run passes; on both
        // paths, and the verdict quotes the kept stream and says it was cut.
        {"stream_flood_counted", "stream-flood", Program::reference, 0, {}, small_bound},
        {"stream_flood_cut", "stream-flood,duplicate", Program::reference, 101, {}, small_bound},
        {"bad_stream_keep", "", Program::reference, 101, {}, {{"STREAM_KEEP_BYTES", "64MiB"}}},
        // Each output of a tool run is kept only up to its bound, yet the
        // hook check's marker is counted wherever it comes: amid the flood,
        // past the bound, once, and the run passes; with the stream's copy
        // as well, twice, and the verdict quotes the kept output and says
        // it was cut. A failed send's error output is cut the same way.
        {"hook_flood_counted", "hook-flood", Program::reference, 0, {}, small_output_bound_hook},
        {"hook_flood_cut", "hook-flood,duplicate", Program::reference, 101, {}, small_output_bound},
        {"send_flood_cut", "send-flood,send-fail", Program::reference, 101, {}, small_output_bound},
        {"outputs_flood", "hook-flood,send-flood,stop-flood", Program::reference, 0, {}, small_output_bound},
        {"bad_output_keep", "", Program::reference, 101, {}, {{"OUTPUT_KEEP_BYTES", "4MiB"}}},
        // The listener could not write its info.json and said why.
        {"info_no_space", "info-no-space", Program::reference, 101},
#ifndef _WIN32
        // The report cannot be written: the runner says why and ends the run.
        {"report_into_closed_pipe", "", Program::closed_stdout, 101},
        {"listing_into_closed_pipe", "", Program::closed_stdout, 101, {"--list"}},
        // A helper in a new session keeps the listener's output open: the run
        // still ends, and the helper with it.
        {"session_helper", "session-helper", Program::misbehaving, 0},
        {"fifo_info", "fifo-info", Program::misbehaving, 101},
        // A banner that is not UTF-8 must not stop the stream being read.
        {"latin1_banner", "latin1-banner", Program::misbehaving, 0},
        // A link out of the home is removed with the home, never followed.
        {"link_out", "link-out", Program::misbehaving, 0},
#endif
    };
}

class ScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(ScenarioTest, ReportsAndExitStatus) {
    const Scenario& s = GetParam();
    const RunPlace place("scenario_");
    ASSERT_TRUE(place.ok());
    const std::string user_home = place.dir("home");

    // Something outside the home that a link from inside points at.
    const std::string outside = place.dir("outside");
    const std::string outside_file = platform::join_path(outside, "keep.txt");
    ASSERT_TRUE(platform::write_file(outside_file, "keep").ok());

    std::string program;
    std::vector<std::string> args;
    switch (s.program) {
        case Program::reference: program = native(RACE_PROGRAM); break;
        case Program::closed_stdout:
#ifdef CLOSED_STDOUT
            program = CLOSED_STDOUT;
            args = {RACE_PROGRAM};
#endif
            break;
        case Program::missing_tool: program = native(RACE_PROGRAM_MISSING_TOOL); break;
        case Program::misbehaving:
#ifdef RACE_PROGRAM_MISBEHAVING
            program = RACE_PROGRAM_MISBEHAVING;
#endif
            break;
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", user_home},
        {"USERPROFILE", user_home},
        {"BRELK_FAULT", s.program == Program::misbehaving ? "" : s.faults},
        {"MISBEHAVE", s.program == Program::misbehaving ? s.faults : ""},
        {"MISBEHAVE_TARGET", outside}};
    env.insert(env.end(), s.env.begin(), s.env.end());
    args.insert(args.end(), s.args.begin(), s.args.end());
    const RunResult r = place.run(program, std::move(args), std::move(env));

    golden::expect_outputs("scenario", s.name, mark_left_out(r.out), r.err);
    EXPECT_EQ(r.code(), s.exit_code) << r.ended;
    auto kept = platform::read_file(outside_file);
    EXPECT_TRUE(kept.ok() && kept.value() == "keep") << "a file outside the home was touched";

    // Nothing of the run is left behind: no home in the temporary directory,
    // nothing in the user's real home, no tool process still running.
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
    EXPECT_EQ(entries(user_home), std::vector<std::string>{});
    if (r.processes_left) {
        EXPECT_EQ(*r.processes_left, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ScenarioTest, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The program's peak memory (KiB, as peak_memory_launcher notes it) in a
// run with `env`, in a place of its own; 0 when it could not be read.
long peak_memory_kib(const std::vector<std::pair<std::string, std::string>>& env, RunResult& run) {
    const RunPlace place("peak_memory_");
    if (!place.ok()) return 0;
    const std::string noted = platform::join_path(place.base(), "peak.txt");
    run = place.run(PEAK_MEMORY_LAUNCHER, {noted, RACE_PROGRAM}, env);
    auto text = platform::read_file(noted);
    return text ? std::atol(text.value().c_str()) : 0;
}

// Tool runs that flood every output they have (64 MiB on each, the hook
// check's twice, 384 MiB in all, with the marker amid the hook check's
// flood) cost the program no more than a few times the bound of what it
// keeps (4 MiB of each output by default) beyond a plain run's peak: each
// output is kept up to its bound and only counted past it, and one run's
// outputs are let go before the next run. The run passes: the marker is
// counted over all of the hook check's output.
TEST(OutputFloodMemory, StaysWithinAFewTimesTheBoundWhateverTheToolWrites) {
    RunResult plain;
    const long plain_kib = peak_memory_kib({}, plain);
    ASSERT_EQ(plain.code(), 0) << plain.ended << "\n" << plain.out << plain.err;
    RunResult flooded;
    const long flooded_kib = peak_memory_kib({{"BRELK_FAULT", "hook-flood,send-flood,stop-flood"},
                                              {"BRELK_FLOOD_BYTES", std::to_string(64 << 20)},
                                              {"BRELK_TEST_HOLD", "struck"},
                                              {"BRELK_FAULT_ONE_IN", "1"}},
                                             flooded);
    golden::expect_outputs("scenario", "healthy", flooded.out, flooded.err);
    EXPECT_EQ(flooded.code(), 0) << flooded.ended;
    ASSERT_GT(plain_kib, 0);
    ASSERT_GT(flooded_kib, 0);
    // 12 x 4 MiB: two outputs of a run kept whole and a decoded copy of the
    // hook check's (natively the run adds about 12 MiB), and room for an
    // allocator that holds what was freed, as AddressSanitizer's quarantine
    // does (there it adds about 30 MiB); a program that kept what the tool
    // wrote would need 128 MiB more for the send alone.
    constexpr long bound_kib = 12 * 4 * 1024;
    EXPECT_LT(flooded_kib - plain_kib, bound_kib) << "plain run: " << plain_kib << " KiB, flooded: " << flooded_kib
                                                  << " KiB";
}
#endif

#ifndef _WIN32
// Sets or clears the immutable mark of the file at `path`; false where the
// file system or our rights do not allow it.
bool mark_immutable(const std::string& path, bool on) {
#ifdef FS_IOC_SETFLAGS
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
#else
    (void)path;
    (void)on;
    return false;
#endif
}

// A home that cannot be removed whole (the stand-in left a file in it that
// even root cannot remove) is named on standard error after the report,
// entry by entry with the reason; the report and the exit status are the
// tool's verdict as ever. Its owner file stays, so every later run, of
// either program, tries again and names what still stays, until the home
// can go: then it goes with its owner file.
TEST(LeftBehindTest, WhatStaysOfTheHomeIsNamedOnStandardErrorAndTriedAgainByLaterRuns) {
    const RunPlace place("left_behind_");
    ASSERT_TRUE(place.ok());
    const std::string probe = platform::join_path(place.base(), "probe");
    ASSERT_TRUE(platform::write_file(probe, "").ok());
    if (!mark_immutable(probe, true)) {
        GTEST_SKIP() << "files cannot be marked immutable here (needs root and a file system with the mark)";
    }
    ASSERT_TRUE(mark_immutable(probe, false));

    const RunResult r = place.run(RACE_PROGRAM_MISBEHAVING, {}, {{"MISBEHAVE", "immutable-file"}});
    ASSERT_EQ(r.left_in_tmp.size(), 2u) << "the home and its owner file stay; " << r.ended;
    const std::string name = std::min(r.left_in_tmp[0], r.left_in_tmp[1]);
    EXPECT_EQ(std::max(r.left_in_tmp[0], r.left_in_tmp[1]), name + ".lock");
    const std::string home = platform::join_path(place.tmp(), name);
    const auto masked = [&](std::string err) {
        for (auto at = err.find(home); at != std::string::npos; at = err.find(home)) {
            err.replace(at, home.size(), "<home>");
        }
        return err;
    };
    golden::expect_outputs("scenario", "left_behind", r.out, masked(r.err));
    EXPECT_EQ(r.code(), 0) << r.ended;

    const RunResult again = place.run(RACE_PROGRAM, {}, {});
    golden::expect_outputs("scenario", "left_behind_again", again.out, masked(again.err));
    EXPECT_EQ(again.code(), 0) << again.ended;
    EXPECT_EQ(again.left_in_tmp, r.left_in_tmp);

    const RunResult soak = place.run(SOAK_PROGRAM, {}, {{"SOAK_MESSAGES", "2"}, {"SOAK_SEED", "1"}});
    EXPECT_EQ(soak.code(), 0) << soak.ended << "\n" << soak.out << soak.err;
    const std::string named = "earlier run left could not be removed; its owner file stays, so the next run tries "
                              "again; left behind:\n  \"<home>/stuck/keep\": PermissionDenied";
    EXPECT_NE(masked(soak.err).find(named), std::string::npos) << soak.err;
    EXPECT_EQ(soak.left_in_tmp, r.left_in_tmp);

    ASSERT_TRUE(mark_immutable(platform::join_path(platform::join_path(home, "stuck"), "keep"), false));
    const RunResult last = place.run(RACE_PROGRAM, {}, {});
    golden::expect_outputs("scenario", "healthy", last.out, last.err);
    EXPECT_EQ(last.code(), 0) << last.ended;
    EXPECT_EQ(last.left_in_tmp, std::vector<std::string>{}) << "the home and its owner file go once they can";
    EXPECT_TRUE(platform::remove_all(place.base()).complete());
}
#endif

#ifndef _WIN32
// Interrupts as a terminal (Ctrl+C) or a CI job's time limit sends them: to
// the program's whole process group, at several moments of a run. The run
// ends by that signal within a short time, having ended every tool run and
// removed its home. The moment is a handshake, not a sleep: the program
// drives the announcing stand-in (misbehaving_tool with MISBEHAVE_ANNOUNCE),
// and the signal goes out once the stand-in says the run got there, however
// slow the machine is.
struct Interrupt {
    const char* name;
    int signal;
    const char* after;   // the stand-in's announcement the signal waits for
    const char* faults;  // BRELK_FAULT: "drop" keeps the run in its delivery wait
    const char* format;  // --format; the report written on the way out
    const char* hold = "";  // MISBEHAVE_HOLD: "hook-check" holds the run in its hook check
    // To the program's whole group, as a terminal sends it; else to the
    // program alone, as a CI time limit or `kill` does: then the program
    // itself ends the tool run that is under way, and that run's end must
    // not be judged as the tool's doing.
    bool to_group = true;
};

void PrintTo(const Interrupt& i, std::ostream* os) { *os << i.name; }

// The listener has started: the program is in its 500 ms pause before
// reading info.json. The hook check has ended: with "drop" nothing ever
// arrives, so the program is in its 2 s delivery wait (a signal that lands
// in the last moments of the hook-check run instead ends it the same way).
const Interrupt interrupts[] = {
    {"sigint_before_info", SIGINT, "listen-started", "", "pretty"},
    {"sigterm_during_delivery_wait", SIGTERM, "hook-check-ended", "drop", "json"},
    {"sighup_during_delivery_wait", SIGHUP, "hook-check-ended", "drop", "junit"},
    // Ctrl+\: the same clean-up, then the default action (a core dump where
    // enabled, which this test turns off).
    {"sigquit_during_delivery_wait", SIGQUIT, "hook-check-ended", "drop", "pretty"},
    {"sigterm_to_the_program_during_hook_check", SIGTERM, "hook-check-held", "", "json", "hook-check", false},
    {"sighup_to_the_program_during_hook_check", SIGHUP, "hook-check-held", "", "junit", "hook-check", false},
    {"sigint_to_the_program_before_info", SIGINT, "listen-started", "", "pretty", "", false},
    // Signals whose default action ends a process, which a tool may send
    // the program: the same clean-up, then the same signal.
    {"sigusr1_to_the_program_during_hook_check", SIGUSR1, "hook-check-held", "", "json", "hook-check", false},
    {"sigusr2_to_the_program_during_hook_check", SIGUSR2, "hook-check-held", "", "pretty", "hook-check", false},
    {"sigalrm_to_the_program_during_hook_check", SIGALRM, "hook-check-held", "", "junit", "hook-check", false},
};

// "SIGTERM" and so on, as the report names the signal.
std::string signal_name(int sig) { return std::string("SIG") + ::sigabbrev_np(sig); }

// The JUnit document of the interrupted run: its one test cut short, as an
// error that names the signal.
void expect_interrupted_junit(const std::string& document, const std::string& signal) {
    xml_check::Parser parser(document);
    const auto root = parser.parse();
    ASSERT_TRUE(root) << parser.error() << "\n" << document;
    const auto suites = root->all("testsuite");
    ASSERT_EQ(suites.size(), 1u) << document;
    EXPECT_EQ(suites[0]->attr("tests"), "1");
    EXPECT_EQ(suites[0]->attr("errors"), "1");
    EXPECT_EQ(suites[0]->attr("failures"), "0");
    const auto cases = root->all("testcase");
    ASSERT_EQ(cases.size(), 1u) << document;
    EXPECT_EQ(cases[0]->attr("name"), "stream_and_hook_check_deliver_exactly_once");
    const auto errors = cases[0]->all("error");
    ASSERT_EQ(errors.size(), 1u) << document;
    EXPECT_EQ(errors[0]->attr("type"), "interrupted");
    EXPECT_EQ(errors[0]->attr("message"), "interrupted by " + signal + " while it ran");
}

class InterruptTest : public testing::TestWithParam<Interrupt> {};

TEST_P(InterruptTest, EndsByTheSignalLeavingNothingBehind) {
    const Interrupt& c = GetParam();
    auto base = platform::create_temp_dir("interrupt_");
    ASSERT_TRUE(base.ok()) << base.error().describe();
    const std::string tmp = platform::join_path(base.value(), "tmp");
    const std::string announced = platform::join_path(base.value(), "announced");
    ASSERT_TRUE(platform::create_dirs(tmp).ok());
    ASSERT_TRUE(platform::create_dirs(announced).ok());

    // The report file is written on the way out, beside the temporary
    // directory (which must be left empty).
    const std::string junit = platform::join_path(base.value(), "report.xml");

    platform::Command cmd;
    cmd.program = RACE_PROGRAM_MISBEHAVING;
    cmd.args = {"--format", c.format, "--junit", junit};
    cmd.env = {{"TMPDIR", tmp},
               {"BRELK_FAULT", c.faults},
               {"MISBEHAVE", ""},
               {"MISBEHAVE_ANNOUNCE", announced},
               {"MISBEHAVE_HOLD", c.hold},
               {"TEST_BACKTRACE", "0"},
               {"TEST_NOCAPTURE", "0"}};
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    cmd.new_group = true;  // a group of its own, as a shell gives a job
    auto child = spawn_without_core(cmd);  // a SIGQUIT leaves no core file
    ASSERT_TRUE(child.ok()) << child.error().describe();
    // Only a hung run comes near the guard; the moment itself is the file.
    const std::string moment = platform::join_path(announced, c.after);
    const auto guard = platform::monotonic_now() + std::chrono::seconds(60);
    while (!fs::exists(fs::u8path(moment)) && platform::monotonic_now() < guard) {
        platform::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(fs::u8path(moment))) << "the run never got to " << c.after;
    const auto sent = platform::monotonic_now();
    const auto program = static_cast<pid_t>(child.value().id());
    ASSERT_EQ(::kill(c.to_group ? -program : program, c.signal), 0);
    auto run = selftest::finish_child(child.value(), std::chrono::seconds(60));
    ASSERT_TRUE(run.ok()) << run.error().describe();
    const platform::ExitStatus& status = run.value().status;
    // The run normally ends well within a second; ten leave room for a
    // machine ten times slower. Only a run that ignored the signal or hung
    // in its clean-up comes near it.
    EXPECT_LT(platform::monotonic_now() - sent, std::chrono::seconds(10));

    EXPECT_EQ(status.signal, c.signal) << status.describe();
    EXPECT_FALSE(status.code.has_value()) << status.describe();
    // The console report as far as the run got, and on the way out the
    // machine-read formats' account of the interruption.
    const std::string format = c.format;
    const std::string& out = run.value().out;
    if (format == "pretty") {
        EXPECT_EQ(out, "\nrunning 1 test\n");
    } else if (format == "json") {
        const std::regex exec_time(R"("exec_time":[0-9.e+-]+)");
        EXPECT_EQ(std::regex_replace(out, exec_time, R"("exec_time":<s>)"),
                  std::string(R"({"type":"suite","event":"started","test_count":1})") + "\n" +
                      R"({"type":"test","event":"started","name":"stream_and_hook_check_deliver_exactly_once"})" +
                      "\n" + R"({"type":"suite","event":"interrupted","signal":")" + signal_name(c.signal) +
                      R"(","passed":0,"failed":0,"ignored":0,"running":["stream_and_hook_check_deliver_exactly_once"],)" +
                      R"("not_run":0,"measured":0,"filtered_out":0,"exec_time":<s>})" + "\n");
    } else {
        expect_interrupted_junit(out, signal_name(c.signal));
    }
    EXPECT_EQ(run.value().err, "");
    const auto written = platform::read_file(junit);
    ASSERT_TRUE(written.ok()) << written.error().describe();
    expect_interrupted_junit(written.value(), signal_name(c.signal));
    if (format == "junit") {
        EXPECT_EQ(written.value(), out);
    }
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    if (auto left = processes_mentioning(tmp)) {
        EXPECT_EQ(*left, 0);
    }
    platform::remove_all(base.value());
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, testing::ValuesIn(interrupts),
                         [](const testing::TestParamInfo<Interrupt>& info) { return std::string(info.param.name); });

// Signals that the program's parent set to be ignored: nohup ignores
// SIGHUP, a shell script's background job ignores SIGINT and SIGQUIT, and a
// parent may ignore SIGCHLD (which would make the system reap the program's
// children, so that no tool run could be waited for). The program is started
// that way by a launcher, held in its hook check (the announcing stand-in)
// while the ignored signals are sent to it, then let go: the run must end
// as a healthy run does, with the passing report, status 0 and nothing left.
struct InheritedIgnore {
    const char* name;
    std::vector<int> ignored;  // set to be ignored before the program starts
    std::vector<int> sent;     // sent to the program while its hook check is held
};

void PrintTo(const InheritedIgnore& c, std::ostream* os) { *os << c.name; }

const InheritedIgnore inherited_ignores[] = {
    {"nohup_sighup", {SIGHUP}, {SIGHUP}},
    {"background_job_sigint_sigquit", {SIGINT, SIGQUIT}, {SIGINT, SIGQUIT}},
    {"ignored_sigchld", {SIGCHLD}, {}},
};

class InheritedIgnoreTest : public testing::TestWithParam<InheritedIgnore> {};

TEST_P(InheritedIgnoreTest, TheRunGoesOnAndPasses) {
    const InheritedIgnore& c = GetParam();
    auto base = platform::create_temp_dir("ignored_");
    ASSERT_TRUE(base.ok()) << base.error().describe();
    const std::string tmp = platform::join_path(base.value(), "tmp");
    const std::string announced = platform::join_path(base.value(), "announced");
    ASSERT_TRUE(platform::create_dirs(tmp).ok());
    ASSERT_TRUE(platform::create_dirs(announced).ok());

    std::string ignored;
    for (const int sig : c.ignored) ignored += (ignored.empty() ? "" : ",") + std::to_string(sig);
    platform::Command cmd = announcing_run(IGNORING_LAUNCHER, tmp, announced, "hook-check");
    cmd.args = {ignored, RACE_PROGRAM_MISBEHAVING};
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    // The launcher became the program: the same process.
    if (await_announcement(child.value(), platform::join_path(announced, "hook-check-held"))) {
        for (const int sig : c.sent) EXPECT_EQ(::kill(static_cast<pid_t>(child.value().id()), sig), 0);
    }
    // The hook check goes on once this file exists; a run that already ended
    // never looks.
    ASSERT_TRUE(platform::write_file(platform::join_path(announced, "release"), "").ok());
    auto run = selftest::finish_child(child.value(), std::chrono::seconds(120));
    ASSERT_TRUE(run.ok()) << run.error().describe();

    golden::expect_outputs("scenario", "healthy", run.value().out, run.value().err);
    EXPECT_EQ(run.value().status.code, 0) << run.value().status.describe();
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    if (auto left = processes_mentioning(tmp)) {
        EXPECT_EQ(*left, 0);
    }
    platform::remove_all(base.value());
}

INSTANTIATE_TEST_SUITE_P(Inherited, InheritedIgnoreTest, testing::ValuesIn(inherited_ignores),
                         [](const testing::TestParamInfo<InheritedIgnore>& info) {
                             return std::string(info.param.name);
                         });
#endif

// The sample reports in README.md are what a user compares a real run with,
// so they are checked against real runs: the whole report under the same
// masks, and the source position of a failure exactly.
struct ReadmeSample {
    const char* name;
    const char* lead;    // the README sentence that introduces the sample
    const char* faults;  // BRELK_FAULT for the run it shows
    int exit_code;
};

void PrintTo(const ReadmeSample& s, std::ostream* os) { *os << s.name; }

const ReadmeSample readme_samples[] = {
    {"passing", "A passing run writes exactly:", "", 0},
    {"failing", "A failing run shows the failure report", "duplicate", 101},
};

// The first fenced block after `lead`, without its fences.
std::optional<std::string> sample_after(const std::string& readme, const std::string& lead) {
    const auto at = readme.find(lead);
    if (at == std::string::npos) return std::nullopt;
    const auto open = readme.find("\n```\n", at);
    if (open == std::string::npos) return std::nullopt;
    const auto body = open + 5;
    const auto close = readme.find("\n```\n", body - 1);
    if (close == std::string::npos) return std::nullopt;
    return readme.substr(body, close + 1 - body);
}

std::string failure_position(const std::string& report) {
    static const std::regex at(R"(panicked at ([^\n]*):)");
    std::smatch m;
    return std::regex_search(report, m, at) ? m[1].str() : std::string();
}

class ReadmeSampleTest : public testing::TestWithParam<ReadmeSample> {};

TEST_P(ReadmeSampleTest, MatchesARealRun) {
    const ReadmeSample& s = GetParam();
    std::ifstream in(fs::u8path(native(README_PATH)), std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << README_PATH;
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sample = sample_after(readme, s.lead);
    ASSERT_TRUE(sample) << "no sample block after \"" << s.lead << "\"";

    const RunResult run = run_program(RACE_PROGRAM, {{"BRELK_FAULT", s.faults}});
    // The README shows the Linux form of the source path.
    std::string report = run.out;
    if (platform::path_separator == '\\') {
        const std::string windows_source = "tests\\stream_hook_race";
        for (auto at = report.find(windows_source); at != std::string::npos; at = report.find(windows_source, at)) {
            report.replace(at, windows_source.size(), "tests/stream_hook_race");
        }
    }
    EXPECT_EQ(golden::mask(*sample), golden::mask(report));
    EXPECT_EQ(failure_position(*sample), failure_position(report));
    EXPECT_EQ(run.code(), s.exit_code) << run.err;
    EXPECT_EQ(run.left_in_tmp, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeSampleTest, testing::ValuesIn(readme_samples),
                         [](const testing::TestParamInfo<ReadmeSample>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
