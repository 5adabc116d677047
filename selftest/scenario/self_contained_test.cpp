// The built programs need nothing of the build tree at run time but the tool
// they drive: each is copied to a folder of its own under another name and
// run where the build folder is covered by an empty file system (only the
// tool put back at its path, the run's reaper built beside the programs
// certainly gone). It passes against the reference tool, and leaves nothing
// behind: no home, no process, nothing beside the copy. Linux, as root: where
// a mount namespace of its own cannot be had, the cases are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "scenario_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace scenario;

struct CopiedProgram {
    const char* name;
    const char* program;  // the build's own, copied for the run
    std::vector<std::pair<std::string, std::string>> env;
    const char* test;  // the one test its passing report names
};

std::string passing_report(const std::string& test) {
    return "\nrunning 1 test\ntest " + test +
           " ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
           "<s>s\n\n";
}

class SelfContained : public testing::TestWithParam<CopiedProgram> {};

TEST_P(SelfContained, ACopyPassesWithTheBuildTreeGoneAndLeavesNothing) {
    const CopiedProgram& c = GetParam();
    const RunPlace place("self_contained_");
    ASSERT_TRUE(place.ok());
    const std::string build = BUILD_DIR;
    if (place.base().rfind(build + "/", 0) == 0) {
        GTEST_SKIP() << "the temporary folder " << place.base() << " lies inside the build folder, which the run hides";
    }
    const std::string folder = place.dir("elsewhere");
    const std::string copy = platform::join_path(folder, "copied_program");
    fs::copy_file(c.program, copy);
    fs::permissions(copy, fs::perms::owner_all);

    std::vector<std::string> args = {build, TOOL_FILE, RUN_REAPER, copy};
    const RunResult r = place.run(WITHOUT_BUILD_TREE, std::move(args), c.env);
    if (r.code() == 77) GTEST_SKIP() << "the build tree cannot be hidden here: " << r.err;

    static const std::regex duration(R"(finished in \d+\.\d\ds)");
    EXPECT_EQ(std::regex_replace(r.out, duration, "finished in <s>s"), passing_report(c.test));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 0) << r.ended;
    EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{});
    EXPECT_EQ(entries(folder), std::vector<std::string>{"copied_program"});
    ASSERT_TRUE(r.processes_left.has_value());
    EXPECT_EQ(*r.processes_left, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SelfContained,
    testing::Values(CopiedProgram{"race", RACE_PROGRAM, {}, "stream_and_hook_check_deliver_exactly_once"},
                    CopiedProgram{"soak",
                                  SOAK_PROGRAM,
                                  {{"SOAK_MESSAGES", "10"}, {"SOAK_SEED", "1"}},
                                  "many_messages_reach_the_user_exactly_once"}),
    [](const testing::TestParamInfo<CopiedProgram>& i) { return std::string(i.param.name); });

}  // namespace
