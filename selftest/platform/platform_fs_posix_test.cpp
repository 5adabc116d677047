// The file system on POSIX: TMPDIR, directory modes, symbolic links, and
// removing a read-only tree as an ordinary user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/detail/fs.hpp"
#include "platform/fs.hpp"

using platform::ErrorKind;
using platform::join_path;

namespace {

// Exercises the platform file-system calls on real directories, links, pipes and mounts. The
// fixture gives each test a private directory and saves TMPDIR and the working directory; its
// teardown restores both before deleting the directory. Derived fixtures first undo what they
// added, a hook or mounts, because that deletion goes through remove_all, the function most of
// these tests examine. The removal tests share one shape: build a tree beside something that must
// survive, remove the tree, then check what went, what stayed and, in some, what the returned
// report names.
class FsPosixTest : public testing::Test {
protected:
    void SetUp() override {
        auto d = platform::create_temp_dir("platform_fs_posix_test_");
        ASSERT_TRUE(d) << d.error().describe();
        dir_ = d.value();
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once a test calls setenv.
        const char* t = std::getenv("TMPDIR");
        if (t) saved_tmpdir_ = t;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
    }
    void TearDown() override {
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        // Tests may have moved into dir_. Leaving it before the removal keeps later tests from
        // starting in a deleted directory, where getcwd fails.
        EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
        platform::remove_all(dir_);
    }
    std::string dir_;
    // Empty optional means TMPDIR was not set, which teardown restores with unsetenv; a variable
    // set to "" is kept apart from that.
    std::optional<std::string> saved_tmpdir_;
    std::string saved_cwd_;
};

// Uses lstat, so a symbolic link gives its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits. A path that cannot be read gives 0, the
// same as a mode of 0000.
mode_t mode_of(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

// In `tmpdir`, nullopt unsets the variable while "" sets it to nothing; the two are separate
// cases. `name` becomes the test's suffix.
struct TmpdirCase {
    const char* name;
    std::optional<std::string> tmpdir;  // "<dir>" stands for the test's private directory
    std::string expected;
};

class FsTmpdir : public FsPosixTest, public testing::WithParamInterface<TmpdirCase> {};

TEST_P(FsTmpdir, DecidesWhereTempDirsGo) {
    // Replaces the first "<dir>" (5 characters) and returns other strings unchanged: with dir_
    // "/tmp/x", "<dir>/rel" becomes "/tmp/x/rel". The placeholder is needed because the cases are
    // built before any fixture has a directory.
    auto fill = [&](std::string s) {
        const auto at = s.find("<dir>");
        return at == std::string::npos ? s : s.replace(at, 5, dir_);
    };
    if (GetParam().tmpdir)
        ::setenv("TMPDIR", fill(*GetParam().tmpdir).c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // A relative TMPDIR is taken from the working directory.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Made in every case, though only "relative" uses it: create_temp_dir needs its base to exist,
    // as the missing-TMPDIR test shows.
    ASSERT_EQ(::mkdir(join_path(dir_, "rel").c_str(), 0700), 0);

    const std::string expected = fill(GetParam().expected);
    auto base = platform::temp_directory();
    ASSERT_TRUE(base) << base.error().describe();
    EXPECT_EQ(base.value(), expected);
    auto made = platform::create_temp_dir("pfx_");
    ASSERT_TRUE(made) << made.error().describe();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(made.value().rfind(expected + "/pfx_", 0), 0u) << made.value();
    // 5 is the length of "/pfx_" and 6 that of the unique part after it: for "/tmp" the whole path
    // has 4 + 5 + 6 = 15 characters.
    EXPECT_EQ(made.value().size(), expected.size() + 5 + 6);
    EXPECT_EQ(mode_of(made.value()), 0700u);
    // In the "empty" and "unset" cases this directory lies in /tmp, outside dir_, so teardown
    // would not remove it.
    platform::remove_all(made.value());
}

// Trailing slashes are expected to be dropped, a relative value to come back absolute, and an
// empty value to count as unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, FsTmpdir,
    testing::Values(TmpdirCase{"private", "<dir>", "<dir>"}, TmpdirCase{"trailing_slashes", "<dir>//", "<dir>"},
                    TmpdirCase{"relative", "rel", "<dir>/rel"}, TmpdirCase{"empty", "", "/tmp"},
                    TmpdirCase{"unset", std::nullopt, "/tmp"}),
    [](const testing::TestParamInfo<TmpdirCase>& i) { return std::string(i.param.name); });

TEST_F(FsPosixTest, TempDirInAMissingTmpdirIsNotFound) {
    ::setenv("TMPDIR", join_path(dir_, "missing").c_str(), 1);
    auto made = platform::create_temp_dir("pfx_");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), ErrorKind::NotFound) << made.error().describe();
}

TEST_F(FsPosixTest, RemoveAllDoesNotFollowSymbolicLinks) {
    const std::string outside = join_path(dir_, "outside");
    const std::string tree = join_path(dir_, "tree");
    ASSERT_TRUE(platform::create_dirs(outside));
    ASSERT_TRUE(platform::create_dirs(tree));
    ASSERT_TRUE(platform::write_file(join_path(outside, "keep"), "k"));
    ASSERT_EQ(::symlink(outside.c_str(), join_path(tree, "dir_link").c_str()), 0);
    ASSERT_EQ(::symlink(join_path(outside, "keep").c_str(), join_path(tree, "file_link").c_str()), 0);
    // The target does not exist, so a check that follows links would take this entry for missing;
    // it must still be removed, or the tree could not go.
    ASSERT_EQ(::symlink("nowhere", join_path(tree, "dangling").c_str()), 0);
    ::chmod(outside.c_str(), 0500);
    platform::remove_all(tree);
    EXPECT_FALSE(platform::exists(tree));
    EXPECT_TRUE(platform::exists(join_path(outside, "keep")));
    // The folder was made unwritable beforehand. A removal that went through dir_link and loosened
    // the mode to delete entries would show here even if the file survived.
    EXPECT_EQ(mode_of(outside), 0500u);
}

// A tree whose directory `victim` is replaced by a symbolic link to a
// directory outside the tree after remove_all has listed it and before it
// opens it.
struct SwapCase {
    const char* name;
    const char* victim;       // below the tree
    bool link_to_directory;   // else to a file outside
};

class RemoveAllRace : public FsPosixTest, public testing::WithParamInterface<SwapCase> {
protected:
    // The hook is global and its lambda refers to locals of the test body, which are gone by now.
    // The base teardown calls remove_all, so the hook has to be cleared first; doing it here also
    // covers a test that stopped at a failed assertion.
    void TearDown() override {
        platform::detail::remove_all_hook = nullptr;
        FsPosixTest::TearDown();
    }
};

TEST_P(RemoveAllRace, ADirectorySwappedForALinkIsRemovedAsALink) {
    const std::string outside = join_path(dir_, "outside");
    const std::string keep = join_path(outside, "keep");
    const std::string tree = join_path(dir_, "tree");
    const std::string victim = join_path(tree, GetParam().victim);
    ASSERT_TRUE(platform::create_dirs(outside));
    ASSERT_TRUE(platform::write_file(keep, "k"));
    ASSERT_TRUE(platform::create_dirs(join_path(victim, "sub")));
    ASSERT_TRUE(platform::write_file(join_path(victim, "f"), "x"));
    ASSERT_TRUE(platform::write_file(join_path(tree, "other"), "y"));
    const std::string target = GetParam().link_to_directory ? outside : keep;
    // Recorded instead of written as a constant, since the mode create_dirs gives is not what this
    // test is about.
    const mode_t outside_mode = mode_of(outside);
    int swaps = 0;
    // Called with the path of each entry; everything but the victim passes through. The rename
    // frees the name for the link and keeps the directory's contents in dir_/moved, outside the
    // tree. A failed ASSERT here leaves only the lambda, not the test.
    platform::detail::remove_all_hook = [&](const std::string& entry) {
        if (entry != victim) return;
        ++swaps;
        ASSERT_EQ(::rename(victim.c_str(), join_path(dir_, "moved").c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), victim.c_str()), 0);
    };
    platform::remove_all(tree);
    // Shows that the swap really took place; with 0 the checks below would pass without having
    // tested the race.
    EXPECT_EQ(swaps, 1);
    EXPECT_FALSE(platform::exists(tree));
    auto kept = platform::read_file(keep);
    ASSERT_TRUE(kept) << kept.error().describe();
    EXPECT_EQ(kept.value(), "k");
    EXPECT_EQ(mode_of(outside), outside_mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveAllRace,
                         testing::Values(SwapCase{"top_level_dir_to_dir_link", "victim", true},
                                         SwapCase{"nested_dir_to_dir_link", "a/b/victim", true},
                                         SwapCase{"dir_to_file_link", "victim", false}),
                         [](const testing::TestParamInfo<SwapCase>& i) { return std::string(i.param.name); });

// A mount inside a tree being removed (a tool running as root may
// bind-mount a folder into its home) is left as it is, with everything
// below it, and named; the rest of the tree goes. A bind mount of a folder
// of the same file system has the tree's device, so only the mount id
// tells it.
enum class Mounted { outside_folder, tmpfs, outside_file };

struct MountCase {
    const char* name;
    Mounted what;
    const char* at;  // below the tree; "" for the tree itself
};

// Found by GoogleTest when it prints a parameter. Without it the struct would be shown as raw
// bytes, including pointer values.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class RemoveAllMount : public FsPosixTest, public testing::WithParamInterface<MountCase> {
protected:
    // Being root may not be enough, for example in a container without the right to mount, so a
    // directory is first bound onto itself as a trial. A skip here prevents the test body from
    // running, while TearDown still runs.
    void SetUp() override {
        FsPosixTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount";
        const std::string probe = join_path(dir_, "probe");
        ASSERT_TRUE(platform::create_dirs(probe));
        if (::mount(probe.c_str(), probe.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "cannot bind-mount here: " << platform::Error::last_os_error().describe();
        }
        ASSERT_EQ(::umount2(probe.c_str(), MNT_DETACH), 0);
    }
    // Newest first, so that a mount placed on or below another goes before it. This must precede
    // the base teardown, whose remove_all would otherwise stop at the mount and leave dir_ behind.
    void TearDown() override {
        // Lazily, so that the machine is left as it was found whatever the
        // case did.
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        FsPosixTest::TearDown();
    }
    // A target is recorded only after its mount succeeded, so teardown unmounts nothing else.
    void mount(const std::string& source, const std::string& target, const char* type, unsigned long flags) {
        ASSERT_EQ(::mount(source.c_str(), target.c_str(), type, flags, nullptr), 0)
            << target << ": " << platform::Error::last_os_error().describe();
        mounted_.push_back(target);
    }
    std::vector<std::string> mounted_;
};

TEST_P(RemoveAllMount, IsLeftAsItIsWithEverythingBelowItAndNamed) {
    const MountCase& c = GetParam();
    const std::string outside = join_path(dir_, "outside");
    const std::string keep = join_path(outside, "keep");
    const std::string tree = join_path(dir_, "tree");
    ASSERT_TRUE(platform::create_dirs(join_path(outside, "sub")));
    ASSERT_TRUE(platform::write_file(keep, "k"));
    ASSERT_TRUE(platform::write_file(join_path(join_path(outside, "sub"), "deep"), "d"));
    // Read-only, so that a removal that made it removable would show.
    ASSERT_EQ(::chmod(outside.c_str(), 0555), 0);
    for (const char* dir : {"sub", "other"}) {
        ASSERT_TRUE(platform::create_dirs(join_path(tree, dir)));
    }
    ASSERT_TRUE(platform::write_file(join_path(tree, "a"), "a"));
    ASSERT_TRUE(platform::write_file(join_path(join_path(tree, "other"), "b"), "b"));
    // An empty `at` puts the mount on the tree's own root, which hides "a", "sub" and "other"
    // beneath it; the checks that the rest has gone are therefore made only for mounts further
    // down.
    const std::string at = *c.at == '\0' ? tree : join_path(tree, c.at);
    switch (c.what) {
        case Mounted::outside_folder:
            if (at != tree) {
                ASSERT_TRUE(platform::create_dirs(at));
            }
            mount(outside, at, nullptr, MS_BIND);
            break;
        case Mounted::tmpfs:
            ASSERT_TRUE(platform::create_dirs(at));
            mount("none", at, "tmpfs", 0);
            // A new tmpfs is empty, so the file that must survive is written into it after
            // mounting. In the bind cases that file is the one in `outside`.
            ASSERT_TRUE(platform::write_file(join_path(at, "keep"), "k"));
            break;
        case Mounted::outside_file:
            // A file can be bound only onto an existing path that is not a directory, so an empty
            // file serves as the mount point.
            ASSERT_TRUE(platform::write_file(at, ""));
            mount(keep, at, nullptr, MS_BIND);
            break;
    }

    const platform::RemovalReport left = platform::remove_all(tree);
    // Exactly one entry: "sub", which has to stay because it holds the mount point, is not
    // reported as a second failure.
    ASSERT_EQ(left.left.size(), 1u);
    EXPECT_EQ(left.unlisted, 0u);
    EXPECT_EQ(left.left[0].path, at);
    EXPECT_NE(left.left[0].error.describe().find("a mount point"), std::string::npos)
        << left.left[0].error.describe();

    // What is mounted is untouched.
    const std::string kept_file = c.what == Mounted::tmpfs ? join_path(at, "keep") : keep;
    auto kept = platform::read_file(kept_file);
    ASSERT_TRUE(kept) << kept.error().describe();
    EXPECT_EQ(kept.value(), "k");
    if (c.what == Mounted::outside_folder) {
        EXPECT_TRUE(platform::exists(join_path(join_path(at, "sub"), "deep")));
        // A bind mount shows the same directory under another path, so its mode is that of
        // `outside`.
        EXPECT_EQ(mode_of(at), 0555u);
    }
    EXPECT_EQ(mode_of(outside), 0555u);
    EXPECT_TRUE(platform::exists(join_path(join_path(outside, "sub"), "deep")));
    // The rest of the tree is gone; what holds the mount point stays.
    if (at != tree) {
        for (const char* gone : {"a", "other"}) {
            EXPECT_FALSE(platform::exists(join_path(tree, gone))) << gone;
        }
        EXPECT_TRUE(platform::exists(at));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveAllMount,
    testing::Values(MountCase{"outside_folder_bound_in", Mounted::outside_folder, "sub/mnt"},
                    MountCase{"outside_folder_bound_on_the_tree", Mounted::outside_folder, ""},
                    MountCase{"tmpfs_mounted_in", Mounted::tmpfs, "sub/mnt"},
                    MountCase{"outside_file_bound_in", Mounted::outside_file, "sub/file"}),
    [](const testing::TestParamInfo<MountCase>& i) { return std::string(i.param.name); });

TEST_F(FsPosixTest, RemoveAllOfALinkRemovesTheLinkOnly) {
    const std::string outside = join_path(dir_, "outside");
    ASSERT_TRUE(platform::create_dirs(outside));
    ASSERT_TRUE(platform::write_file(join_path(outside, "keep"), "k"));
    const std::string link = join_path(dir_, "link");
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    // With a trailing slash, path lookup goes through the link to the folder, so that form is
    // tried first, while the link surely exists. Whether it removes the link is left open; only
    // after the plain form must the link be gone.
    for (const std::string& p : {link + "/", link}) {
        platform::remove_all(p);
        EXPECT_TRUE(platform::exists(join_path(outside, "keep"))) << p;
    }
    EXPECT_FALSE(platform::exists(link));
}

TEST_F(FsPosixTest, RemoveAllTakesAReadOnlyTreeAsAnOrdinaryUser) {
    // The superuser ignores permissions, so the tree is built and removed by
    // a child process that runs as "nobody" when we are root.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    const std::string tree = join_path(dir_, "tree");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, since a process that has given up root can no longer change
        // it. When not started as root, the child keeps its own user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const std::string sub = join_path(tree, "ro_dir");
        // Modes are lowered only after everything has been created, as an ordinary user cannot add
        // entries to a 0555 directory. The child leaves through _exit, so it runs none of the test
        // program's exit handlers and does not flush its copied output buffers.
        if (!platform::create_dirs(join_path(sub, "inner")) || !platform::write_file(join_path(tree, "ro"), "x") ||
            !platform::write_file(join_path(sub, "f"), "y") || ::chmod(join_path(tree, "ro").c_str(), 0444) != 0 ||
            ::chmod(sub.c_str(), 0555) != 0 || ::chmod(tree.c_str(), 0555) != 0)
            ::_exit(3);
        platform::remove_all(tree);
        ::_exit(platform::exists(tree) ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // The exit status means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the tree stayed, 2: could not become nobody, 3: could not build it";
}

// A named pipe with no writer would block an ordinary open for ever; a
// device would be read without end.
TEST_F(FsPosixTest, ReadFileRefusesWhatIsNotARegularFileWithoutBlocking) {
    const std::string fifo = platform::join_path(dir_, "info.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        auto read = platform::read_file(path);
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error().describe(), platform::not_a_regular_file().describe()) << path;
    }
}

TEST_F(FsPosixTest, PrivateDirIsOwnerOnlyWhateverTheUmaskAndALinkIsNotFollowed) {
    // With a mask of 0 nothing trims the requested mode, so 0700 must come from create_private_dir
    // itself. The mask belongs to the whole process and is restored before the first assertion
    // that could end the test.
    const mode_t old_mask = ::umask(0);
    auto made = platform::create_private_dir(join_path(dir_, "home"));
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error().describe();
    struct stat st {};
    ASSERT_EQ(::lstat(join_path(dir_, "home").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);

    // The link's target does not exist, so a call that followed the link and created it would be
    // caught by the last check.
    ASSERT_EQ(::symlink(join_path(dir_, "elsewhere").c_str(), join_path(dir_, "link").c_str()), 0);
    auto over_link = platform::create_private_dir(join_path(dir_, "link"));
    ASSERT_FALSE(over_link);
    EXPECT_EQ(over_link.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_FALSE(platform::exists(join_path(dir_, "elsewhere")));
}

TEST_F(FsPosixTest, CreateDirsOverAFileIsAlreadyExists) {
    const std::string file = join_path(dir_, "file");
    ASSERT_TRUE(platform::write_file(file, ""));
    auto r = platform::create_dirs(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists) << r.error().describe();
}

// A tree far deeper than the open-file limit goes whole: the removal holds
// one directory open at a time, not one per level.
TEST_F(FsPosixTest, RemoveAllTakesATreeDeeperThanTheOpenFileLimit) {
    constexpr int depth = 300;
    constexpr rlim_t lowered = 32;
    const std::string tree = join_path(dir_, "tree");
    ASSERT_TRUE(platform::create_dirs(tree));
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        // Puts a file beside the subdirectory at levels 0, 7, 14 and so on up to 294, so the
        // removal meets levels with one entry and with two.
        if (i % 7 == 0) ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        // The parent is closed before the new descriptor is checked, so at most two are open while
        // building and a failed open leaks none.
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, and never raised if it was already under 32, so it can be
    // set back without privileges.
    low.rlim_cur = std::min(lowered, saved.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const platform::RemovalReport report = platform::remove_all(tree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Gives the length and not the path, which may be some 600 bytes longer than the tree's own at
    // 300 levels of "/d".
    for (const auto& left : report.left) ADD_FAILURE() << left.path.size() << "-byte path: " << left.error.describe();
    EXPECT_TRUE(report.complete());
    EXPECT_FALSE(platform::exists(tree));
}

// A directory moved out of the tree while it is being emptied is not
// followed to its new place: going back up, the removal finds a parent that
// is not the one it came down through and leaves it alone (the emptied
// directory, which has the name it had in the tree, stays there), reports
// the move and goes on from the top.
TEST_F(FsPosixTest, RemoveAllDoesNotClimbOutOfADirectoryMovedAway) {
    const std::string tree = join_path(dir_, "tree");
    const std::string victim = join_path(join_path(tree, "a"), "victim");
    const std::string away = join_path(dir_, "away");
    ASSERT_TRUE(platform::create_dirs(victim));
    ASSERT_TRUE(platform::create_dirs(away));
    ASSERT_TRUE(platform::write_file(join_path(victim, "f"), "x"));
    ASSERT_TRUE(platform::write_file(join_path(tree, "other"), "y"));
    int moves = 0;
    platform::detail::remove_all_hook = [&](const std::string& entry) {
        // Waits for the file inside the victim, so the removal has already entered that directory
        // when it is moved.
        if (entry != join_path(victim, "f")) return;
        ++moves;
        ASSERT_EQ(::rename(victim.c_str(), join_path(away, "victim").c_str()), 0);
    };
    const platform::RemovalReport report = platform::remove_all(tree);
    // This fixture does not clear the hook itself, so it is done before the first assertion that
    // could end the test and before teardown removes dir_.
    platform::detail::remove_all_hook = nullptr;
    EXPECT_EQ(moves, 1);
    ASSERT_EQ(report.left.size(), 1u);
    // The report names the place the directory had in the tree, not where it went. The tree can
    // still be gone entirely, since the victim is no longer in it.
    EXPECT_EQ(report.left[0].path, victim);
    EXPECT_EQ(report.left[0].error.describe(), "Other: moved away while it was being removed");
    EXPECT_FALSE(platform::exists(tree));
    EXPECT_TRUE(platform::exists(join_path(away, "victim")));
}
