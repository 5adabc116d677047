// File locks and process identities: what the reference tool's liveness and
// claim records stand on.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process_identity.hpp"
#include "platform_test_support.hpp"

namespace {

// Checks that a file lock has one holder at a time and can be probed without taking it, and that a
// process identity tells a live process from an ended one or a reused id. Lock attempts return two
// layers: the outer result fails on an error, while an empty optional inside it means the lock was
// not obtained. The lock tests use one path in a temporary directory made for each test, and the
// file there exists only once a test locks it.
class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::create_temp_dir("lock_test");
        ASSERT_TRUE(dir);
        dir_ = dir.value();
        path_ = platform::join_path(dir_, "held.lock");
    }
    void TearDown() override { platform::remove_all(dir_); }

    std::string dir_;
    std::string path_;
};

TEST_F(FileLockTest, SecondHolderIsRefusedUntilTheFirstLetsGoAndContentStaysReadable) {
    EXPECT_FALSE(platform::is_file_locked(path_).value()) << "a missing file is not locked";
    auto first = platform::FileLock::try_exclusive(path_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first.value().has_value());
    ASSERT_TRUE(first.value()->replace_content("record one, longer"));
    // The second record is shorter on purpose. Without truncation, the 10 new bytes over the 18
    // old ones would read "record two, longer".
    ASSERT_TRUE(first.value()->replace_content("record two"));
    EXPECT_EQ(platform::read_file(path_).value(), "record two") << "the lock never blocks reading";
    EXPECT_TRUE(platform::is_file_locked(path_).value());

    auto second = platform::FileLock::try_exclusive(path_);
    // Being refused is an ordinary outcome, so the call succeeds and only the optional is empty.
    ASSERT_TRUE(second);
    EXPECT_FALSE(second.value().has_value());
    EXPECT_EQ(platform::read_file(path_).value(), "record two") << "a refused locker changes nothing";

    // Released explicitly while the object still exists, so the lock ends here and not at the end
    // of the scope.
    first.value()->release();
    EXPECT_FALSE(platform::is_file_locked(path_).value());
    auto third = platform::FileLock::try_exclusive(path_);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third.value().has_value());
}

// What an owner file beside a throw-away home stands on: made new and
// locked by its owner; taken over by a later program only when nobody holds
// it, and only when it is a regular file.
TEST_F(FileLockTest, ANewFileIsMadeOnlyWhereNothingIsAndAnExistingOneTakenOnlyWhenNobodyHoldsIt) {
    auto absent = platform::FileLock::try_existing(path_);
    ASSERT_TRUE(absent) << absent.error().describe();
    // A missing file is reported like a refused lock, as an empty optional and not as a NotFound
    // error.
    EXPECT_FALSE(absent.value().has_value());
    EXPECT_FALSE(platform::exists(path_)) << "taking an existing file never makes one";

    auto owner = platform::FileLock::try_create_new(path_);
    ASSERT_TRUE(owner) << owner.error().describe();
    ASSERT_TRUE(owner.value().has_value());
    ASSERT_TRUE(owner.value()->replace_content("owner"));
    EXPECT_TRUE(platform::is_file_locked(path_).value());

    auto second_new = platform::FileLock::try_create_new(path_);
    ASSERT_TRUE(second_new) << second_new.error().describe();
    // Refused because the file exists; try_existing just below is refused because the owner still
    // holds it. Both look the same to the caller.
    EXPECT_FALSE(second_new.value().has_value());
    auto while_held = platform::FileLock::try_existing(path_);
    ASSERT_TRUE(while_held) << while_held.error().describe();
    EXPECT_FALSE(while_held.value().has_value());
    EXPECT_EQ(platform::read_file(path_).value(), "owner") << "a refused locker changes nothing";

    owner.value()->release();
    auto after = platform::FileLock::try_existing(path_);
    ASSERT_TRUE(after) << after.error().describe();
    // The same call that was refused above now succeeds, and the only change in between is the
    // owner's release.
    EXPECT_TRUE(after.value().has_value());

    auto directory = platform::FileLock::try_existing(dir_);
    ASSERT_TRUE(directory) << directory.error().describe();
    EXPECT_FALSE(directory.value().has_value()) << "a directory is no lock file";
}

TEST(ProcessIdentity, RunningUntilItEndsAndNeverForAnotherStartTime) {
    const platform::ProcessIdentity me = platform::current_process_identity();
    EXPECT_EQ(platform::process_liveness(me), platform::Liveness::running);
    // A process id alone is not enough, since the system reuses ids; one step in the start time
    // already makes it another process.
    EXPECT_EQ(platform::process_liveness({me.pid, me.start_time + 1}), platform::Liveness::gone)
        << "a reused id with another start time is not this process";

    // Sleeps for a minute, far longer than the test needs, so it is the kill that ends it.
    auto child = platform::Child::spawn(selftest::child_command({"sleep", "60000"}));
    ASSERT_TRUE(child);
    const std::uint32_t pid = child.value().id();
    ASSERT_TRUE(child.value().kill());
    // Ended but not yet reaped: gone all the same.
    ASSERT_TRUE(child.value().try_wait_until(selftest::hang_guard()));
    EXPECT_EQ(platform::process_liveness({pid, 0}), platform::Liveness::gone);
    // Reaps the child at last, after its liveness has been checked in the ended state.
    ASSERT_TRUE(child.value().wait());
}

}  // namespace
