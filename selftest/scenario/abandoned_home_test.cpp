// A run killed outright (SIGKILL from a CI time limit, the OOM killer)
// cleans nothing up: its home and the owner file beside it stay in TMPDIR.
// The next run in the same TMPDIR removes them, and nothing else: not the
// home of a run that is still alive, not a look-alike directory without an
// owner file. POSIX: the run is held in its hook check by the announcing
// stand-in, so the kill lands while it holds its home, however slow the
// machine is.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "scenario_support.hpp"
#include "selftest/support/golden.hpp"

namespace {

using namespace scenario;

// Removes the test's folder however the test is left.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { platform::remove_all(path); }
};

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AbandonedHome, AKilledRunsHomeIsRemovedByTheNextRunAndNothingElse) {
    auto base = platform::create_temp_dir("abandoned_");
    ASSERT_TRUE(base.ok()) << base.error().describe();
    const RemoveOnExit remove_base{base.value()};
    const std::string tmp = platform::join_path(base.value(), "tmp");
    const std::string announced = platform::join_path(base.value(), "announced");
    ASSERT_TRUE(platform::create_dirs(tmp).ok());
    ASSERT_TRUE(platform::create_dirs(announced).ok());

    // Already there: the home of a run that is alive (its owner file locked,
    // here by this test), and a directory with the program's name but no
    // owner file.
    const std::string live_home = platform::join_path(tmp, "stream_hook_race_live");
    const std::string lookalike = platform::join_path(tmp, "stream_hook_race_lookalike");
    for (const std::string& dir : {live_home, lookalike}) {
        ASSERT_TRUE(platform::create_dirs(dir).ok());
        ASSERT_TRUE(platform::write_file(platform::join_path(dir, "keep.txt"), "keep").ok());
    }
    auto live_owner = platform::FileLock::try_create_new(live_home + ".lock");
    ASSERT_TRUE(live_owner.ok() && live_owner.value().has_value());
    const std::vector<std::string> before = sorted(entries(tmp));

    // The first run, killed outright while its hook check is held.
    auto killed = platform::Child::spawn(announcing_run(RACE_PROGRAM_MISBEHAVING, tmp, announced, "hook-check"));
    ASSERT_TRUE(killed.ok()) << killed.error().describe();
    const std::string held = platform::join_path(announced, "hook-check-held");
    const bool got_there = await_announcement(killed.value(), held);
    ::kill(static_cast<pid_t>(killed.value().id()), SIGKILL);
    auto killed_run = selftest::finish_child(killed.value(), std::chrono::seconds(60));
    ASSERT_TRUE(killed_run.ok()) << killed_run.error().describe();
    ASSERT_TRUE(got_there) << "the run never got to its hook check: " << killed_run.value().out;
    EXPECT_EQ(killed_run.value().status.signal, SIGKILL) << killed_run.value().status.describe();
    // Its tool runs outlive it (ending them is not the home's business);
    // they end here, before the next run looks at the home they write in.
    end_left_tool_run(announced_pid(platform::join_path(announced, "listen-started")));
    end_left_tool_run(announced_pid(held));

    std::vector<std::string> left;
    for (const std::string& name : sorted(entries(tmp))) {
        if (!std::binary_search(before.begin(), before.end(), name)) left.push_back(name);
    }
    ASSERT_EQ(left.size(), 2U) << "the killed run left its home and its owner file";
    EXPECT_EQ(left[1], left[0] + ".lock");
    EXPECT_EQ(left[0].rfind("stream_hook_race_", 0), 0U) << left[0];

    // The next run in the same TMPDIR passes and takes the abandoned home
    // with it.
    platform::Command next = announcing_run(RACE_PROGRAM, tmp, announced, "");
    auto next_run = selftest::run_child(next);
    ASSERT_TRUE(next_run.ok()) << next_run.error().describe();
    golden::expect_outputs("scenario", "healthy", next_run.value().out, next_run.value().err);
    EXPECT_EQ(next_run.value().status.code, 0) << next_run.value().status.describe();

    EXPECT_EQ(sorted(entries(tmp)), before);
    for (const std::string& dir : {live_home, lookalike}) {
        EXPECT_EQ(entries(dir), std::vector<std::string>{"keep.txt"}) << dir << " was touched";
    }
    if (auto running = processes_mentioning(tmp)) {
        EXPECT_EQ(*running, 0);
    }
}

}  // namespace
