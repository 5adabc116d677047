#include <unistd.h>

#include <cstring>

#include "platform/host.hpp"

namespace platform {

std::string host_name() {
    // Host names are at most 255 bytes (HOST_NAME_MAX is 64 on Linux); a
    // longer one may come back cut and without its NUL, hence the spare byte.
    char buf[257] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return std::string(buf, ::strnlen(buf, sizeof buf - 1));
}

}  // namespace platform
