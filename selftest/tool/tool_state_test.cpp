// The tool's own file operations when they fail: the error carries the C++
// library's text for the code that stopped them, the text brelk prints after
// "cannot write ...: " or "cannot create ...: ". (The platform layer words a
// Windows system code otherwise, with a full stop after it, so that text is
// not the one used.)

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "platform/error.hpp"
#include "tool/state.hpp"
#include "tool_harness.hpp"

namespace tool_test {
namespace {

TEST(WriteAtomically, AFailedRenameCarriesTheLibrarysTextForItsCode) {
    Sandbox box;
    const brelk::ListenerDir dir{box.listener_dir("state")};
    ASSERT_TRUE(brelk::create_listener_dirs(dir));
    // The target's directory does not exist: the move out of tmp/ fails.
    const fs::path target = dir.root / "missing" / "file";
    const auto written = brelk::write_atomically(dir.tmp(), target, "bytes");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(fs::is_empty(dir.tmp())) << "the temporary is removed";

    // The same move by hand meets the same code.
    const fs::path source = dir.root / "source";
    std::ofstream(source) << "bytes";
    std::error_code ec;
    fs::rename(source, target, ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(written.error().message(), ec.message());
    EXPECT_EQ(written.error().kind(), platform::Error::from_error_code(ec).kind());
}

TEST(WriteAtomically, ATemporaryThatCannotBeWrittenIsAnInputOutputError) {
    Sandbox box;
    const auto written = brelk::write_atomically(box.home() / "no-tmp", box.home() / "target", "bytes");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), std::make_error_code(std::errc::io_error).message());
    EXPECT_FALSE(fs::exists(box.home() / "target"));
}

TEST(CreateListenerDirs, AFailureCarriesTheLibrarysTextForItsCode) {
    Sandbox box;
    // A file where the listener's directory would go.
    const fs::path file = box.home() / "plain";
    std::ofstream(file) << "not a directory";
    const brelk::ListenerDir dir{file / "name"};
    const auto made = brelk::create_listener_dirs(dir);
    ASSERT_FALSE(made.ok());

    std::error_code ec;
    fs::create_directories(dir.pending(), ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(made.error().message(), ec.message());
    EXPECT_EQ(made.error().kind(), platform::Error::from_error_code(ec).kind());
}

}  // namespace
}  // namespace tool_test
