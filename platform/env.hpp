// The process's environment variables as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of `name`, or nothing when it is not set. Windows reads the
// UTF-16 environment, so values outside the ANSI code page arrive intact.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace platform
