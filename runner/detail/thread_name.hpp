// Runner internals; programs include runner/runner.hpp instead.
//
// The runner's own name for the calling thread, as failure reports show it.
#pragma once

#include <string>
#include <string_view>

namespace runner::detail {

// Null for threads the runner did not name.
const std::string* current_thread_name();

// Sets the runner's name and gives it to the OS as the thread's description.
void name_current_thread(std::string_view name);

}  // namespace runner::detail
