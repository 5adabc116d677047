#include "runner/detail/thread_name.hpp"

#include <type_traits>

#include "platform/thread.hpp"

namespace runner::detail {

namespace {
// A view only: a thread_local with a destructor would be destroyed from freed
// memory when its thread ends under MinGW (see CaptureScope).
thread_local std::string_view thread_name;
thread_local bool thread_named = false;
static_assert(std::is_trivially_destructible_v<decltype(thread_name)>);
}  // namespace

const std::string_view* current_thread_name() { return thread_named ? &thread_name : nullptr; }

void name_current_thread(std::string_view name) {
    thread_name = name;
    thread_named = true;
    platform::set_current_thread_name(name);
}

}  // namespace runner::detail
