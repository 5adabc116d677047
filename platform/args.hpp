// The process's own command line.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The process's arguments as UTF-8 texts, the program name first. Empty when
// the system does not tell.
std::vector<std::string> command_line_args();

}  // namespace platform
