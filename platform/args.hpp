// The process's own command line.
#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The process's arguments as UTF-8 texts, the program name first, from what
// main received (`argc`, `argv`). On Windows they are read from the wide
// command line instead, which keeps every character where argv went through
// the ANSI code page. An error when the system cannot tell them: never fewer
// arguments than the program was given.
Result<std::vector<std::string>> command_line_args(int argc, char** argv);

}  // namespace platform
