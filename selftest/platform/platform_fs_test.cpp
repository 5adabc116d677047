// The file system, as every platform must behave: temporary directories,
// whole-file bytes, directory trees and their removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/detail/fs.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::join_path;

namespace {

// Exercises the platform file calls against real directories on disk, checking results through
// std::filesystem or by reading the bytes back. The fixture gives each test a fresh temporary
// directory, and path() builds names below it, so tests share no files. Parameterised fixtures
// derive from it to run one body over several contents, tree changes or sizes. Two of the removal
// tests install a process-wide hook that remove_all calls for the entries it visits. That hook
// must be cleared before the fixture's own cleanup, which also goes through remove_all.
class FsTest : public testing::Test {
protected:
    void SetUp() override {
        auto d = platform::create_temp_dir("platform_fs_test_");
        // A fatal failure here skips the test body but not TearDown, which then calls remove_all
        // with an empty dir_; RemoveAllOfAFileOrNothingIsQuiet pins that such a call completes.
        ASSERT_TRUE(d) << d.error().describe();
        dir_ = d.value();
    }
    void TearDown() override { platform::remove_all(dir_); }
    std::string path(std::string_view name) const { return join_path(dir_, name); }
    std::string dir_;
};

// Returns 256 bytes holding each value from 0 to 255 once, so NUL, CR, LF and bytes that are not
// valid UTF-8 are all present. Code that stops at a NUL or translates line ends cannot return it
// unchanged.
std::string all_bytes() {
    std::string s;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

}  // namespace

TEST(FsPaths, JoinUsesThePlatformSeparatorOnce) {
    const std::string sep(1, platform::path_separator);
    EXPECT_EQ(join_path("a", "b"), "a" + sep + "b");
    EXPECT_EQ(join_path("a" + sep, "b"), "a" + sep + "b");
    // An empty first part adds no separator; a leading one would turn the relative name "b" into a
    // path from the root.
    EXPECT_EQ(join_path("", "b"), "b");
}

TEST_F(FsTest, TempDirIsFreshAbsoluteAndInTheTempDirectory) {
    auto base = platform::temp_directory();
    ASSERT_TRUE(base) << base.error().describe();
    // The parent_path() comparison below relies on this: std::filesystem treats "/tmp/" and "/tmp"
    // as different paths.
    EXPECT_NE(base.value().back(), platform::path_separator);
    auto other = platform::create_temp_dir("platform_fs_test_");
    ASSERT_TRUE(other) << other.error().describe();
    // The same prefix used twice must give two directories, so the prefix alone does not decide
    // the name.
    EXPECT_NE(other.value(), dir_);
    for (const std::string& d : {dir_, other.value()}) {
        // Platform strings are UTF-8. Building the path straight from a std::string would use the
        // native narrow encoding, which on Windows may be another one.
        const fs::path p = fs::u8path(d);
        EXPECT_TRUE(p.is_absolute()) << d;
        EXPECT_TRUE(fs::is_directory(p)) << d;
        EXPECT_TRUE(fs::is_empty(p)) << d;
        EXPECT_EQ(p.parent_path(), fs::u8path(base.value())) << d;
        // rfind with position 0 can only match at the start, so a result of 0 means the name
        // begins with the prefix.
        EXPECT_EQ(p.filename().u8string().rfind(u8"platform_fs_test_", 0), 0u) << d;
    }
    // The fixture removes only dir_, so the second directory has to be removed here.
    platform::remove_all(other.value());
    EXPECT_FALSE(platform::exists(other.value()));
}

class FsRoundTrip : public FsTest, public testing::WithParamInterface<std::string> {};

TEST_P(FsRoundTrip, BytesComeBackExactly) {
    const std::string file = path("data.bin");
    ASSERT_TRUE(platform::write_file(file, GetParam()));
    // The size on disk is checked apart from the content, because a write that expands line ends
    // and a read that undoes it would still round-trip: "lf\n" must take 3 bytes, not 4.
    EXPECT_EQ(fs::file_size(fs::u8path(file)), GetParam().size());
    auto back = platform::read_file(file);
    ASSERT_TRUE(back) << back.error().describe();
    // Compared inside EXPECT_TRUE so that a mismatch in the largest case does not print megabytes
    // of text.
    EXPECT_TRUE(back.value() == GetParam());
}

// The contents cover an empty file, a missing final line feed, CR LF pairs, a UTF-8 byte order
// mark, and 0x1a, which Windows text mode takes as the end of the file. The last one is 3145735
// bytes, an odd length, so reading in even-sized blocks ends on a partial block.
INSTANTIATE_TEST_SUITE_P(Contents, FsRoundTrip,
                         testing::Values(std::string(), std::string("no line feed"), std::string("lf\n"),
                                         std::string("crlf\r\n\r\n"), std::string("\xef\xbb\xbf{}\x1a"),
                                         all_bytes(), std::string(3 * 1024 * 1024 + 7, 'z')));

TEST_F(FsTest, WriteTruncatesALongerFile) {
    const std::string file = path("settings.json");
    ASSERT_TRUE(platform::write_file(file, std::string(10000, 'x')));
    // Two bytes over ten thousand: without truncation, 9998 old bytes would follow the new ones.
    ASSERT_TRUE(platform::write_file(file, "{}"));
    auto back = platform::read_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), "{}");
}

TEST_F(FsTest, AnAppendFileIsNewAndKeepsEveryAppendInOrder) {
    const std::string file = path("history.jsonl");
    {
        auto made = platform::AppendFile::create_new(file);
        ASSERT_TRUE(made) << made.error().describe();
        ASSERT_TRUE(made.value().append("one\n"));
        // An empty append succeeds and adds nothing, as the read that follows shows.
        ASSERT_TRUE(made.value().append(""));
        // Read while the file is still open: each append is in it already.
        EXPECT_EQ(platform::read_file(file).value(), "one\n");
        ASSERT_TRUE(made.value().append(all_bytes()));
    }
    // Read again after the scope has destroyed the AppendFile: 4 bytes from the first append and
    // 256 from the last, with nothing lost or added on closing.
    EXPECT_EQ(platform::read_file(file).value(), "one\n" + all_bytes());
    // Something already there is never taken over, nor changed.
    auto again = platform::AppendFile::create_new(file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), platform::ErrorKind::AlreadyExists) << again.error().describe();
    EXPECT_EQ(platform::read_file(file).value(), "one\n" + all_bytes());
    // Only the file itself is created, not its parent, so a missing directory gives NotFound
    // rather than a new tree.
    auto no_parent = platform::AppendFile::create_new(path("missing/history.jsonl"));
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind(), platform::ErrorKind::NotFound) << no_parent.error().describe();
}

// A replaced file holds the old bytes or the new ones, and the file that
// carried the new ones is gone; a name left by a killed writer is stepped
// over, never used.
TEST_F(FsTest, ReplaceFileSwapsTheWholeFileAndLeavesNothingBeside) {
    const std::string file = path("report.xml");
    // The target need not exist yet: the first call creates it, and the second one below replaces
    // it.
    ASSERT_TRUE(platform::replace_file(file, "first"));
    EXPECT_EQ(platform::read_file(file).value(), "first");
    // This has to equal the temporary name replace_file would try first for this process.
    // Otherwise there is no collision and stepping over a taken name is not exercised.
    const std::string stale = file + ".tmp-" + std::to_string(platform::current_process_id());
    ASSERT_TRUE(platform::write_file(stale, "left by a killed writer"));
    ASSERT_TRUE(platform::replace_file(file, all_bytes()));
    EXPECT_EQ(platform::read_file(file).value(), all_bytes());
    EXPECT_EQ(platform::read_file(stale).value(), "left by a killed writer");
    auto names = platform::directory_entries(dir_).value();
    // Directory listings come in no fixed order, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    // Exactly two names, the target and the planted file: the temporary file of either call would
    // show up as a third.
    EXPECT_EQ(names, (std::vector<std::string>{"report.xml", "report.xml.tmp-" +
                                                                 std::to_string(platform::current_process_id())}));
}

TEST_F(FsTest, ReplaceableAsksForAWritableFolderAndNoDirectory) {
    EXPECT_TRUE(platform::check_replaceable(path("new.xml")));
    ASSERT_TRUE(platform::write_file(path("old.xml"), "kept"));
    EXPECT_TRUE(platform::check_replaceable(path("old.xml")));
    // The check must not open the existing file in a way that empties or alters it.
    EXPECT_EQ(platform::read_file(path("old.xml")).value(), "kept");
    const auto directory = platform::check_replaceable(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), ErrorKind::InvalidInput);
    const auto missing = platform::check_replaceable(join_path(path("missing"), "new.xml"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound) << missing.error().describe();
    // The real replacement fails with the same kind as the check did, so a caller can rely on the
    // check to predict this error.
    const auto into_missing = platform::replace_file(join_path(path("missing"), "new.xml"), "x");
    ASSERT_FALSE(into_missing);
    EXPECT_EQ(into_missing.error().kind(), ErrorKind::NotFound);
    auto names = platform::directory_entries(dir_).value();
    // Shows that the checks leave no trace: new.xml was not created, no probe file remains, and
    // "missing" was not made.
    EXPECT_EQ(names, std::vector<std::string>{"old.xml"});
}

TEST_F(FsTest, CreateDirsMakesNestedDirectoriesAndAcceptsExistingOnes) {
    const std::string deep = join_path(join_path(path("a"), "b"), "c");
    // None of the three levels a, a/b and a/b/c exists yet, so one call has to make them all.
    ASSERT_TRUE(platform::create_dirs(deep));
    EXPECT_TRUE(fs::is_directory(fs::u8path(deep)));
    EXPECT_TRUE(platform::create_dirs(deep));
    EXPECT_TRUE(platform::create_dirs(path("a")));
    // A trailing separator adds an empty last component, which must not count as a further
    // directory to make.
    EXPECT_TRUE(platform::create_dirs(deep + platform::path_separator));
    EXPECT_TRUE(platform::create_dirs(dir_));
}

TEST_F(FsTest, CreateDirsFailsOnAFileInTheWay) {
    ASSERT_TRUE(platform::write_file(path("file"), "x"));
    // An existing name is accepted only when it is a directory; here the last component is a file.
    EXPECT_FALSE(platform::create_dirs(path("file")));
    // Here the file stands where a parent directory is needed.
    EXPECT_FALSE(platform::create_dirs(join_path(path("file"), "below")));
}

TEST_F(FsTest, PrivateDirIsMadeOnlyWhereNothingIsAndTheListingShowsEveryName) {
    ASSERT_TRUE(platform::create_private_dir(path("home")));
    EXPECT_TRUE(fs::is_directory(fs::u8path(path("home"))));
    ASSERT_TRUE(platform::write_file(path("home.lock"), ""));
    // Both a directory and an empty file count as taken. This differs from create_dirs, which
    // accepts an existing directory, and lets a caller know that a directory it got is newly made.
    for (const char* taken : {"home", "home.lock"}) {
        auto again = platform::create_private_dir(path(taken));
        ASSERT_FALSE(again) << taken;
        EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists) << again.error().describe();
    }
    auto missing_parent = platform::create_private_dir(join_path(path("missing"), "home"));
    EXPECT_FALSE(missing_parent);

    auto names = platform::directory_entries(dir_);
    ASSERT_TRUE(names) << names.error().describe();
    std::sort(names.value().begin(), names.value().end());
    EXPECT_EQ(names.value(), (std::vector<std::string>{"home", "home.lock"}));
    auto empty = platform::directory_entries(path("home"));
    ASSERT_TRUE(empty) << empty.error().describe();
    EXPECT_TRUE(empty.value().empty());
    // A missing directory is an error, so it cannot be mistaken for the empty list that an empty
    // directory gives.
    auto none = platform::directory_entries(path("missing"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::NotFound) << none.error().describe();
}

TEST_F(FsTest, MissingPathsAreNotFound) {
    const std::string missing_dir = path("missing");
    auto read = platform::read_file(join_path(missing_dir, "f"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::NotFound) << read.error().describe();
    EXPECT_TRUE(read.error().os_code());
    auto write = platform::write_file(join_path(missing_dir, "f"), "x");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind(), ErrorKind::NotFound) << write.error().describe();
    // The failed write must not have created the parent directory on its way.
    EXPECT_FALSE(platform::exists(missing_dir));
}

TEST_F(FsTest, ReadingADirectoryFailsAsNotARegularFile) {
    auto read = platform::read_file(dir_);
    ASSERT_FALSE(read);
    // Compared with the error that the shared helper builds, so the wording is kept in one place
    // and this test follows it.
    EXPECT_EQ(read.error().describe(), platform::not_a_regular_file().describe());
}

TEST_F(FsTest, RemoveAllTakesReadOnlyFilesAndDirectories) {
    const std::string tree = path("tree");
    const std::string sub = join_path(tree, "locked");
    ASSERT_TRUE(platform::create_dirs(join_path(sub, "inner")));
    ASSERT_TRUE(platform::write_file(join_path(tree, "ro.txt"), "x"));
    ASSERT_TRUE(platform::write_file(join_path(sub, "file"), "y"));
    ASSERT_TRUE(platform::write_file(join_path(join_path(sub, "inner"), "deep"), "z"));
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // Permissions are taken away only after the whole tree has been written, since a directory
    // without write permission refuses new entries.
    fs::permissions(fs::u8path(join_path(tree, "ro.txt")), read_only);
    fs::permissions(fs::u8path(join_path(sub, "file")), read_only);
    // The directory keeps owner_exec, so it can still be entered, but has no write permission. On
    // POSIX an ordinary user cannot unlink its entries until that is restored; on Windows it is
    // the read-only files that resist deletion.
    fs::permissions(fs::u8path(sub), read_only | fs::perms::owner_exec);
    platform::remove_all(tree);
    EXPECT_FALSE(platform::exists(tree));
    EXPECT_TRUE(platform::exists(dir_));
}

// The tree changes after remove_all has listed a directory and before it
// opens the entry: the directory `victim` is moved out of the tree, and
// maybe a file takes its place.
struct ChangeCase {
    // Becomes part of the generated test name, so it may hold only letters, digits and underscores
    // and must be unique among the cases.
    const char* name;
    bool file_in_its_place;
};

class RemoveAllChange : public FsTest, public testing::WithParamInterface<ChangeCase> {
protected:
    // The hook holds references to locals of a test body that has already returned. It is cleared
    // first because the base TearDown calls remove_all, which would otherwise run it.
    void TearDown() override {
        platform::detail::remove_all_hook = nullptr;
        FsTest::TearDown();
    }
};

TEST_P(RemoveAllChange, TheTreeStillGoesAndWhatWasMovedOutStays) {
    const std::string tree = path("tree");
    const std::string victim = join_path(join_path(tree, "a"), "victim");
    const std::string moved = path("moved");
    ASSERT_TRUE(platform::create_dirs(join_path(victim, "sub")));
    ASSERT_TRUE(platform::write_file(join_path(victim, "f"), "x"));
    ASSERT_TRUE(platform::write_file(join_path(tree, "other"), "y"));
    int changes = 0;
    platform::detail::remove_all_hook = [&](const std::string& entry) {
        // The hook is called for other entries too; only the visit to tree/a/victim triggers the
        // change.
        if (entry != victim) return;
        ++changes;
        // The new place is outside the tree but inside the same temporary directory, so the rename
        // stays on one file system and the fixture cleans it up.
        fs::rename(fs::u8path(victim), fs::u8path(moved));
        if (GetParam().file_in_its_place) {
            ASSERT_TRUE(platform::write_file(victim, "in its place"));
        }
    };
    platform::remove_all(tree);
    // Zero would mean the hook never saw the victim and the test had proved nothing about a
    // changing tree.
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(platform::exists(tree));
    // remove_all must not follow the directory to its new place: both the file and the
    // subdirectory in it survive.
    EXPECT_EQ(platform::read_file(join_path(moved, "f")).value(), "x");
    EXPECT_TRUE(platform::exists(join_path(moved, "sub")));
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveAllChange,
                         testing::Values(ChangeCase{"gone", false}, ChangeCase{"file_in_its_place", true}),
                         [](const testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.name); });

TEST_F(FsTest, RemoveAllOfAFileOrNothingIsQuiet) {
    ASSERT_TRUE(platform::write_file(path("f"), "x"));
    EXPECT_TRUE(platform::remove_all(path("f")).complete());
    EXPECT_FALSE(platform::exists(path("f")));
    // A path that does not exist counts as removed, so callers need not check for it first.
    EXPECT_TRUE(platform::remove_all(path("never-there")).complete());
    EXPECT_TRUE(platform::remove_all("").complete());
}

// An entry that appears in a directory after remove_all has listed it keeps
// that directory in place: the report names the directory and why, and not
// the directories above it, which stay only because it does.
TEST_F(FsTest, RemoveAllReportsWhatItLeftAndWhy) {
    const std::string tree = path("tree");
    const std::string held = join_path(join_path(tree, "a"), "held");
    ASSERT_TRUE(platform::create_dirs(held));
    ASSERT_TRUE(platform::write_file(join_path(held, "f"), "x"));
    ASSERT_TRUE(platform::write_file(join_path(tree, "other"), "y"));
    platform::detail::remove_all_hook = [&](const std::string& entry) {
        // By now "held" has been listed with only "f" in it. "late" is added, "f" is removed, and
        // removing "held" then fails because it is not empty.
        if (entry == join_path(held, "f")) {
            ASSERT_TRUE(platform::write_file(join_path(held, "late"), "z"));
        }
    };
    const platform::RemovalReport report = platform::remove_all(tree);
    // Cleared at once, since the hook refers to locals of this test and TearDown's remove_all
    // would otherwise write "late" again.
    platform::detail::remove_all_hook = nullptr;
    ASSERT_EQ(report.left.size(), 1u);
    EXPECT_EQ(report.left[0].path, held);
    // Only the presence of a system code is checked, as its value differs between platforms.
    EXPECT_TRUE(report.left[0].error.os_code().has_value()) << report.left[0].error.describe();
    EXPECT_EQ(report.unlisted, 0u);
    EXPECT_TRUE(platform::exists(join_path(held, "late")));
    // One directory that cannot go does not stop the rest: its listed file and the sibling outside
    // it are still removed.
    EXPECT_FALSE(platform::exists(join_path(held, "f")));
    EXPECT_FALSE(platform::exists(join_path(tree, "other")));
}

// A file larger than the cap is refused before a byte of it is read; one
// within it comes back whole. The large files are sparse: they take no disk
// space (ext4, tmpfs, NTFS), and are made even where the disk has less free
// space than their size, as the 1 TiB one shows.
struct CappedReadCase {
    const char* name;
    std::uint64_t size;
    std::uint64_t cap;
    bool refused;
};

class CappedRead : public FsTest, public testing::WithParamInterface<CappedReadCase> {};

TEST_P(CappedRead, TakesUpToTheCapAndRefusesMore) {
    const CappedReadCase& c = GetParam();
    const std::string file = path("info.json");
    ASSERT_TRUE(platform::write_file(file, ""));
    // The empty file is extended without writing data, and the added bytes read back as zeros,
    // which the comparison below expects.
    const auto sized = platform::set_file_size(file, c.size);
    ASSERT_TRUE(sized) << sized.error().describe();
    auto read = platform::read_file(file, c.cap);
    if (!c.refused) {
        ASSERT_TRUE(read) << read.error().describe();
        EXPECT_EQ(read.value(), std::string(c.size, '\0'));
        return;
    }
    ASSERT_FALSE(read);
    // The whole message is pinned. For one_over it reads "FileTooLarge: the file is 17 bytes, more
    // than the 16 bytes read at most".
    EXPECT_EQ(read.error().describe(), "FileTooLarge: the file is " + std::to_string(c.size) + " bytes, more than the " +
                                           std::to_string(c.cap) + " bytes read at most");
}

// Sizes 15, 16 and 17 against a cap of 16 show that the cap is inclusive. The sparse sizes start
// from a std::uint64_t because shifting a plain int by 40 is undefined; their cap is 1 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, CappedRead,
                         testing::Values(CappedReadCase{"empty", 0, 16, false},
                                         CappedReadCase{"just_below", 15, 16, false},
                                         CappedReadCase{"at_the_cap", 16, 16, false},
                                         CappedReadCase{"one_over", 17, 16, true},
                                         CappedReadCase{"sparse_64_gib", std::uint64_t{64} << 30, 1 << 20, true},
                                         CappedReadCase{"sparse_1_tib", std::uint64_t{1} << 40, 1 << 20, true}),
                         [](const testing::TestParamInfo<CappedReadCase>& i) { return std::string(i.param.name); });
