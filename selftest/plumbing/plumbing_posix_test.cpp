// Plumbing cases that need POSIX means to make a step fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.hpp"
#include "tests/support/collector.hpp"
#include "tests/support/home.hpp"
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

}  // namespace
