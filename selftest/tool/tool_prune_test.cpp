// Pruning the claim marks of a listener's directory, with the existence
// check replaced where the file system cannot be made to fail on demand: a
// mark goes only when its message has provably left pending/. And pruning
// what ended writers left in tmp/, never what a running one has there.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/process_identity.hpp"
#include "tool/delivery.hpp"
#include "tool/state.hpp"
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
    ASSERT_TRUE(brelk::create_listener_dirs(dir));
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

// ---- Leftovers in tmp/ ----

struct Leftover {
    const char* label;
    std::string name;  // the entry in tmp/
    bool directory;    // a claim on its way, else a file
    bool kept;
};

TEST(PruneTemporaries, RemovesWhatEndedMakersLeftAndNothingElse) {
    Sandbox box;
    const brelk::ListenerDir dir{box.listener_dir("tidy")};
    ASSERT_TRUE(brelk::create_listener_dirs(dir));
    const platform::ProcessIdentity me = platform::current_process_identity();
    ASSERT_NE(me.start_time, 0u);
    // This process's id with another start: a process that ended, its id
    // taken by this one since.
    const platform::ProcessIdentity ended{me.pid, me.start_time + 1};
    const std::vector<Leftover> leftovers{
        {"claim_of_an_ended_claimer", brelk::temporary_name("claim-", "", ended), true, false},
        {"claim_of_a_running_claimer", brelk::temporary_name("claim-"), true, true},
        {"released_claim_of_an_ended_releaser", brelk::temporary_name("released-", "", ended), true, false},
        {"file_of_an_ended_writer", brelk::temporary_name("", ".tmp", ended), false, false},
        {"file_of_a_running_writer", brelk::temporary_name("", ".tmp"), false, true},
        {"name_without_a_start_time", "00000000000000000001-0000000001-000000.tmp", false, true},
        {"name_of_no_maker", "notes.txt", false, true},
    };
    for (const Leftover& l : leftovers) {
        const fs::path path = dir.tmp() / l.name;
        if (l.directory) {
            fs::create_directories(path);
            std::ofstream(path / "owner") << "1 1\n";
        } else {
            std::ofstream(path) << "half a message";
        }
    }
    brelk::prune_orphaned_temporaries(dir);
    for (const Leftover& l : leftovers) {
        EXPECT_EQ(fs::exists(dir.tmp() / l.name), l.kept) << l.label << ": " << l.name;
    }
}

TEST(PruneTemporaries, ANameTellsItsMakerOrNobody) {
    const platform::ProcessIdentity who{4242, 987654321};
    for (const auto& [prefix, suffix] : {std::pair{"claim-", ""}, {"released-", ""}, {"pruned-", ""}, {"", ".tmp"}}) {
        const auto owner = brelk::temporary_owner(brelk::temporary_name(prefix, suffix, who));
        ASSERT_TRUE(owner.has_value()) << prefix << suffix;
        EXPECT_EQ(owner->pid, who.pid);
        EXPECT_EQ(owner->start_time, who.start_time);
    }
    // Too few fields, a field that is no number, a process id past 32 bits.
    for (const char* name : {"", ".tmp", "claim-", "1-2-3.tmp", "claim-1-2-3", "1-2-3-4x.tmp", "1-x-3-4",
                             "1-4294967296-3-4"}) {
        EXPECT_FALSE(brelk::temporary_owner(name).has_value()) << name;
    }
}

}  // namespace
}  // namespace tool_test
