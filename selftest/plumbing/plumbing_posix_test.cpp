// Plumbing cases that need POSIX means to make a step fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.hpp"
#include "tests/support/collector.hpp"
#include "tests/support/home.hpp"
#include "tests/support/home_registry.hpp"
#include "tests/support/hook_check.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/support/unique_name.hpp"

using namespace stream_hook;

namespace {

// Points TMPDIR at a private directory for one test.
class PrivateTmpdir {
public:
    PrivateTmpdir() {
        auto dir = platform::create_temp_dir("plumbing_tmp_");
        EXPECT_TRUE(dir.ok());
        path_ = dir.value();
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~PrivateTmpdir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        platform::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> old_;
};

TEST(SandboxHomeFailure, AHomeWhoseFilesCannotBeWrittenIsRemovedWhileTheFailureTravels) {
    PrivateTmpdir tmp;
    // With a file size limit of zero every write of a byte fails (EFBIG once
    // SIGXFSZ is ignored), even for root; creating the directories still works.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit zero = old_limit;
    zero.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &zero), 0);

    bool failed = false;
    try {
        SandboxHome home = setup_home();
    } catch (const runner::TestFailure& failure) {
        failed = true;
        EXPECT_NE(failure.message.find("(os error 27)"), std::string::npos) << failure.message;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    EXPECT_TRUE(failed);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the half-built home was left behind";
}

// A tool that mounts something over its home itself leaves a directory at
// the home's name that is not the home: the mount point is named as left
// behind, and the home is not said to be gone (it is under the mount).
TEST(HomeRegistryMount, AMountOverTheHomeIsNamedAsLeftBehindNotAsAHomeGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount";
    const PrivateTmpdir tmp;
    HomeRegistry homes("stream_hook_race_");
    auto home = homes.create(tmp.path(), [](const std::string&) -> platform::Result<void> { return {}; });
    ASSERT_TRUE(home) << home.error().describe();
    if (::mount("none", home.value().c_str(), "tmpfs", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount here: " << platform::Error::last_os_error().describe();
    }
    const HomeRemoval removal = homes.remove(home.value());
    ::umount2(home.value().c_str(), MNT_DETACH);
    EXPECT_EQ(removal.moved, HomeRemoval::Moved::no);
    ASSERT_EQ(removal.left.left.size(), 1u);
    EXPECT_EQ(removal.left.left[0].path, home.value());
    EXPECT_NE(removal.left.left[0].error.describe().find("a mount point"), std::string::npos);
    EXPECT_TRUE(platform::exists(HomeRegistry::owner_file(home.value()))) << "the home stays with its owner file";
}

}  // namespace
