// What the neutral error code (error.cpp) asks of each platform twin
// (error_posix.cpp / error_win32.cpp). Not for users of the platform layer.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace platform::detail {

int last_os_code();
std::string os_message(int code);  // UTF-8, no trailing line break
ErrorKind kind_from_os(int code);
std::string errno_message(int code);  // the C runtime's text for an errno value
// The kind of an errno value; shared by both twins.
ErrorKind kind_from_errno(int code);

}  // namespace platform::detail
