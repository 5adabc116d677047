// Pruning the claim marks of a listener's directory, with the existence
// check replaced where the file system cannot be made to fail on demand: a
// mark goes only when its message has provably left pending/.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tool/delivery.hpp"
#include "tool_harness.hpp"

namespace tool_test {
namespace {

struct PruneCase {
    const char* label;
    bool old_mark;               // older than the age pruning keeps
    bool message_queued;         // pending/<id> exists
    std::optional<brelk::Presence> seam;  // the existence check's answer; nothing: the real check
    bool kept;
};

std::ostream& operator<<(std::ostream& os, const PruneCase& c) { return os << c.label; }

class PruneClaims : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneClaims, KeepsAMarkUnlessItsMessageHasProvablyLeft) {
    const PruneCase& c = GetParam();
    Sandbox box;
    const brelk::ListenerDir dir{box.listener_dir("prune")};
    ASSERT_FALSE(brelk::create_listener_dirs(dir));
    const std::string id = "00000000000000000001-0000000001-000000";
    const fs::path mark = dir.claims() / id;
    fs::create_directories(mark);
    std::ofstream(mark / "owner") << "1 1\n";
    if (c.message_queued) {
        std::ofstream(dir.pending() / id) << R"({"id":"x","from":"t","text":"t"})";
    }
    // The mark is old against an age of nothing, young against an hour
    // (setting a directory's time is not possible everywhere).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::chrono::seconds age = c.old_mark ? std::chrono::seconds(0) : std::chrono::hours(1);
    std::vector<fs::path> asked;
    const auto checker = [&](const fs::path& p) {
        asked.push_back(p);
        return *c.seam;
    };
    if (c.seam) {
        brelk::prune_delivered(dir, age, checker);
    } else {
        brelk::prune_delivered(dir, age);
    }
    EXPECT_EQ(fs::exists(mark), c.kept);
    if (c.seam && c.old_mark) {
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked.front(), dir.pending() / id);
    }
    EXPECT_TRUE(fs::is_empty(dir.tmp())) << "a removed mark leaves nothing in tmp/";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PruneClaims,
    ::testing::Values(PruneCase{"old_mark_message_gone", true, false, std::nullopt, false},
                      PruneCase{"old_mark_message_queued", true, true, std::nullopt, true},
                      PruneCase{"young_mark_message_gone", false, false, std::nullopt, true},
                      PruneCase{"check_fails", true, false, brelk::Presence::unknown, true},
                      PruneCase{"check_says_present", true, false, brelk::Presence::present, true},
                      PruneCase{"check_says_absent", true, true, brelk::Presence::absent, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tool_test
