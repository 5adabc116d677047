// The sandbox and tool plumbing: names, the throw-away home, tool runs, the
// output collector and the hook check, driven against the scripted stand-in
// tool (fake_tool), which reads its script from <HOME>/fake_tool.txt.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tests/support/collector.hpp"
#include "tests/support/home.hpp"
#include "tests/support/hook_check.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/support/unique_name.hpp"
#include "tests/support/stream_watch.hpp"
#include "text/quote.hpp"

using namespace stream_hook;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The tick count at which the cases below expect 0 nanoseconds: the start of 1970 on a clock that
// counts in steps of 100 ns. Cases are written as offsets from it, so epoch_ticks + 12 stands for
// 1200 ns.
constexpr std::uint64_t epoch_ticks = 116444736000000000ULL;

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (const char c : bytes) {
        // The cast matters where char is signed: '\xff' would otherwise be negative and index
        // before the table. As 255 it gives 15 and 15, so "ff".
        h += digits[static_cast<unsigned char>(c) >> 4];
        h += digits[static_cast<unsigned char>(c) & 15];
    }
    return h;
}

// Blocks until the pipe has no writer left, then returns all that came. A failed read ends the
// loop in the same way as the end of the stream, so callers see a shorter text and no error.
std::string read_all(platform::ReadPipe& pipe) {
    std::string all;
    char buf[4096];
    for (;;) {
        auto n = pipe.read(buf, sizeof buf);
        if (!n || n.value() == 0) return all;
        all.append(buf, n.value());
    }
}

// A fresh home holding a script for the stand-in tool.
SandboxHome home_with_script(std::string_view script) {
    // The caller must keep the returned home for as long as the tool may need its files, since the
    // directory goes when its owner does. The write is checked with EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    SandboxHome home = setup_home();
    EXPECT_TRUE(platform::write_file(platform::join_path(home.path(), "fake_tool.txt"), script).ok());
    return home;
}

}  // namespace

// ---- unique names ------------------------------------------------------------

struct NameCase {
    const char* what;
    const char* prefix;
    std::uint64_t ticks;
    std::uint32_t pid;
    const char* expected;
};

class UniqueNameTest : public testing::TestWithParam<NameCase> {};

// Passes the time and process id in as arguments, so the expected names are exact; the test of
// unique_name below covers the real clock and process.
TEST_P(UniqueNameTest, RendersPrefixPidAndNanoseconds) {
    const NameCase& c = GetParam();
    EXPECT_EQ(unique_name_from(c.prefix, c.ticks, c.pid), c.expected) << c.what;
}

// The number is (ticks - epoch_ticks) * 100, held at 0 for times before the epoch. For the largest
// tick count that is 18330299337709551615 * 100 = 1833029933770955161500, beyond what 64 bits can
// hold, so the multiplication must not wrap. A tick count 10^16 past the epoch gives 10^18, the
// first value with 19 digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, UniqueNameTest,
    testing::Values(
        NameCase{"before 1970 gives 0", "p", 1000, 42, "p_42_0"},
        NameCase{"exactly the epoch gives 0", "p", epoch_ticks, 42, "p_42_0"},
        NameCase{"one tick is 100 ns", "p", epoch_ticks + 1, 42, "p_42_100"},
        NameCase{"2001-09-09 01:46:40 has 19 digits", "body", epoch_ticks + 10'000'000'000'000'000ULL, 7,
                 "body_7_1000000000000000000"},
        NameCase{"the clock's end needs more than 64 bits", "p", ~0ULL, 4294967295U,
                 "p_4294967295_1833029933770955161500"},
        NameCase{"empty prefix", "", epoch_ticks + 1, 1, "_1_100"},
        NameCase{"underscores in the prefix are kept", "stream_hook_race", epoch_ticks + 12, 5,
                 "stream_hook_race_5_1200"}));

TEST(UniqueName, NowHasThisProcessAndNineteenDigitsEndingInHundreds) {
    const std::string name = unique_name("body");
    // The last two digits are 00 because the clock's step is 100 ns. Nineteen digits in all hold
    // from September 2001 until the count reaches 10^19 ns, in the year 2286.
    const std::regex shape("body_([0-9]+)_([0-9]{17}00)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
    EXPECT_EQ(m[1].str(), std::to_string(platform::current_process_id()));
}

// ---- settings file ---------------------------------------------------------------

struct SettingsCase {
    const char* tool_path;
    const char* expected;
};

class SettingsJsonTest : public testing::TestWithParam<SettingsCase> {};

// Compares the whole text, so the order of the keys and the lack of spaces and of a final line
// feed are fixed along with the values.
TEST_P(SettingsJsonTest, FillsTheTemplateWithTheConvertedPath) {
    EXPECT_EQ(settings_json(GetParam().tool_path), GetParam().expected);
}

// Each backslash becomes one slash and nothing is merged: the two backslashes in x\\brelk.exe come
// out as x//brelk.exe. A quote in the path has to be escaped in both values, or the file would no
// longer be JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsJsonTest,
    testing::Values(
        SettingsCase{"/usr/bin/brelk",
                     R"({"env":{"BRELK":"/usr/bin/brelk","LIVE":"/usr/bin/brelk live"},"hooks":{}})"},
        SettingsCase{"C:/tools/brelk.exe",
                     R"({"env":{"BRELK":"C:/tools/brelk.exe","LIVE":"C:/tools/brelk.exe live"},"hooks":{}})"},
        SettingsCase{R"(C:\tools/x\\brelk.exe)",
                     R"({"env":{"BRELK":"C:/tools/x//brelk.exe","LIVE":"C:/tools/x//brelk.exe live"},"hooks":{}})"},
        SettingsCase{"/opt/a\"b/brelk",
                     R"({"env":{"BRELK":"/opt/a\"b/brelk","LIVE":"/opt/a\"b/brelk live"},"hooks":{}})"}));

TEST(SettingsJson, LiveIsBrelkFollowedBySpaceLive) {
    // Parses the text instead of comparing it, which shows that the result is valid JSON and that
    // LIVE is built from the converted path. The space in the directory name goes into LIVE as it
    // is, with no quotes around the path.
    const auto doc = nlohmann::json::parse(settings_json(R"(C:\Program Files\brelk\brelk.exe)"));
    EXPECT_EQ(doc["env"]["BRELK"], "C:/Program Files/brelk/brelk.exe");
    EXPECT_EQ(doc["env"]["LIVE"].get<std::string>(), doc["env"]["BRELK"].get<std::string>() + " live");
    EXPECT_TRUE(doc["hooks"].is_object() && doc["hooks"].empty());
}

// ---- sandbox home -------------------------------------------------------------------

TEST(SandboxHomeTest, HoldsExactlyTheSettingsDirectoryAndItsTwoFiles) {
    SandboxHome home = setup_home();
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(fs::u8path(home.path()))) top.push_back(e.path().filename().string());
    // Stops here on a mismatch, since the rest of the test reads files below this one directory.
    ASSERT_EQ(top, std::vector<std::string>{".zediri"});
    const std::string zediri = platform::join_path(home.path(), ".zediri");
    // A directory iterator gives its entries in no fixed order; the set makes the comparison
    // independent of it and still fails on an extra or absent file.
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::u8path(zediri))) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"LIVE_AGENT_IDS.json", "settings.json"}));

    auto agents = platform::read_file(platform::join_path(zediri, "LIVE_AGENT_IDS.json"));
    ASSERT_TRUE(agents.ok());
    EXPECT_EQ(agents.value(), R"({"ids":[],"last_used":""})");
    // The 25 bytes are the JSON text alone, so a line feed at the end would be noticed here, as it
    // would for the settings file at the end of the test.
    EXPECT_EQ(agents.value().size(), 25U);
    auto settings = platform::read_file(platform::join_path(zediri, "settings.json"));
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings.value(), settings_json(tool_path()));
    EXPECT_NE(settings.value().back(), '\n');
}

// Adds a nested directory and file after the set-up, as a tool run might, so removal has to work
// on what is in the home at that time and not on a list of what setup_home wrote.
TEST(SandboxHomeTest, ReleaseRemovesEverythingIncludingLaterFiles) {
    std::string path;
    {
        SandboxHome home = setup_home();
        // Copied out of the home because the check comes after the inner scope has destroyed it.
        path = home.path();
        const std::string deep = platform::join_path(platform::join_path(path, ".kvo"), "brelkery");
        ASSERT_TRUE(platform::create_dirs(deep).ok());
        ASSERT_TRUE(platform::write_file(platform::join_path(deep, "info.json"), "{}").ok());
    }
    EXPECT_FALSE(platform::exists(path));
}

TEST(SandboxHomeTest, TwoHomesAreTwoDirectoriesAndAMovedOwnerRemovesOnce) {
    SandboxHome a = setup_home();
    SandboxHome b = setup_home();
    EXPECT_NE(a.path(), b.path());
    const std::string a_path = a.path();
    // After the move the old owner must hold an empty path and the directory must still be there:
    // with the path in two owners, the first one destroyed would take the home away from the
    // other.
    SandboxHome moved = std::move(a);
    EXPECT_TRUE(a.path().empty());
    EXPECT_EQ(moved.path(), a_path);
    EXPECT_TRUE(platform::exists(a_path));
}

// ---- tool runs -------------------------------------------------------------------------

TEST(SpawnTool, SetsTheSandboxVariablesThenTheExtraOnes) {
    // The tool prints a line for each variable in script order and then one for each argument. The
    // expected text therefore ends in two line feeds: one ends "a b", the other is the whole line
    // of the empty argument, which must reach the tool and not be dropped.
    SandboxHome home = home_with_script("env HOME\nenv USERPROFILE\nenv KVO_HOME\nenv EXTRA\nargs\n");
    platform::Child child = spawn_tool(home.path(), {"poll", "a b", ""}, {{"EXTRA", "x=y"}});
    // spawn_tool gives the child no input pipe but pipes both outputs; tests that need an input
    // pipe start from tool_command and set the streams themselves.
    ASSERT_FALSE(child.stdin_pipe().has_value());
    ASSERT_TRUE(child.stdout_pipe().has_value());
    ASSERT_TRUE(child.stderr_pipe().has_value());
    // Read to the end before waiting: a child with more output than the pipe holds would block on
    // its write, and a wait made first would never return.
    const std::string out = read_all(*child.stdout_pipe());
    EXPECT_EQ(out, "HOME=" + home.path() + "\nUSERPROFILE=" + home.path() + "\nKVO_HOME=" +
                       platform::join_path(home.path(), ".kvo") + "\nEXTRA=x=y\npoll\na b\n\n");
    auto status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().code, 0);
}

// A name given in the extra settings wins over the sandbox's own value for it, so a test can point
// one variable elsewhere and leave the others as they are.
TEST(SpawnTool, ExtraSettingReplacesASandboxVariable) {
    SandboxHome home = home_with_script("env KVO_HOME\n");
    platform::Child child = spawn_tool(home.path(), {}, {{"KVO_HOME", "elsewhere"}});
    EXPECT_EQ(read_all(*child.stdout_pipe()), "KVO_HOME=elsewhere\n");
    (void)child.wait();
}

TEST(WaitForOutput, CollectsBothStreamsAndTheExitCode) {
    SandboxHome home = home_with_script("out " + hex("to out") + "\nerr " + hex("to err") + "\nexit 3\n");
    // tool_command only prepares the command, so the three streams can be chosen before the spawn.
    // wait_for_output then gathers both outputs and the exit code, and a code other than 0 is part
    // of a successful result.
    platform::Command cmd = tool_command(home.path(), {});
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child.ok());
    auto output = wait_for_output(child.value());
    ASSERT_TRUE(output.ok()) << output.error().describe();
    EXPECT_EQ(output.value().out, "to out");
    EXPECT_EQ(output.value().err, "to err");
    EXPECT_EQ(output.value().status.code, 3);
}

// Each output is kept up to the bound of output_keep() and counted whole;
// the observer sees all of it.
TEST(WaitForOutput, KeepsEachOutputUpToItsBoundAndCountsTheRest) {
    // The two pieces on standard output are 10 and 4 bytes, so 14 are counted, 4 are kept and 10
    // left out, the bound running over both pieces. Standard error has its own bound: 6 bytes, 4
    // kept, 2 left out.
    SandboxHome home = home_with_script("out " + hex("0123456789") + "\nerr " + hex("abcdef") + "\nout " +
                                        hex("tail") + "\nexit 0\n");
    platform::Command cmd = tool_command(home.path(), {});
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child.ok());
    set_output_keep(4);
    std::string seen;
    // Stream 0 is standard output. The check keeps the pieces of standard error out of `seen`,
    // which would otherwise mix the two.
    auto output = wait_for_output(child.value(), tool_run_limit, [&](int stream, std::string_view piece) {
        if (stream == 0) seen += piece;
    });
    // The bound is a setting shared by later runs, so it is put back before the first check that
    // can leave the test. An ASSERT failing earlier would let the bound of 4 reach the tests that
    // follow.
    set_output_keep(output_keep_default);
    ASSERT_TRUE(output.ok()) << output.error().describe();
    EXPECT_EQ(output.value().out, "0123");
    EXPECT_EQ(output.value().out_size, 14u);
    EXPECT_EQ(output.value().out_left_out(), 10u);
    EXPECT_EQ(output.value().err, "abcd");
    EXPECT_EQ(output.value().err_left_out(), 2u);
    EXPECT_EQ(seen, "0123456789tail");
}

// One value of the setting and what must come of it. A null value means the variable is not set,
// and such a case must expect a number: the branch for refused values builds a string from the
// pointer.
struct KeepSetting {
    const char* value;
    std::optional<std::uint64_t> bytes;  // none: refused
};

class OutputKeepBytes : public testing::TestWithParam<KeepSetting> {};

TEST_P(OutputKeepBytes, IsAWholeNumberUpToTheMost) {
    // Unset and empty are kept apart: null becomes nullopt and gives the default, while "" is
    // passed on as a value and refused.
    const auto read = output_keep_bytes(GetParam().value ? std::optional<std::string>(GetParam().value)
                                                         : std::nullopt);
    if (GetParam().bytes) {
        ASSERT_TRUE(read.ok()) << read.error().describe();
        EXPECT_EQ(read.value(), *GetParam().bytes);
    } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), "OUTPUT_KEEP_BYTES must be a whole number of bytes from 0 to 67108864, not \"" +
                                              std::string(GetParam().value) + "\"");
    }
}

// The limit is tried on both sides: 67108864, which is 64 * 1024 * 1024, is accepted and one more
// is refused. A unit or a sign is refused too, and the message quotes the value as it was given.
INSTANTIATE_TEST_SUITE_P(Values, OutputKeepBytes,
                         testing::Values(KeepSetting{nullptr, output_keep_default}, KeepSetting{"0", 0},
                                         KeepSetting{"67108864", output_keep_max}, KeepSetting{"67108865", {}},
                                         KeepSetting{"4MiB", {}}, KeepSetting{"-1", {}}, KeepSetting{"", {}}));

class WaitForOutputLimit : public testing::TestWithParam<const char*> {};

// Silent or writing without end, a run is killed at its limit all the same.
TEST_P(WaitForOutputLimit, KillsTheRunAndReportsATimeout) {
    // The silent script shows that the limit ends a wait in which nothing arrives. The endless one
    // shows that arriving output does not put the limit off, as a limit counted anew from each
    // read would.
    SandboxHome home = home_with_script(GetParam());
    platform::Command cmd = tool_command(home.path(), {});
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child.ok());
    const auto started = std::chrono::steady_clock::now();
    auto output = wait_for_output(child.value(), 300ms);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind(), platform::ErrorKind::TimedOut);
    EXPECT_NE(output.error().describe().find("did not end within"), std::string::npos);
    // Generous bound: only a hang (the child left alive) would reach it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

INSTANTIATE_TEST_SUITE_P(Runs, WaitForOutputLimit, testing::Values("sleep 60000\n", "flood\n"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // A test name may hold letters, digits and underscores, so the script
                             // text, with its spaces and line feeds, cannot serve; the index picks
                             // a name. A script added to the list needs a name here, or it shares
                             // "endless_output" and the duplicate is refused.
                             return std::string(info.index == 0 ? "silent" : "endless_output");
                         });

TEST(EndOnFailure, AFailureLeavingTheScopeEndsTheChild) {
    SandboxHome home = home_with_script("sleep 60000\n");
    // Declared outside the try block so that the pipe outlives the child. Reading it afterwards
    // tells whether the child is gone, because a living sleeper would still hold the other end
    // open.
    std::optional<platform::ReadPipe> out;
    try {
        platform::Child child = spawn_tool(home.path(), {}, {});
        // Must come after `child`: locals are destroyed in reverse order, so the guard acts while
        // the child it refers to still exists.
        EndOnFailure guard(child, "sleeper");
        // The exchange takes the pipe out and leaves the child with none, so the child's
        // destruction does not close the end that is read below.
        out = std::exchange(child.stdout_pipe(), std::nullopt);
        throw runner::TestFailure{"boom"};
    } catch (const runner::TestFailure&) {
    }
    // The child was killed, so its output ends instead of staying open.
    EXPECT_EQ(read_all(*out), "");
}

// ---- output collector -----------------------------------------------------------------

// What the collector gathers from the stand-in tool running `script`, read
// to its end.
platform::Result<std::string> collected_from(const std::string& script) {
    // Declared before the child so that it is destroyed after it; the home with its script stays
    // in place for the whole run.
    SandboxHome home = home_with_script(script);
    platform::Child child = spawn_tool(home.path(), {}, {});
    auto shared = std::make_shared<SharedText>();
    // Runs the collector on this thread and returns once the stream has ended, so the snapshot
    // below is the final text. The ReadStop is created with no stop time set, which leaves the end
    // of the stream as the normal way out.
    collect_output(shared, std::move(*std::exchange(child.stdout_pipe(), std::nullopt)),
                   runner::unwrap(platform::ReadStop::create()));
    (void)child.wait();
    return shared->snapshot();
}

struct CollectCase {
    const char* what;
    std::string stream;
    std::string expected;
};

class CollectorTest : public testing::TestWithParam<CollectCase> {};

// The stream goes out as hex in a single "out" line, so carriage returns and invalid bytes reach
// the collector exactly as the case has them.
TEST_P(CollectorTest, GathersWholeLines) {
    const CollectCase& c = GetParam();
    const auto text = collected_from("out " + hex(c.stream) + "\n");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), c.expected) << c.what;
}

// Thousands of short lines of varying length, so many of them straddle a
// buffer refill; the last one has no line feed.
CollectCase many_short_lines() {
    std::string stream;
    std::string expected;
    // Padding repeats every 17 lines and CR LF every 5, so each padding length occurs with both
    // line ends. Whichever end a line has, the expected text has a plain line feed.
    for (int i = 0; i < 3000; ++i) {
        const std::string line = std::string(static_cast<std::size_t>(i % 17), 'x') + std::to_string(i);
        stream += line + (i % 5 == 0 ? "\r\n" : "\n");
        expected += line + "\n";
    }
    stream += "tail";
    expected += "tail\n";
    return {"many short lines across refills", stream, expected};
}

// A carriage return is dropped only as the one byte directly before a line feed: "a\r\r\n" keeps
// its first, and "a\r" at the end of the stream keeps its own and then gains a line feed. In the
// truncated character \xe2\x82 the two bytes together become one U+FFFD. The lengths 8191 and 8193
// put line ends just around 8192 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectorTest,
    testing::Values(
        CollectCase{"CR LF becomes LF", "a\r\nb\n", "a\nb\n"},
        CollectCase{"last line without LF gets one", "a\nb", "a\nb\n"},
        CollectCase{"a CR at the very end stays", "a\r", "a\r\n"},
        CollectCase{"a CR inside a line stays", "a\rb\n", "a\rb\n"},
        CollectCase{"only one CR goes", "a\r\r\n", "a\r\n"},
        CollectCase{"empty lines", "\n\n", "\n\n"},
        CollectCase{"nothing at all", "", ""},
        CollectCase{"a line that is not UTF-8 is kept decoded, and collection goes on", "ok\n\xff\nmore\n",
                    "ok\n\xef\xbf\xbd\nmore\n"},
        CollectCase{"a Latin-1 banner with CR LF", "caf\xe9\r\ntoken\n", "caf\xef\xbf\xbd\ntoken\n"},
        CollectCase{"each maximal invalid sequence is one U+FFFD", "a\xe2\x82\n", "a\xef\xbf\xbd\n"},
        CollectCase{"a valid multi-byte line is kept", "\xc3\xa9t\xc3\xa9\n", "\xc3\xa9t\xc3\xa9\n"},
        CollectCase{"a 20000-byte line arrives whole", std::string(20000, 'x') + "\n",
                    std::string(20000, 'x') + "\n"},
        CollectCase{"lines across buffer refills", std::string(8191, 'a') + "\n" + std::string(8193, 'b') + "\nc",
                    std::string(8191, 'a') + "\n" + std::string(8193, 'b') + "\nc\n"},
        many_short_lines()));

// ---- what is kept of the stream, and what is counted over all of it --------------------

// The collector with a bound on what is kept and a watch for `marker`, fed
// the stand-in's `stream`: the kept text, the bytes left out, and how often
// the marker passed.
struct Bounded {
    std::string kept;
    std::uint64_t left_out;
    std::uint64_t markers;
};

// The two bounds of interest are separate objects: SharedText decides what is kept, while the
// watch is fed the whole stream, so its count does not depend on keep_limit. All three results are
// read after collect_output has returned, when nothing changes them any more.
Bounded bounded_collect(const std::string& stream, std::uint64_t keep_limit, const std::string& marker) {
    SandboxHome home = home_with_script("out " + hex(stream) + "\n");
    platform::Child child = spawn_tool(home.path(), {}, {});
    auto shared = std::make_shared<SharedText>(keep_limit);
    auto watch = std::make_shared<StreamWatch>(marker);
    collect_output(shared, std::move(*std::exchange(child.stdout_pipe(), std::nullopt)),
                   runner::unwrap(platform::ReadStop::create()), watch);
    (void)child.wait();
    return {runner::unwrap(shared->snapshot()), runner::unwrap(shared->left_out()), watch->count()};
}

struct BoundCase {
    const char* what;
    std::string stream;
    std::uint64_t keep_limit;
    std::string kept;
    std::uint64_t left_out;  // bytes of the stream as read
    std::uint64_t markers;
};

class CollectorBoundTest : public testing::TestWithParam<BoundCase> {};

// Kept text, bytes left out and markers are checked apart, so a failure tells which of the three
// went wrong.
TEST_P(CollectorBoundTest, KeepsTheFirstWholeLinesThatFitAndCountsTheRest) {
    const BoundCase& c = GetParam();
    const Bounded got = bounded_collect(c.stream, c.keep_limit, "MARK");
    EXPECT_EQ(got.kept, c.kept) << c.what;
    EXPECT_EQ(got.left_out, c.left_out) << c.what;
    EXPECT_EQ(got.markers, c.markers) << c.what;
}

// Far longer than the bound of 10 it is used with, so the collector has to drop the line while it
// is still arriving and yet find the marker after it.
const std::string long_line(100000, 'x');

// What is kept is measured after the carriage return is dropped, what is left out as it was read.
// With a bound of 3, "ab\r\n" is kept as the 3 bytes "ab\n", and "cd\r\n" counts as 4 left out. A
// line feed added to an unfinished last line is not counted: "cd" is 2. In the long case the 7
// extra bytes are "MARK\ny\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectorBoundTest,
    testing::Values(
        BoundCase{"all of it fits", "a\nMARK\n", 100, "a\nMARK\n", 0, 1},
        BoundCase{"exactly at the bound", "abc\nd\n", 4, "abc\n", 2, 0},
        BoundCase{"cut at the first line that does not fit; a later short one is not kept", "abc\ndefgh\ni\n", 5,
                  "abc\n", 8, 0},
        BoundCase{"markers after the cut are counted", "abc\nMARK MARK\nMARK", 4, "abc\n", 14, 3},
        BoundCase{"a CR LF counts as read", "ab\r\ncd\r\n", 3, "ab\n", 4, 0},
        BoundCase{"a last line without line feed that does not fit", "ab\ncd", 3, "ab\n", 2, 0},
        BoundCase{"a line without end longer than the bound is not held", long_line + "MARK\ny\n", 10, "",
                  long_line.size() + 7, 1},
        BoundCase{"nothing kept at all", "MARK\n", 0, "", 5, 1}));

// The watch counts as text::count_occurrences counts in the whole stream
// (non-overlapping, from the left), however the stream is cut into pieces:
// every pair of cut points, so a marker is split across two reads at each of
// its positions, and across three. It hands over the lines that hold the
// marker, as they read in the whole stream.
struct WatchCase {
    const char* what;
    std::string marker;
    std::string stream;
    std::uint64_t count;
    std::vector<std::string> lines;
};

class StreamWatchTest : public testing::TestWithParam<WatchCase> {};

TEST_P(StreamWatchTest, CountsTheSameHoweverTheStreamIsCut) {
    const WatchCase& c = GetParam();
    // Checks the expected count against the plain search over the whole stream first, so a wrong
    // number in the table is reported as such and not as a fault of the watch.
    ASSERT_EQ(text::count_occurrences(c.stream, c.marker), c.count) << "the case itself";
    const std::string_view all = c.stream;
    for (std::size_t i = 0; i <= all.size(); ++i) {
        // Starting j at i includes an empty middle piece, and the outer values give empty first
        // and last pieces, so feeding nothing must change nothing. A stream of n bytes is tried in
        // (n + 1)(n + 2) / 2 ways, which is why the streams are short.
        for (std::size_t j = i; j <= all.size(); ++j) {
            std::vector<std::string> lines;
            // A last line without its line feed is handed over as such.
            StreamWatch watch(c.marker, [&](std::string_view line, bool whole, bool terminated, std::uint64_t) {
                EXPECT_TRUE(whole);
                lines.emplace_back(std::string(line) + (terminated ? "" : " <no line feed>"));
            });
            watch.feed(all.substr(0, i));
            watch.feed(all.substr(i, j - i));
            watch.feed(all.substr(j));
            // Needed for a last line without a line feed: until then the watch cannot know that
            // the line is complete, and it would not be handed over.
            watch.finish();
            ASSERT_EQ(watch.count(), c.count) << c.what << ", cut at " << i << " and " << j;
            ASSERT_EQ(lines, c.lines) << c.what << ", cut at " << i << " and " << j;
        }
    }
}

// Counting goes on after the end of each match: "ababa" holds "aba" once and "abababa" twice, so 3
// in all. A line is handed over once however many markers it holds, as "xax" with two. A line feed
// between "TO" and "K" breaks the marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWatchTest,
    testing::Values(
        WatchCase{"one marker on its own line", "RACE_TOKEN_1", "RACE_TOKEN_1\n", 1, {"RACE_TOKEN_1"}},
        WatchCase{"two back to back among other lines", "TOK", "a\nxTOKTOKy\nb\n", 2, {"xTOKTOKy"}},
        WatchCase{"a marker that overlaps itself counts without overlap", "aba", "ababa\nabababa\n", 3,
                  {"ababa", "abababa"}},
        WatchCase{"a near miss across a line feed", "TOK", "TO\nK TOK", 1, {"K TOK <no line feed>"}},
        WatchCase{"CR LF and invalid UTF-8 around it", "TOK", "\xffTOK\r\nTOK\xc3", 2,
                  {"\xef\xbf\xbdTOK", "TOK\xef\xbf\xbd <no line feed>"}},
        WatchCase{"a one-byte marker", "x", "xax\nx", 3, {"xax", "x <no line feed>"}}));

// With its whole length in bytes, a carriage return before its line feed
// not counted, so that a reader can tell a whole long message from one cut
// short.
TEST(StreamWatchTest, ALineLongerThanItKeepsIsHandedOverAsItsBeginningWithItsLength) {
    std::vector<std::tuple<std::string, bool, std::uint64_t>> lines;
    StreamWatch watch("MARK", [&](std::string_view line, bool whole, bool, std::uint64_t size) {
        // Copies the line out of the view, so the stored text does not depend on the view staying
        // valid after the call.
        lines.emplace_back(line, whole, size);
    });
    const std::string head(watch_line_cap, 'h');
    // The first line is ten times the cap and then "MARK", so the marker lies far past the part
    // that is kept. It must still be counted and its line handed over, with the length 10 *
    // watch_line_cap + 4.
    for (std::size_t i = 0; i < 10; ++i) watch.feed(head);
    watch.feed("MARK\nMARK\r\n");
    // The carriage return ends one piece and its line feed comes alone in the next, so the watch
    // must wait before it counts that byte. The length is watch_line_cap + 4, and the kept
    // beginning is "MARK" with the first watch_line_cap - 4 letters of the head.
    watch.feed("MARK" + head + "\r");
    watch.feed("\n");
    EXPECT_EQ(watch.count(), 3u);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_tuple(head, false, 10 * watch_line_cap + 4));
    EXPECT_EQ(lines[1], std::make_tuple(std::string("MARK"), true, std::uint64_t{4}));
    EXPECT_EQ(lines[2], std::make_tuple("MARK" + head.substr(4), false, watch_line_cap + 4));
}

// The collector checks and appends all the lines a read ends at once and
// keeps what follows the last line feed for the next read. The stand-in
// writes each piece of these streams on its own with a pause between, so a
// read usually ends where a piece ends; the text is the same however the
// reads fall.
struct PiecesCase {
    const char* what;
    std::vector<std::string> pieces;
    std::string expected;
};

class CollectorPiecesTest : public testing::TestWithParam<PiecesCase> {};

TEST_P(CollectorPiecesTest, GathersTheSameLinesHoweverTheReadsFall) {
    const PiecesCase& c = GetParam();
    std::string script;
    // The pause makes it likely that each piece arrives in a read of its own. The expected text
    // does not rest on it: two pieces read together must give the same lines.
    for (const std::string& piece : c.pieces) script += "out " + hex(piece) + "\nsleep 30\n";
    const auto text = collected_from(script);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), c.expected) << c.what;
}

// U+FFFD in UTF-8, three bytes that stand in the expected text for one invalid sequence in the
// stream.
const std::string fffd = "\xef\xbf\xbd";

// A character cut by a read must not be judged before the rest arrives: "\xc3" and then "\xa9" is
// a valid é, but "\xc3" at the end of the stream is U+FFFD. The invalid line may be the one a read
// completes or one further on, and its valid neighbours must come through unchanged. The
// 8191-letter cases put the second byte of é, or of CR LF, just past 8192 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectorPiecesTest,
    testing::Values(
        PiecesCase{"a read ends inside a two-byte character", {"ab\xc3", "\xa9\n"}, "ab\xc3\xa9\n"},
        PiecesCase{"a four-byte character across three reads", {"x\xf0\x9f", "\x98", "\x80y\n"},
                   "x\xf0\x9f\x98\x80y\n"},
        PiecesCase{"a line across reads, then whole lines in the same read", {"par", "tial\nnext\nlast\n"},
                   "partial\nnext\nlast\n"},
        PiecesCase{"a read ends right after a line feed", {"a\n", "b\n"}, "a\nb\n"},
        PiecesCase{"a CR ends a read, its LF starts the next", {"a\r", "\nb\n"}, "a\nb\n"},
        PiecesCase{"an invalid line among valid ones in one read, with CR LF", {"a\r\nb\xff\r\nc\r\nd\n"},
                   "a\nb" + fffd + "\nc\nd\n"},
        PiecesCase{"the line a read completes is invalid, the rest of the read is not", {"ab\xe2\x82", "\nok\n"},
                   "ab" + fffd + "\nok\n"},
        PiecesCase{"the line a read completes is valid, a later one in the read is not", {"ab", "c\nd\xc0\ne\n"},
                   "abc\nd" + fffd + "\ne\n"},
        PiecesCase{"a partial last line that is not UTF-8", {"ok\n", "ab\xc3"}, "ok\nab" + fffd + "\n"},
        PiecesCase{"a CR ends the stream after earlier reads", {"a\n", "b\r"}, "a\nb\r\n"},
        PiecesCase{"a line longer than the buffer with an invalid byte inside, across reads",
                   {std::string(5000, 'a'), std::string(5000, 'a') + "\xff" + std::string(9000, 'b') + "\nafter\n"},
                   std::string(10000, 'a') + fffd + std::string(9000, 'b') + "\nafter\n"},
        PiecesCase{"a refill splits a character inside one write", {std::string(8191, 'a') + "\xc3\xa9\nz\n"},
                   std::string(8191, 'a') + "\xc3\xa9\nz\n"},
        PiecesCase{"a refill splits CR LF inside one write", {std::string(8191, 'a') + "\r\nz\n"},
                   std::string(8191, 'a') + "\nz\n"}));

// Snapshots taken while the collector runs see only whole lines: each is a
// prefix of the final text that ends with a line feed. The stream arrives
// in pieces that end mid-line and mid-character, with CR LF and invalid
// lines among the valid ones.
TEST(CollectorSnapshots, SeeOnlyWholeLinesWhileTheCollectorRuns) {
    std::string stream;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 23), '.');
        // `line` is what the tool sends and `kept` what must be stored. They differ at the \xff of
        // every 101st line; the é of every 7th goes into both, as valid text that a read may cut
        // in two.
        std::string kept = line;
        if (i % 7 == 0) {
            line += "\xc3\xa9";
            kept += "\xc3\xa9";
        }
        if (i % 101 == 0) {
            line += "\xff";
            kept += fffd;
        }
        stream += line + (i % 3 == 0 ? "\r\n" : "\n");
        expected += kept + "\n";
    }
    std::string script;
    // Cuts by byte count without regard to content, so pieces end inside lines and characters.
    // substr shortens the last piece to what is left.
    for (std::size_t pos = 0; pos < stream.size(); pos += 997) {
        script += "out " + hex(stream.substr(pos, 997)) + "\nsleep 1\n";
    }
    SandboxHome home = home_with_script(script);
    platform::Child child = spawn_tool(home.path(), {}, {});
    auto shared = std::make_shared<SharedText>();
    // Here the collector needs its own thread, because the snapshots have to be taken while it is
    // still appending.
    runner::Thread collector = start_collector(shared, std::move(*std::exchange(child.stdout_pipe(), std::nullopt)),
                                               runner::unwrap(platform::ReadStop::create()));
    std::string snapshot;
    std::string bad;  // the first snapshot that is not whole lines of the text
    std::size_t distinct = 0;
    std::size_t last_size = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        snapshot_or_fail(*shared, snapshot);
        // An empty snapshot is fine, as nothing may have come yet. The prefix test also catches a
        // snapshot longer than the expected text, since compare stops at the end of `expected` and
        // then finds the lengths unequal.
        if ((!snapshot.empty() && snapshot.back() != '\n') || expected.compare(0, snapshot.size(), snapshot) != 0) {
            bad = snapshot;
            break;
        }
        if (snapshot.size() != last_size) ++distinct;
        last_size = snapshot.size();
        // The normal way out: at full length, and already found to be a prefix, the snapshot is
        // the whole text. The deadline ends the loop if the text never gets there, and the
        // comparison after the join then fails.
        if (snapshot.size() == expected.size()) break;
    }
    EXPECT_TRUE(collector.join());
    (void)child.wait();
    EXPECT_EQ(bad, "");
    EXPECT_EQ(shared->snapshot().value(), expected);
    // The snapshots saw the text grow, not only its end.
    EXPECT_GT(distinct, 1u);
}

// A pipe that something keeps open must not keep the collector: it stops at
// the stop time with what it has.
TEST(CollectorStop, EndsTheCollectionAtTheStopTime) {
    SandboxHome home = home_with_script("out " + hex("first\n") + "\nsleep 60000\n");
    platform::Child child = spawn_tool(home.path(), {}, {});
    auto shared = std::make_shared<SharedText>();
    // Kept in a variable, unlike in the other tests, because the stop time is set later, through
    // this object, while the collector is already reading.
    const platform::ReadStop stop = runner::unwrap(platform::ReadStop::create());
    runner::Thread collector =
        start_collector(shared, std::move(*std::exchange(child.stdout_pipe(), std::nullopt)), stop);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits until the first line has been stored, so the stop reaches a collector that holds text
    // and the test can show that the text survives it.
    while (shared->snapshot().value().empty() && std::chrono::steady_clock::now() < deadline) {
        platform::sleep_for(10ms);
    }
    stop.stop_at(platform::monotonic_now() + 100ms);
    // A collection ended by its stop time counts as a success; a false here would mean the
    // collector failed.
    EXPECT_TRUE(collector.join());
    EXPECT_EQ(shared->snapshot().value(), "first\n");
    // The stop ends the reading and not the tool, which is still in its long sleep with the pipe
    // open. It has to be killed before the wait, or the wait would last as long as the sleep.
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait());
}

TEST(SharedTextTest, AHolderFailingUnderTheLockBreaksItForGood) {
    SharedText shared;
    ASSERT_TRUE(shared.append_line("before").ok());
    // A holder that throws may leave the text half changed, so the lock refuses all later use
    // instead of handing such text out. The exception itself still reaches the caller of
    // with_lock.
    EXPECT_THROW((void)shared.with_lock([](platform::ByteBuffer&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    // The line stored before the failure is not given out either: both an append and a snapshot
    // return an error from now on, the append with the kind BrokenLock.
    auto appended = shared.append_line("after");
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().kind(), platform::ErrorKind::BrokenLock);
    EXPECT_FALSE(shared.snapshot().ok());
}

TEST(SharedTextTest, TheCollectorFailsOnABrokenLockAndItsJoinerLearnsIt) {
    SandboxHome home = home_with_script("out " + hex("line\n") + "\n");
    platform::Child child = spawn_tool(home.path(), {}, {});
    auto shared = std::make_shared<SharedText>();
    // Breaks the lock before the collector starts, so its very first append fails. The failure
    // happens on the other thread and comes out as a false from join, not as an exception here.
    EXPECT_THROW((void)shared->with_lock([](platform::ByteBuffer&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    runner::Thread collector = start_collector(shared, std::move(*std::exchange(child.stdout_pipe(), std::nullopt)),
                                               runner::unwrap(platform::ReadStop::create()));
    EXPECT_FALSE(collector.join());
    (void)child.wait();
}

// ---- hook check --------------------------------------------------------------------------

struct PayloadCase {
    std::string session_id;
    std::string expected;
};

class HookPayloadTest : public testing::TestWithParam<PayloadCase> {};

// The exact text fixes how the id is escaped; parsing it back shows that the escaping loses
// nothing and that the payload is one document.
TEST_P(HookPayloadTest, IsOneJsonDocumentHoldingTheId) {
    const PayloadCase& c = GetParam();
    const std::string payload = hook_payload(c.session_id);
    EXPECT_EQ(payload, c.expected);
    EXPECT_EQ(nlohmann::json::parse(payload).at("session_id").get<std::string>(), c.session_id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HookPayloadTest,
    testing::Values(PayloadCase{"abc", R"({"session_id":"abc"})"},
                    PayloadCase{"", R"({"session_id":""})"},
                    PayloadCase{"caf\xc3\xa9-42", "{\"session_id\":\"caf\xc3\xa9-42\"}"},
                    PayloadCase{"a\"b", R"({"session_id":"a\"b"})"},
                    PayloadCase{"a\\b", R"({"session_id":"a\\b"})"},
                    PayloadCase{"a\nb\x1f", R"({"session_id":"a\u000ab\u001f"})"}));

TEST(HookPayload, PlainIdsGiveTheExactByteCounts) {
    // The frame {"session_id":""} is 17 bytes and a plain id adds one for each character, so "abc"
    // gives 20. A space or a final line feed in the payload would show up here.
    EXPECT_EQ(hook_payload("abc").size(), 20U);
    EXPECT_EQ(hook_payload("").size(), 17U);
}

struct HookCase {
    const char* what;
    std::string script;
    std::string expected_text;
    std::int32_t expected_code;
    // The marker counted, the bound of what is kept, and what comes of them.
    std::string marker = {};
    std::uint64_t keep = output_keep_default;
    std::uint64_t expected_count = 0;
    std::uint64_t expected_left_out = 0;
};

class HookCheckTest : public testing::TestWithParam<HookCase> {};

// A payload larger than the pipe's buffer (each control character of the id
// is six bytes there) and a hook check that never reads it: the write meets a
// closed pipe every time, which is not a failure.
TEST(HookCheckInput, AHookCheckThatEndsWithoutReadingItsInputStillCounts) {
    SandboxHome home = home_with_script("out 6f6b\nexit 0\n");
    // The id has 16 << 10 = 16384 characters, each six bytes in the payload, which with the frame
    // makes 98321 bytes. That is more than the 65536 a Linux pipe holds by default, so the write
    // cannot finish without a reader.
    const DecodedHookCheck result = invoke_hook_check(home.path(), std::string(16 << 10, '\x01'));
    EXPECT_EQ(result.stdout_text, "ok");
    EXPECT_EQ(result.exit_code, 0);
}

TEST_P(HookCheckTest, ReturnsTheOutputTextAndExitCode) {
    const HookCase& c = GetParam();
    SandboxHome home = home_with_script(c.script);
    // Set for each case, including those that use the default, and put back right after the call
    // so that a failing check cannot carry a small bound into the next test.
    set_output_keep(c.keep);
    const DecodedHookCheck result = invoke_hook_check(home.path(), "sid-1", c.marker);
    set_output_keep(output_keep_default);
    EXPECT_EQ(result.stdout_text, c.expected_text) << c.what;
    EXPECT_EQ(result.exit_code, c.expected_code) << c.what;
    EXPECT_EQ(result.marker_count, c.expected_count) << c.what;
    EXPECT_EQ(result.left_out, c.expected_left_out) << c.what;
}

// The bound cuts at a byte here and not at a line: "0MARK1" with a bound of 3 keeps "0MA", yet its
// marker counts as one. Of the 21 bytes in "0123456789 MARK\nMARK\n" 4 are kept and 17 left out,
// with both markers counted. The expected text with U+FFFD is written as two literals because a
// "b" straight after \xbd would be read as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookCheckTest,
    testing::Values(
        HookCase{"reads the payload then its end", "stdin\n", R"({"session_id":"sid-1"})", 0},
        HookCase{"gets its session in the environment and one argument", "env BRELK_SESSION_ID\nargs\n",
                 "BRELK_SESSION_ID=sid-1\nhook-check\n", 0},
        HookCase{"invalid output becomes U+FFFD", "out 61ff62e282\n", "a\xef\xbf\xbd" "b\xef\xbf\xbd", 0},
        HookCase{"silence is empty text", "", "", 0},
        HookCase{"a non-zero exit is returned, not a failure", "exit 3\n", "", 3},
        HookCase{"error output is dropped", "err 6f6f7073\nout 6f6b\n", "ok", 0},
        HookCase{"the marker is counted in what is kept", "out " + hex("a MARK b MARK") + "\n", "a MARK b MARK", 0,
                 "MARK", output_keep_default, 2, 0},
        HookCase{"the marker is counted past the bound too", "out " + hex("0123456789 MARK\nMARK\n") + "\n",
                 "0123", 0, "MARK", 4, 2, 17},
        HookCase{"a marker cut by the bound counts whole", "out " + hex("0MARK1") + "\n", "0MA", 0, "MARK", 3, 1, 3},
        // Two writes with a pause between them: two reads, most likely, with
        // the marker split between them; the count is the same however the
        // reads fall.
        HookCase{"a marker split between two writes counts once",
                 "out " + hex("xxMA") + "\nsleep 50\nout " + hex("RKyy") + "\n", "xx", 0, "MARK", 2, 1, 6},
        HookCase{"overlapping markers count from left to right", "out " + hex("MAMAMA") + "\n", "MAMAMA", 0, "MAMA",
                 output_keep_default, 1, 0}));
