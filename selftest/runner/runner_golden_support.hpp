// Running a test program of ours as a child for golden comparisons (the
// shared mask and the golden files: golden.hpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "selftest/support/golden.hpp"
#include "selftest/support/test_support.hpp"

namespace golden {

// What the child wrote and how it ended; code() is -1 when it reported no
// exit code (it was killed), or could not be run.
using Run = platform::Finished;

// Runs `program` with `args` (and `env` on top of the inherited environment)
// to its end and returns what it wrote. Capture settings of the parent are
// cleared so the child sees only what the case sets.
inline Run run(const std::string& program, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = {{"TEST_NOCAPTURE", "0"}, {"TEST_BACKTRACE", "0"}, {"TEST_THREADS", "2"}};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;

    Run result;
    auto run = selftest::run_child(cmd);
    if (!run) {
        result.err = "running it failed: " + run.error().describe();
        return result;
    }
    return std::move(run).value();
}

}  // namespace golden
