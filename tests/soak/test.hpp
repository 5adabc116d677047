// The soak's one test, for the program's main to run.
#pragma once

#include <span>

#include "runner/runner.hpp"

namespace soak {

// many_messages_reach_the_user_exactly_once, an integration test.
std::span<const runner::TestRecord> test_table();

}  // namespace soak
