// The machine this program runs on.
#pragma once

#include <string>

namespace platform {

// The machine's host name as UTF-8 (POSIX: gethostname; Windows: the DNS
// host name, read as UTF-16). Never empty: "localhost" when the system
// cannot tell.
std::string host_name();

}  // namespace platform
