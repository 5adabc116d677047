// Runner internals; programs include runner/runner.hpp instead.
//
// The runner's own name for the calling thread, as failure reports show it.
#pragma once

#include <string_view>

namespace runner::detail {

// Empty for threads the runner did not name.
std::string_view current_thread_name();

// Sets the runner's name and gives it to the OS as the thread's description.
// The name is kept as a view, so its text must outlive the thread (the
// runner's names are test names and string literals, which do).
void name_current_thread(std::string_view name);

}  // namespace runner::detail
