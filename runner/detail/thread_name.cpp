#include "runner/detail/thread_name.hpp"

#include <type_traits>

#include "platform/thread.hpp"

namespace runner::detail {

namespace {
// A view only: a thread_local with a destructor would be destroyed from freed
// memory when its thread ends under MinGW (see CaptureScope).
thread_local std::string_view thread_name;
static_assert(std::is_trivially_destructible_v<decltype(thread_name)>);
}  // namespace

std::string_view current_thread_name() { return thread_name; }

void name_current_thread(std::string_view name) {
    thread_name = name;
    platform::set_current_thread_name(name);
}

}  // namespace runner::detail
