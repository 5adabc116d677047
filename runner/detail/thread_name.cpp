#include "runner/detail/thread_name.hpp"

#include <optional>

#include "platform/thread.hpp"

namespace runner::detail {

namespace {
thread_local std::optional<std::string> thread_name;
}  // namespace

const std::string* current_thread_name() { return thread_name ? &*thread_name : nullptr; }

void name_current_thread(std::string_view name) {
    thread_name.emplace(name);
    platform::set_current_thread_name(name);
}

}  // namespace runner::detail
