// A report that cannot be written while a test still runs ends the run in
// order: "error: " and the reason on standard error, exit status 101, and no
// abort from a test thread left running.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace {

TEST(ReportWriteFailure, WhileATestRunsEndsTheRunWithAnError) {
    platform::Command cmd;
    cmd.program = DEMO_RUNNER_SLOW_EXE;
    cmd.args = {"--test-threads", "2"};
    cmd.env = {{"TEST_NOCAPTURE", "0"}};
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    auto child = platform::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().describe();

    // The run's first line is written before any test starts; once it is
    // here, the reader goes, and the quick test's line meets a closed pipe
    // while the slow test still runs.
    std::string seen;
    char buf[256];
    while (seen.find("running 2 tests\n") == std::string::npos) {
        auto n = child.value().stdout_pipe()->read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().describe();
        ASSERT_GT(n.value(), 0u) << "the report ended early: " << seen;
        seen.append(buf, n.value());
    }
    child.value().stdout_pipe().reset();

    auto outputs = child.value().read_outputs(platform::monotonic_now() + std::chrono::seconds(60));
    ASSERT_TRUE(outputs) << outputs.error().describe();
    auto status = child.value().wait(platform::monotonic_now() + std::chrono::seconds(60));
    ASSERT_TRUE(status) << status.error().describe();
    EXPECT_EQ(status.value().code, 101) << status.value().describe();
    EXPECT_EQ(outputs.value().err, "error: " + platform::Error::from_errno(EPIPE).describe() + "\n");
}

}  // namespace
